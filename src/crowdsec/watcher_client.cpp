#include "crowdsec/watcher_client.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "crowdsec/lapi_http.h"

namespace dz::crowdsec {
namespace {

// Answers to a login or a push are small; a longer one is not the local API's.
constexpr size_t kMaxAnswer = 1024 * 1024;
// A secret shorter than this is not looked for in texts: it would blank ordinary words.
constexpr size_t kMinScrubbed = 4;

// Unix seconds of an RFC 3339 time ("2026-01-01T06:03:10Z", a fraction and an offset
// allowed); nullopt when it has another form.
std::optional<int64_t> ParseTime(const std::string& text) {
  std::tm t{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                  &t.tm_min, &t.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(text).substr(static_cast<size_t>(consumed));
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (int hours = 0, minutes = 0;
             rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') &&
             std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &hours, &minutes) == 2) {
    offset = (rest[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  } else {
    return std::nullopt;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&t)) - offset;
}

// When to log in again: a minute before the token expires, or a tenth of its life when
// that is shorter. A token whose expiry cannot be read is kept until a 401.
int64_t RenewAt(const std::string& expire, int64_t now) {
  const std::optional<int64_t> at = ParseTime(expire);
  if (!at || *at <= now) return std::numeric_limits<int64_t>::max();
  return *at - std::min<int64_t>(60, (*at - now) / 10);
}

// Statuses that say the alerts themselves are wrong.
bool RefusesTheAlerts(const lapi::Answer& answer) {
  const long s = answer.status;
  if (s >= 400 && s < 500) return s != 401 && s != 403 && s != 408 && s != 429;
  // The local API answers a body its schema refuses with 500 and this message.
  return s == 500 && lapi::AnswerMessage(answer.body).starts_with("validation failure");
}

}  // namespace

lapi::Request WatcherClient::RequestTo(std::string_view path, const std::string& body,
                                       const std::atomic<bool>* cancel) const {
  lapi::Request request;
  request.url = lapi::Endpoint(options_.url, path);
  request.caFile = options_.caFile;
  request.body = &body;
  request.timeout = options_.timeout;
  request.maxBody = kMaxAnswer;
  request.cancel = cancel;
  return request;
}

std::string WatcherClient::Scrubbed(std::string text) const {
  for (const std::string* secret : {&options_.password, &token_}) {
    if (secret->size() < kMinScrubbed) continue;
    for (size_t at; (at = text.find(*secret)) != std::string::npos;) text.replace(at, secret->size(), "***");
  }
  return text;
}

Status WatcherClient::Login(const std::atomic<bool>* cancel) {
  token_.clear();
  renewAt_ = 0;
  auto failed = [&](std::string why, ErrorKind kind = ErrorKind::Other) {
    if (metrics_ != nullptr && !(cancel != nullptr && cancel->load())) metrics_->loginErrors.Add();
    return Error{"login failed: " + Scrubbed(std::move(why)),
                 kind == ErrorKind::Parse ? ErrorKind::Other : kind};
  };
  if (options_.machine.empty() || options_.password.empty()) return failed("no machine or no password");
  nlohmann::json request = {{"machine_id", options_.machine}, {"password", options_.password}};
  for (Finder f : kFinders) request["scenarios"].push_back(ScenarioOf(f));
  const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Result<lapi::Answer> answer = lapi::Exchange(RequestTo("v1/watchers/login", body, cancel));
  if (!answer) return failed(answer.error().text, answer.error().kind);
  if (answer->status < 200 || answer->status > 299) return failed(lapi::StatusError(*answer));

  const nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr, false);
  const auto token = doc.is_object() ? doc.find("token") : doc.end();
  if (!doc.is_object() || token == doc.end() || !token->is_string() || token->get<std::string>().empty()) {
    return failed("the answer holds no token");
  }
  // A line break would end the Authorization header and start another.
  if (lapi::HasControl(token->get<std::string>())) return failed("the token holds a control character");
  token_ = token->get<std::string>();
  const auto expire = doc.find("expire");
  renewAt_ =
      RenewAt(expire != doc.end() && expire->is_string() ? expire->get<std::string>() : "", clock::Now());
  return {};
}

Status WatcherClient::Post(const std::string& body, const std::atomic<bool>* cancel, long& status) {
  status = 0;
  lapi::Request request = RequestTo("v1/alerts", body, cancel);
  request.headers.push_back("Authorization: Bearer " + token_);
  Result<lapi::Answer> answer = lapi::Exchange(request);
  // Only a status refuses the alerts; a failed exchange never does.
  if (!answer) {
    const ErrorKind kind = answer.error().kind == ErrorKind::Parse ? ErrorKind::Other : answer.error().kind;
    return Error{Scrubbed(answer.error().text), kind};
  }
  status = answer->status;
  if (status >= 200 && status <= 299) return {};
  return Error{Scrubbed(lapi::StatusError(*answer)),
               RefusesTheAlerts(*answer) ? ErrorKind::Parse : ErrorKind::Other};
}

Status WatcherClient::Push(std::span<const Alert> alerts, const std::atomic<bool>* cancel) {
  if (token_.empty() || clock::Now() >= renewAt_) {
    if (Status login = Login(cancel); !login) return login;
  }
  const std::string body = EncodeAlerts(alerts);
  long status = 0;
  Status sent = Post(body, cancel, status);
  // The local API may have restarted with a new secret: one fresh login, one more try.
  if (!sent && status == 401) {
    if (Status login = Login(cancel); !login) return login;
    sent = Post(body, cancel, status);
  }
  if (!sent && metrics_ != nullptr && !(cancel != nullptr && cancel->load())) metrics_->pushErrors.Add();
  return sent;
}

}  // namespace dz::crowdsec
