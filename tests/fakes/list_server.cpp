#include "fakes/list_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/test_ca.h"

namespace dz::testing {
namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

constexpr size_t kFillerChunk = 64 * 1024;
const std::string& Filler() {
  static const std::string filler(kFillerChunk, 'x');
  return filler;
}

}  // namespace

struct ListServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;
  bool https = false;

  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::map<std::string, int> counts;
  std::map<std::string, httplib::Headers> lastHeaders;

  std::mutex stopMutex;
  std::condition_variable stopCv;
  bool stopping = false;

  // Sleeps up to `wait`; true when the server is stopping.
  bool WaitStop(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(stopMutex);
    return stopCv.wait_for(lock, wait, [this] { return stopping; });
  }
  bool Stopping() { return WaitStop(std::chrono::milliseconds(0)); }

  Route Lookup(const httplib::Request& req, bool& known) {
    std::lock_guard<std::mutex> lock(mutex);
    ++counts[req.path];
    lastHeaders[req.path] = req.headers;
    auto it = routes.find(req.path);
    known = it != routes.end();
    return known ? it->second : Route{};
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    bool known = false;
    Route route = Lookup(req, known);
    if (!known) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
      return;
    }
    res.status = route.status;
    for (const auto& [name, value] : route.headers) res.set_header(name, value);
    Answer(route, res);
  }

  void Answer(const Route& route, httplib::Response& res) {
    switch (route.kind) {
      case Kind::Body:
        return res.set_content(route.body, "text/plain");
      case Kind::Chunked:
        return res.set_chunked_content_provider(
            "text/plain", [body = route.body](size_t, httplib::DataSink& sink) {
              const size_t half = body.size() / 2;
              if (!sink.write(body.data(), half) || !sink.write(body.data() + half, body.size() - half))
                return false;
              sink.done();
              return true;
            });
      case Kind::ShortBody:
        return res.set_content_provider(static_cast<size_t>(route.length), "text/plain",
                                        [body = route.body](size_t offset, size_t, httplib::DataSink& sink) {
                                          return offset == 0 && sink.write(body.data(), body.size());
                                        });
      case Kind::Huge:
        return res.set_content_provider(static_cast<size_t>(route.length), "text/plain",
                                        [this](size_t, size_t length, httplib::DataSink& sink) {
                                          return !Stopping() &&
                                                 sink.write(Filler().data(), std::min(length, kFillerChunk));
                                        });
      case Kind::Endless:
        return res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
          return !Stopping() && sink.write(Filler().data(), kFillerChunk);
        });
      case Kind::SlowDrip:
        return Drip(route, res);
      case Kind::SlowHeaders:
        WaitStop(std::chrono::minutes(10));
        return res.set_content("late\n", "text/plain");
      case Kind::Redirect:
        return res.set_redirect(route.location, route.status);
    }
  }

  void Drip(const Route& route, httplib::Response& res) {
    auto drip = [this, interval = route.interval](httplib::DataSink& sink) {
      return sink.write("1", 1) && !WaitStop(interval);
    };
    if (route.length > 0) {
      res.set_content_provider(static_cast<size_t>(route.length), "text/plain",
                               [drip](size_t, size_t, httplib::DataSink& sink) { return drip(sink); });
      return;
    }
    res.set_chunked_content_provider("text/plain",
                                     [drip](size_t, httplib::DataSink& sink) { return drip(sink); });
  }
};

ListServer::ListServer(const TestCa* ca) : impl_(std::make_unique<Impl>()) {
  if (ca != nullptr) {
    impl_->server = std::make_unique<httplib::SSLServer>(ca->cert().c_str(), ca->key().c_str());
    impl_->https = true;
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) return;
  impl_->server->set_write_timeout(2, 0);
  impl_->server->Get(".*", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->Handle(req, res);
  });
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return;
  impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
  // stop() only acts on a running server: wait for the accept loop before going on.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ListServer::~ListServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->stopMutex);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  if (impl_->thread.joinable()) {
    impl_->server->stop();
    impl_->thread.join();
  }
}

bool ListServer::ok() const { return impl_->port > 0; }
int ListServer::port() const { return impl_->port; }

std::string ListServer::Url(const std::string& path) const {
  return (impl_->https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port) + path;
}

void ListServer::Set(const std::string& path, Route route) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes[path] = std::move(route);
}

int ListServer::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::string ListServer::LastHeader(const std::string& path, const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->lastHeaders.find(path);
  if (it == impl_->lastHeaders.end()) return "";
  auto header = it->second.find(name);
  return header == it->second.end() ? "" : header->second;
}

ScopedNoProxyEnv::ScopedNoProxyEnv() {
  for (const char* name : kProxyVariables) {
    if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    unsetenv(name);
  }
}

ScopedNoProxyEnv::~ScopedNoProxyEnv() {
  for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace dz::testing
