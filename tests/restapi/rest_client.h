// Test helpers for the REST API: a plain HTTP/1.1 client that connects from a chosen
// loopback address (the library's client cannot pick its source address), and a fixture
// that runs the real service of a runtime on its own thread under a private root.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/runtime.h"
#include "base/unique_fd.h"
#include "fakes/dns_server.h"
#include "restapi/router.h"
#include "testutil.h"

namespace dz::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the first header of that name (any letter case), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection ("Connection: close") from `from` to 127.0.0.1:port.
// Fails the current test (status 0) when the exchange cannot complete in 30 seconds.
HttpReply HttpRequest(const std::string& from, int port, const std::string& method, const std::string& target,
                      const HeaderList& headers = {});

// A TCP connection from `from` to 127.0.0.1:port; invalid when it cannot be made.
UniqueFd ConnectFrom(const std::string& from, int port);

// Writes all of the bytes; false when the peer no longer takes them.
bool SendAll(int fd, const std::string& bytes);

// What the server sends until it closes the connection. closed says whether it did so
// within the limit.
struct Received {
  std::string bytes;
  bool closed = false;
};
Received ReadUntilClosed(int fd, std::chrono::milliseconds limit);

// The first answer of a received text (status 0 when there is none); a complete answer
// also has its body cut to its Content-Length, the rest left in `rest`.
HttpReply ParseReply(const std::string& raw, std::string* rest = nullptr);

// Raises this process's open-file limit to at least n (up to its hard limit).
void RaiseOpenFileLimit(unsigned n);

// The REST service on 127.0.0.1 with the key "k3y-0f-tests", the fake DNS server as the
// only resolver, logs in files under the root, built from a runtime with empty caches
// and the runtime's reload.
class RestServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "k3y-0f-tests";
  static constexpr const char* kOtherPeer = "127.0.0.2";

  void SetUp() override;
  void TearDown() override;
  // Settings written before the service starts.
  virtual void WriteSettings() {}
  // The runtime the service is built from, made once the root holds the settings and
  // started once they are loaded, as the daemon starts its own: return it unstarted.
  // Inline unless a fixture gives another (a queued one is the daemon's).
  virtual std::unique_ptr<app::Runtime> MakeServiceRuntime() {
    return UnstartedRuntime(app::Runtime::Mode::Inline);
  }
  // A runtime of the mode, not started; null (the test failed) when it cannot be made.
  static std::unique_ptr<app::Runtime> UnstartedRuntime(app::Runtime::Mode mode);

  settings::Store& store() { return runtime->settings(); }
  engine::Engine& engine() { return runtime->engine(); }
  // What the service's handlers use: the runtime's parts and its reload.
  restapi::Collaborators With();

  // The list of source 12 names 198.51.100.0/24; a full load sets the loaded flag.
  void LoadSources();
  // An empty sources directory: the full load clears the loaded flag.
  void UnloadSources();
  std::string ServiceLog() const;

  HttpReply Get(const std::string& target, const HeaderList& headers = {},
                const std::string& from = "127.0.0.1") {
    return HttpRequest(from, port, "GET", target, headers);
  }

  PrivateRoot root;
  FakeDnsServer dns;
  ScopedDnsPort dnsPort{dns.port()};
  std::unique_ptr<app::Runtime> runtime;
  std::unique_ptr<restapi::RestService> service;
  int port = 0;

 private:
  std::thread serving_;
};

}  // namespace dz::testing
