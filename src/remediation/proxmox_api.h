// Proxmox VE API client: ticket login, then GET, form POST and DELETE under the API root,
// each one exchange through SendApiRequest (10-second limit unless the limits replace it,
// verified TLS). A client owns only its ticket, CSRF token and limits; one is made per
// operation and shared with nothing.
#pragma once

#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "remediation/api_http.h"

namespace dz::remediation {

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct ProxmoxCredentials {
  std::string ticket;     // fit for a cookie value: printable, no blank, quote, comma, semicolon or backslash
  std::string csrfToken;  // fit for a header value: printable
};

// The ticket and token of a login answer; anything else is an error that does not echo
// the body.
Result<ProxmoxCredentials> DecodeProxmoxLogin(std::string_view body);

class ProxmoxClient {
 public:
  // "<server>/api2/json/", with "https://" in front of a server not beginning with "http".
  static std::string ApiRoot(std::string_view server);
  // The user name with "@pam" appended when it names no realm.
  static std::string UserWithRealm(std::string_view user);

  // Posts the credentials to "access/ticket"; a refused login, a failed exchange or an
  // answer without a usable ticket and token is an error. The password appears in no text.
  // Every exchange of the client, the login included, runs under `limits`.
  static Result<ProxmoxClient> Login(std::string_view server, std::string_view user,
                                     std::string_view password, const ApiLimits& limits,
                                     std::ostream& out = std::cout);

  // The answer body whatever its status; only a failed exchange is an error.
  Result<std::string> Get(std::string_view path) const;
  // Success on status 200, else "HTTP Error <code> <reason>". A failed exchange prints
  // "Error while posting"/"Error while deleting" and the error on `out`.
  Status Post(std::string_view path, const FormFields& form, std::ostream& out = std::cout) const;
  Status Delete(std::string_view path, std::ostream& out = std::cout) const;

 private:
  ProxmoxClient(std::string root, std::string ticket, std::string csrfToken, ApiLimits limits);

  std::string Url(std::string_view path) const;
  std::vector<std::string> Headers(bool withToken) const;

  std::string root_;
  std::string ticket_;
  std::string csrfToken_;
  ApiLimits limits_;
};

}  // namespace dz::remediation
