// REST API authentication and the client address shown in messages.
#include "restapi/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <openssl/crypto.h>

#include "base/line_limit.h"
#include "base/text.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace dz::restapi {
namespace {

constexpr std::string_view kAlwaysKeyFree = "127.0.0.1";

// Forwarding headers in the order they are trusted for messages.
constexpr std::string_view kClientHeaders[] = {
    "Remote-Addr",      "HTTP_X_FORWARDED_FOR", "HTTP_X_REAL_IP",
    "CF-Connecting-IP", "X-Forwarded-For",      "X-Real-IP",
};

// One IPv4 or IPv6 address in canonical text (a mapped IPv4 address as IPv4), or "<nil>".
std::string CanonicalAddress(const std::string& text) {
  if (text.find('\0') != std::string::npos) return "<nil>";
  in_addr v4{};
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "<nil>";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out);
}

// The key in "X-Auth-Token" or as the bearer token of "Authorization".
// The whole value is compared, its length included: a NUL byte inside it does not end it.
bool KeyGiven(const HttpRequest& request, std::string_view key) {
  if (auto token = FindHeader(request.headers, "X-Auth-Token"); token && KeyMatches(*token, key)) return true;
  const std::optional<std::string> bearer =
      BearerToken(FindHeader(request.headers, "Authorization").value_or(""));
  return bearer && KeyMatches(*bearer, key);
}

bool PeerIsKeyFree(const settings::Config& config, const std::string& peer) {
  if (peer == kAlwaysKeyFree) return true;
  return HTTPKeyArray(config).contains(peer);
}

// Failure lines per second of the steady clock; the rest are counted and reported in one
// line once their second has ended.
constexpr int kLoggedFailuresPerSecond = 10;

int64_t SteadySecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void LogLeftOut(uint64_t count) {
  if (count > 0) log::Warn().Msgf("RESTA API: {} more authentication failures not logged", count);
}

}  // namespace

std::set<std::string, std::less<>> HTTPKeyArray(const settings::Config& config) {
  std::set<std::string, std::less<>> allowed;
  const std::string& list = config.DizidoDUrozavaHTTPApiWhite;
  std::string_view rest = list;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (piece.size() > 3) allowed.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  allowed.emplace(kAlwaysKeyFree);
  return allowed;
}

bool KeyMatches(std::string_view given, std::string_view expected) {
  // Always as many bytes as the key compared, so the time tells nothing about the given text.
  const bool sameSize = given.size() == expected.size();
  const std::string_view compared = sameSize ? given : expected;
  const bool sameBytes = CRYPTO_memcmp(compared.data(), expected.data(), expected.size()) == 0;
  return sameSize & sameBytes;
}

std::optional<std::string> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  if (authorization.size() <= kScheme.size() || ToLower(authorization.substr(0, kScheme.size())) != kScheme ||
      authorization[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view token = TrimSpace(authorization.substr(kScheme.size() + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

Authenticator::Authenticator(const settings::Store& settings)
    : settings_(settings), failures_(kLoggedFailuresPerSecond) {}

bool Authenticator::rest_auth(const HttpRequest& request, HttpResponse& response) {
  const auto config = settings_.Current();
  // The peer of the connection, never a header: headers are the client's to choose.
  if (PeerIsKeyFree(*config, request.peer)) return true;
  const std::string& key = config->DizidoDUrozavaHTTPApi;
  // An empty key (its generation failed) must not let a request without a header in.
  if (!key.empty() && KeyGiven(request, key)) return true;
  uint64_t leftOut = 0;
  const bool logged = failures_.Admit(SteadySecond(), leftOut);
  LogLeftOut(leftOut);
  if (logged) log::Warn().Msgf("RESTA API: [{}] Authentication failed", getUserIP(request));
  response.body += "Authentication API Key Required";
  return false;
}

void Authenticator::FlushFailureSummary() { LogLeftOut(failures_.TakeEnded(SteadySecond())); }

void Authenticator::RestartFailureLog() { LogLeftOut(failures_.Restart()); }

std::string getUserIP(const HttpRequest& request) {
  for (std::string_view name : kClientHeaders) {
    const std::string value = request.header(name);
    if (value.size() >= 2) return CanonicalAddress(value);
  }
  // The server gives the peer's address without its port.
  return CanonicalAddress(request.peer);
}

}  // namespace dz::restapi
