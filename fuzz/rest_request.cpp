// One REST request as the server hands it over, without a server: line 1 the method,
// line 2 the percent-decoded path, line 3 the peer address, then "Name: value" headers.
// The router must send every redirect to a path it serves, in header-safe text, and the
// key check must let in only allowed peers and holders of the exact key.
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/settings.h"
#include "restapi/auth.h"
#include "restapi/http_message.h"
#include "restapi/router.h"

namespace {

using dz::fuzz::Check;
using dz::restapi::RouteDecision;

constexpr std::string_view kApiKey = "k3Y-fz9Q";

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// What the server makes of a Location path when the client follows it.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

void CheckRoute(std::string_view method, std::string_view path) {
  const RouteDecision decision = dz::restapi::RouteRequest(method, path);
  if (decision.kind != RouteDecision::Kind::Redirect) return;
  const std::string& location = decision.location;
  Check(location.starts_with('/'), "redirect to a path not starting with /");
  for (unsigned char c : location) {
    Check(c > 0x20 && c < 0x7f, "redirect location holds a byte unsafe in a header");
  }
  const RouteDecision followed = dz::restapi::RouteRequest(method, PercentDecode(location));
  Check(followed.kind != RouteDecision::Kind::Redirect, "redirect leads to another redirect");
  Check(followed.kind != RouteDecision::Kind::NotFound, "redirect leads to no route");
}

void CheckAuth(const dz::restapi::HttpRequest& request) {
  dz::restapi::HttpResponse response;
  static dz::restapi::Authenticator auth(dz::fuzz::Settings());
  const bool allowed = auth.rest_auth(request, response);
  const bool peerFree = dz::restapi::HTTPKeyArray(*dz::fuzz::Settings().Current()).contains(request.peer);
  const bool keyGiven = request.hasHeader("X-Auth-Token") && request.header("X-Auth-Token") == kApiKey;
  if (allowed) {
    Check(peerFree || keyGiven, "request let in without an allowed peer or the key");
  } else {
    Check(!peerFree && !keyGiven, "allowed peer or right key refused");
    Check(response.body.find("Authentication API Key Required") != std::string::npos,
          "refusal without its text");
  }
  const std::string client = dz::restapi::getUserIP(request);
  Check(!client.empty(), "empty client address");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dz::fuzz::PrivateRoot();
  auto config = std::make_shared<dz::settings::Config>();
  config->DizidoDUrozavaHTTPApi = std::string(kApiKey);
  config->DizidoDUrozavaHTTPApiWhite = " 10.1.2.3 ,192.0.2.7,::1, 1.2 ,2001:db8::5";
  dz::fuzz::Settings().Replace(std::move(config));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> lines = Lines(dz::fuzz::AsText(data, size));
  dz::restapi::HttpRequest request;
  request.method = lines.size() > 0 ? std::string(lines[0]) : "GET";
  request.path = lines.size() > 1 ? std::string(lines[1]) : "/";
  request.peer = lines.size() > 2 ? std::string(lines[2]) : "";
  for (size_t i = 3; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = lines[i].substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(lines[i].substr(0, colon)), std::string(value));
  }
  CheckRoute(request.method, request.path);
  CheckAuth(request);
  return 0;
}
