#include "remediation/pfsense_api.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "remediation/api_http.h"

namespace dz::remediation {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Set on each request separately, so an operation that lists and then updates carries it twice.
constexpr std::chrono::milliseconds kRequestLimit{5000};
constexpr std::string_view kAliasPath = "api/v1/firewall/alias";
constexpr std::string_view kApplyPath = "api/v1/firewall/apply";

// An empty list goes out as JSON null instead of [], while one address gives a one-element array.
OrderedJson ListOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return OrderedJson(items);
}

Error ParseError(std::string_view reason) {
  return Error{fmt::format("pfSense: unable to parse the alias list: {}", reason)};
}

// A member that must be text when present; null counts as absent.
Status ReadText(const Json& object, const char* member, std::string& out) {
  auto it = object.find(member);
  // Leaving out untouched lets the caller's default stand, so an alias without a description still
  // decodes.
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return ParseError(fmt::format("member \"{}\" is not text", member));
  // The type check above must come first, since get_ref throws on a value that is not a string.
  out = it->get_ref<const std::string&>();
  return {};
}

Result<PfSenseAliasInfo> DecodeAlias(const Json& item) {
  if (!item.is_object()) return ParseError("an alias is not an object");
  PfSenseAliasInfo alias;
  // Each pair ties a JSON member to the field it fills; the first one with a wrong type fails the
  // alias.
  for (auto [member, field] :
       {std::pair{"name", &alias.name}, std::pair{"type", &alias.type}, std::pair{"address", &alias.address},
        std::pair{"descr", &alias.descr}, std::pair{"detail", &alias.detail}}) {
    if (Status s = ReadText(item, member, *field); !s) return s.error();
  }
  return alias;
}

}  // namespace

std::string PfSenseAliasJson(const PfSenseAliasRequest& alias, bool withId) {
  // The ordered variant writes members in the order they are assigned here; plain Json would sort
  // them by key.
  OrderedJson body;
  body["address"] = ListOrNull(alias.address);
  body["descr"] = alias.descr;
  body["detail"] = ListOrNull(alias.detail);
  body["name"] = alias.name;
  body["type"] = alias.type;
  body["apply"] = alias.apply;
  if (withId) body["id"] = alias.id;
  // Replacement keeps an odd byte in a stored row or setting from aborting the upload.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::vector<PfSenseAliasInfo>> DecodePfSenseAliasList(std::string_view body) {
  // With exceptions turned off, malformed text comes back as a discarded value, which must be
  // tested before use.
  Json answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded()) return ParseError("the answer is not JSON");
  if (!answer.is_object()) return ParseError("the answer is not an object");
  auto data = answer.find("data");
  // A missing list is an error, but an empty one is valid and gives no aliases.
  if (data == answer.end() || !data->is_array()) return ParseError("\"data\" is not a list");
  std::vector<PfSenseAliasInfo> aliases;
  aliases.reserve(data->size());
  for (const Json& item : *data) {
    auto alias = DecodeAlias(item);
    // One bad alias fails the whole list, so callers never get a partial result.
    if (!alias) return alias.error();
    aliases.push_back(std::move(*alias));
  }
  return aliases;
}

std::string PfSenseStatusError(long status, std::string_view body) {
  Json answer = Json::parse(body, nullptr, false);
  // An HTML page with status 502 ends here, and only the number is reported.
  if (answer.is_discarded()) return fmt::format("non 2xx response code received: {}", status);
  // A JSON answer is the firewall's own: its message, empty when it gives no text.
  std::string message;
  if (answer.is_object()) {
    auto member = answer.find("message");
    if (member != answer.end() && member->is_string()) message = member->get<std::string>();
  }
  // For example, a message of "not found" with status 404 gives "not found, response code 404".
  return fmt::format("{}, response code {}", message, status);
}

PfSenseApi::PfSenseApi(std::string baseUrl, std::string clientId, std::string token, ApiLimits limits)
    : baseUrl_(std::move(baseUrl)),
      clientId_(std::move(clientId)),
      token_(std::move(token)),
      limits_(limits) {}

Result<std::string> PfSenseApi::Send(const char* method, std::string_view path,
                                     const std::string* body) const {
  ApiRequest request;
  request.method = method;
  request.url = fmt::format("{}/{}", baseUrl_, path);
  request.headers = {"Accept: application/json", fmt::format("Authorization: {} {}", clientId_, token_)};
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type: application/json");
    request.body = *body;
    request.hasBody = true;
  }
  request.limit = kRequestLimit;
  auto answer = SendApiRequest(request, limits_);
  if (!answer) return answer.error();
  if (answer->status < 200 || answer->status > 299)
    return Error{PfSenseStatusError(answer->status, answer->body)};
  return std::move(answer->body);
}

Result<std::vector<PfSenseAliasInfo>> PfSenseApi::ListAliases() const {
  auto body = Send("GET", kAliasPath, nullptr);
  if (!body) return body.error();
  return DecodePfSenseAliasList(*body);
}

Status PfSenseApi::UpdateAlias(const PfSenseAliasRequest& alias) const {
  const std::string body = PfSenseAliasJson(alias, true);
  auto answer = Send("PUT", kAliasPath, &body);
  if (!answer) return answer.error();
  return {};
}

Status PfSenseApi::CreateAlias(const PfSenseAliasRequest& alias) const {
  const std::string body = PfSenseAliasJson(alias, false);
  auto answer = Send("POST", kAliasPath, &body);
  if (!answer) return answer.error();
  return {};
}

Status PfSenseApi::DeleteAlias(std::string_view name, bool apply) const {
  // The name is escaped because it sits in the query, where a raw "&" would end the id early.
  const std::string path =
      fmt::format("{}?apply={}&id={}", kAliasPath, apply ? "true" : "false", EscapeQueryComponent(name));
  auto answer = Send("DELETE", path, nullptr);
  if (!answer) return answer.error();
  return {};
}

Status PfSenseApi::Apply() const {
  auto answer = Send("POST", kApplyPath, nullptr);
  if (!answer) return answer.error();
  return {};
}

}  // namespace dz::remediation
