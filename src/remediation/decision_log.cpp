#include "remediation/decision_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace dz::remediation {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes above
// 0x7f would be as a signed char.
bool BareChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

std::string LocalTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &tm);
  return text;
}

// A JSON null counts as absent: the field keeps its default and decoding goes on.
Status TakeText(const nlohmann::json& value, std::string_view key, std::string& out) {
  if (value.is_null()) return Status::Ok();
  if (!value.is_string()) return Error{fmt::format("member {} is not a text", key)};
  out = value.get<std::string>();
  return Status::Ok();
}

Status TakeInteger(const nlohmann::json& value, int64_t& out) {
  if (value.is_null()) return Status::Ok();
  // nlohmann also calls unsigned numbers integers, and its parser stores non-negative ones as
  // unsigned. So -5 is taken here and 5 below, where 9223372036854775808 is refused as one past
  // INT64_MAX.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return Status::Ok();
  }
  if (value.is_number_unsigned() && value.get<uint64_t>() <= INT64_MAX) {
    out = static_cast<int64_t>(value.get<uint64_t>());
    return Status::Ok();
  }
  return Error{"member id is not a 64-bit integer"};
}

// Unknown members are ignored. Keys differing only in case fill the same field, and the last
// non-null one visited wins: "ID" sorts before "id", so "id" stands.
Status TakeMember(const std::string& key, const nlohmann::json& value, RemediationLog& log) {
  const std::string name = ToLower(key);
  if (name == "duration") return TakeText(value, name, log.Duration);
  if (name == "origin") return TakeText(value, name, log.Origin);
  if (name == "scenario") return TakeText(value, name, log.Scenario);
  if (name == "scope") return TakeText(value, name, log.Scope);
  if (name == "type") return TakeText(value, name, log.Type);
  if (name == "value") return TakeText(value, name, log.Value);
  if (name == "id") return TakeInteger(value, log.ID);
  return Status::Ok();
}

}  // namespace

Result<RemediationLog> DecodeRemediationLog(std::string_view text) {
  // The false turns parse exceptions off; bad text comes back as a discarded value instead.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error{"invalid JSON text"};
  if (!doc.is_object()) return Error{"the decision is not a JSON object"};
  RemediationLog log;
  for (const auto& [key, value] : doc.items()) {
    if (Status s = TakeMember(key, value, log); !s) return s.error();
  }
  return log;
}

std::string LogfmtValue(std::string_view value) {
  // An empty value starts as not bare, so it is written as "" rather than leaving nothing after
  // the equals sign.
  bool bare = !value.empty();
  for (unsigned char c : value) bare = bare && BareChar(c);
  if (bare) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    if (AppendShortEscape(out, c)) continue;
    // Remaining control bytes become hex, 0x1b giving \x1b. Bytes from 0x80 up pass unchanged,
    // which keeps UTF-8 text readable.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void DecisionLog::Write(std::string_view level, std::string_view message) const {
  std::string line =
      fmt::format("time={} level={} msg={}\n", LogfmtValue(LocalTime()), level, LogfmtValue(message));
  const int fd = fd_.valid() ? fd_.get() : STDERR_FILENO;
  // One write per line: concurrent bouncer runs append whole lines.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
}

DecisionLog InitCrowdSecLog() {
  const std::string path = paths::DecisionLog();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd && log::DebugOn()) {
    log::Debug().Msgf("logme Error {} {}", path, std::strerror(errno));
  }
  return DecisionLog(std::move(fd));
}

}  // namespace dz::remediation
