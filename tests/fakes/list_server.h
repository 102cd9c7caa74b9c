// Fake source-list server for tests: cpp-httplib on 127.0.0.1 (plain, or TLS with a
// TestCa's server certificate) on an ephemeral port, answering each path from a table of
// behaviours, well-behaved or hostile, and noting the requests it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dz::testing {

class TestCa;

class ListServer {
 public:
  enum class Kind {
    Body,         // `body` with its Content-Length
    Chunked,      // `body` in two chunks, no Content-Length
    ShortBody,    // announces `length` bytes, sends only `body`, then closes
    Huge,         // announces `length` bytes of filler and sends them as fast as it can
    Endless,      // filler without end, no Content-Length
    SlowDrip,     // one byte every `interval`, announcing `length` (endless chunks when 0)
    SlowHeaders,  // answers nothing until the server stops
    Redirect,     // `status` (a 3xx) pointing at `location`
  };
  struct Route {
    Kind kind = Kind::Body;
    int status = 200;
    std::string body;
    std::string location;
    int64_t length = 0;
    std::chrono::milliseconds interval{100};
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  };

  static Route Body(std::string body, int status = 200) {
    Route route;
    route.body = std::move(body);
    route.status = status;
    return route;
  }
  static Route Of(Kind kind) {
    Route route;
    route.kind = kind;
    return route;
  }
  static Route RedirectTo(std::string location, int status = 302) {
    Route route = Of(Kind::Redirect);
    route.location = std::move(location);
    route.status = status;
    return route;
  }

  // Plain HTTP; with a CA, HTTPS with its server certificate. Unknown paths get 404.
  explicit ListServer(const TestCa* ca = nullptr);
  ~ListServer();
  ListServer(const ListServer&) = delete;
  ListServer& operator=(const ListServer&) = delete;

  bool ok() const;
  int port() const;
  // "http(s)://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;
  void Set(const std::string& path, Route route);
  int Requests(const std::string& path) const;
  // A request header of the last request to the path; "" when absent.
  std::string LastHeader(const std::string& path, const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Clears the proxy variables of the environment for its lifetime, so downloads to the
// list server are not diverted by a proxy the test machine happens to configure.
class ScopedNoProxyEnv {
 public:
  ScopedNoProxyEnv();
  ~ScopedNoProxyEnv();
  ScopedNoProxyEnv(const ScopedNoProxyEnv&) = delete;
  ScopedNoProxyEnv& operator=(const ScopedNoProxyEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace dz::testing
