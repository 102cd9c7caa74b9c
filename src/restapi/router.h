// The REST API service: the route table and the router in front of it (redirects to the
// canonical path, 405 and OPTIONS with the allowed methods, 404), and the HTTP server on
// the configured interface and port. Owns the one running server of the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace dz::restapi {

// What the router does with one request.
struct RouteDecision {
  enum class Kind { Handle, Redirect, Options, NotAllowed, NotFound };
  Kind kind = Kind::NotFound;
  int route = -1;        // Handle: index in the route table
  std::string ip;        // Handle: the ":ip" segment, when the route has one
  std::string location;  // Redirect: the canonical path, percent-encoded
};

// Routes a method and a percent-decoded path. A path that matches a route only after
// cleaning ("//", ".", ".."), a change of letter case or of a trailing slash redirects.
RouteDecision RouteRequest(std::string_view method, std::string_view path);

// Serves the REST API on InterfaceToIPv4(DizidoDUrozavaHTTPInterface):DizidoDUrozavaHTTPPort
// on the calling thread until StopHTTPRouter; stores the listen address in
// DizidoDUrozavaBindPattern. When it cannot listen it logs the error and returns.
// reload runs for "/service/reload" before the answer.
void InitHTTPRouter(std::function<void()> reload);

// True while an InitHTTPRouter accepts connections.
bool HTTPRouterServing();

// Makes a running InitHTTPRouter return, and waits for it; nothing when none runs.
void StopHTTPRouter();

}  // namespace dz::restapi
