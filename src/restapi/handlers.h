// The REST API handlers and the writing of a JSON answer. A handler authenticates
// first, then writes the whole answer (status, content type, body) into the response.
// Owns nothing: the hot cache, the source cache and the debug trace belong to the engine.
#pragma once

#include <functional>
#include <string>

#include "restapi/auth.h"
#include "restapi/http_message.h"
#include "restapi/response.h"

namespace dz::engine {
struct Engine;
}
namespace dz::detect {
class Detection;
}
namespace dz::remediation {
class Enforcement;
}

namespace dz::restapi {

// What the handlers use, handed down by the daemon start.
struct Collaborators {
  engine::Engine& engine;
  detect::Detection& detection;
  remediation::Enforcement& enforcement;
  // The program's reload; empty when none.
  std::function<void()> reload;
};

// One request being answered, with the ":ip" path segment of the routes that have one.
struct RequestContext {
  const HttpRequest& request;
  HttpResponse& response;
  std::string ip;
  const Collaborators& with;
  Authenticator& auth;
};

// GET "/": the status JSON, or the Monit greeting.
void rest_index(RequestContext& ctx);
// GET "/scan/:ip": the verdict of one address ("ip" or "ip:port", port 22 by default; with
// DizidoDUrozavaIPv6 also an IPv6 address or "[ip]:port", taken in its canonical text).
void rest_check_ip(RequestContext& ctx);
// GET "/debug/:ip": an HTML trace of a fresh check of one address (an IPv6 one as for
// "/scan", the port left aside).
void rest_debug_ip(RequestContext& ctx);
// GET "/dump/hotcache": an HTML table of the hot cache.
void rest_dump_hotcache(RequestContext& ctx);
// GET "/service/reload": reloads the settings and the data, then answers.
void rest_reload(RequestContext& ctx);
// GET "/metrics": the process's metrics for Prometheus. Refused with 401, so a scraper
// reports the missing key instead of a page it cannot parse.
void rest_metrics(RequestContext& ctx);

// Writes the answer as JSON: status 200 with the text, or 500 and no body when it cannot
// be encoded.
void OutContent(RequestContext& ctx, const HTTPOut& answer);

}  // namespace dz::restapi
