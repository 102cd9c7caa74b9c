// Who may use the REST API: peers on the key-free list, or requests carrying the API key
// in "X-Auth-Token" or as "Authorization: Bearer <key>". Reads the key and the list from the in-memory
// settings at each request. The client address of getUserIP only ever serves messages. An
// Authenticator owns the count of failures left out of the log: a client without the key would otherwise
// write a log line per request, as fast as it can send them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/line_limit.h"
#include "restapi/http_message.h"

namespace dz::settings {
struct Config;
class Store;
}  // namespace dz::settings

namespace dz::restapi {

// The addresses allowed without key: DizidoDUrozavaHTTPApiWhite split on ",", each piece
// trimmed, pieces of three characters or fewer dropped, and "127.0.0.1" always.
std::set<std::string, std::less<>> HTTPKeyArray(const settings::Config& config);

// Same length and same bytes, in a time that depends only on the expected key's length.
bool KeyMatches(std::string_view given, std::string_view expected);

// The token of an "Authorization" value of the scheme "Bearer" (any letter case), spaces
// around it trimmed; nothing for another scheme or an empty token.
std::optional<std::string> BearerToken(std::string_view authorization);

class Authenticator {
 public:
  explicit Authenticator(const settings::Store& settings);

  // Allowed by the connection's peer address or by the key. Otherwise logs the failure
  // (the first ten of each second; the rest are counted), appends "Authentication API
  // Key Required" to the body and returns false.
  bool rest_auth(const HttpRequest& request, HttpResponse& response);
  // Logs how many failures were left out of the log in a second that has ended, if any.
  void FlushFailureSummary();
  // Logs what is left out so far and starts the count afresh, for a service that starts.
  void RestartFailureLog();

 private:
  const settings::Store& settings_;
  LineLimit failures_;
};

// The client address for messages: the first forwarding header with a value of two
// bytes or more, else the peer address; canonical form, or "<nil>" when no address.
std::string getUserIP(const HttpRequest& request);

}  // namespace dz::restapi
