// REST API authentication and the client address shown in messages.
#include "restapi/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include <openssl/crypto.h>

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
bool KeyGiven(const httplib::Request& request, std::string_view key) {
  if (request.has_header("X-Auth-Token") && KeyMatches(request.get_header_value("X-Auth-Token"), key)) {
    return true;
  }
  const std::optional<std::string> bearer = BearerToken(request.get_header_value("Authorization"));
  return bearer && KeyMatches(*bearer, key);
}

bool PeerIsKeyFree(const std::string& peer) {
  if (peer == kAlwaysKeyFree) return true;
  return HTTPKeyArray().contains(peer);
}

}  // namespace

std::set<std::string, std::less<>> HTTPKeyArray() {
  std::set<std::string, std::less<>> allowed;
  const std::string list = settings::Current()->DizidoDUrozavaHTTPApiWhite;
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

bool rest_auth(const httplib::Request& request, httplib::Response& response) {
  // The peer of the connection, never a header: headers are the client's to choose.
  if (PeerIsKeyFree(request.remote_addr)) return true;
  const std::string key = settings::Current()->DizidoDUrozavaHTTPApi;
  // An empty key (its generation failed) must not let a request without a header in.
  if (!key.empty() && KeyGiven(request, key)) return true;
  log::Warn().Msgf("RESTA API: [{}] Authentication failed", getUserIP(request));
  response.body += "Authentication API Key Required";
  return false;
}

std::string getUserIP(const httplib::Request& request) {
  for (std::string_view name : kClientHeaders) {
    const std::string value = request.get_header_value(std::string(name));
    if (value.size() >= 2) return CanonicalAddress(value);
  }
  // The server gives the peer's address without its port.
  return CanonicalAddress(request.remote_addr);
}

}  // namespace dz::restapi
