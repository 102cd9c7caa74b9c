// The REST API service: the route table and the router in front of it (redirects to the
// canonical path, 405 and OPTIONS with the allowed methods, 404), and the HTTP server on
// the configured interface and port. A RestService owns its running server.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "restapi/handlers.h"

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

// The REST API service: serves InterfaceToIPv4(DizidoDUrozavaHTTPInterface):
// DizidoDUrozavaHTTPPort with the handlers' collaborators.
class RestService {
 public:
  explicit RestService(Collaborators with);
  ~RestService();  // stops
  RestService(const RestService&) = delete;
  RestService& operator=(const RestService&) = delete;

  // Serves on the calling thread until Stop; stores the listen address in
  // DizidoDUrozavaBindPattern. When it cannot listen it logs the error and returns.
  void Serve();
  // True while a Serve accepts connections.
  bool Serving() const;
  // Makes a running Serve return, and waits for it; nothing when none runs.
  void Stop();

 private:
  struct Running;
  std::shared_ptr<Running> Current() const;

  const Collaborators with_;
  Authenticator auth_;
  mutable std::mutex mu_;  // guards running_
  std::shared_ptr<Running> running_;
};

}  // namespace dz::restapi
