// The pfSense REST API (v1) client: list, create, update and delete firewall aliases and
// apply the configuration, each one HTTPS exchange through SendApiRequest with the
// client's credentials. Owns the alias request record and the decoding of the alias list;
// every answer is treated as untrusted and a malformed one is an error, never a throw.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remediation/api_http.h"

namespace dz::remediation {

// The alias content sent to the firewall. Empty lists go out as null.
struct PfSenseAliasRequest {
  std::vector<std::string> address;
  std::string descr;
  std::vector<std::string> detail;
  std::string name;
  std::string type;
  bool apply = true;
  std::string id;  // the alias name; sent with updates only
};

// One alias of the firewall's list; `address` holds the addresses space-separated.
struct PfSenseAliasInfo {
  std::string name;
  std::string type;
  std::string address;
  std::string descr;
  std::string detail;
};

// The request body: members address, descr, detail, name, type, apply and, when withId,
// id, in that order.
std::string PfSenseAliasJson(const PfSenseAliasRequest& alias, bool withId);

// The `data` list of a list answer. Anything but an object whose `data` is a list of
// objects with text (or null) members is the error "pfSense: unable to parse the alias
// list: <reason>".
Result<std::vector<PfSenseAliasInfo>> DecodePfSenseAliasList(std::string_view body);

// The error of a non-2xx answer: "<message>, response code <status>" when the body is
// JSON (the message empty unless the body is an object with a text `message`), else
// "non 2xx response code received: <status>".
std::string PfSenseStatusError(long status, std::string_view body);

// One firewall: its base address ("https://host[:port]") and the API client's ID and token,
// each exchange bounded by the limits given. The token is sent in the Authorization header
// only, never in an error text.
class PfSenseApi {
 public:
  PfSenseApi(std::string baseUrl, std::string clientId, std::string token, ApiLimits limits);

  Result<std::vector<PfSenseAliasInfo>> ListAliases() const;
  // PUT with the alias's id.
  Status UpdateAlias(const PfSenseAliasRequest& alias) const;
  // POST without an id.
  Status CreateAlias(const PfSenseAliasRequest& alias) const;
  // DELETE with the query "apply=<true|false>&id=<name>".
  Status DeleteAlias(std::string_view name, bool apply) const;
  // POST to the apply endpoint with no body.
  Status Apply() const;

 private:
  Result<std::string> Send(const char* method, std::string_view path, const std::string* body) const;

  std::string baseUrl_;
  std::string clientId_;
  std::string token_;
  ApiLimits limits_;
};

}  // namespace dz::remediation
