// The REST API router and server. Routing is ours, in the server's pre-routing hook: the
// library answers another method on a known path with 404 and knows no redirects, and a
// segment-wise match of ":ip" is cheaper than a regular expression per route.
#include "restapi/router.h"

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "base/ipaddr.h"
#include "base/text.h"
#include "platform/interface_addr.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "restapi/handlers.h"

namespace dz::restapi {
namespace {

using Handler = void (*)(RequestContext&);

struct Route {
  std::string_view pattern;
  Handler handler;
};

constexpr std::string_view kParam = ":ip";
const Route kRoutes[] = {
    {"/", rest_index},
    {"/scan/:ip", rest_check_ip},
    {"/debug/:ip", rest_debug_ip},
    {"/dump/hotcache", rest_dump_hotcache},
    {"/service/reload", rest_reload},
    {"/metrics", rest_metrics},
};
constexpr char kAllowedMethods[] = "GET, OPTIONS";
constexpr char kTextType[] = "text/plain; charset=utf-8";

// Worker threads: each holds one connection for as long as it is kept alive, so this is
// the number of clients served at once (others wait in the queue). With 64, 100 clients
// saw a p99 near 1 s and some time-outs; an idle worker costs a few KiB.
constexpr size_t kWorkers = 256;
constexpr size_t kKeepAliveRequests = 100;
constexpr size_t kMaxBody = 64 * 1024;

// "/" -> {}, "/a/b" -> {"a", "b"}, "/a/" -> {"a", ""}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return segments;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// The segments without empty ones, "." and ".." (which drops the one before).
std::vector<std::string_view> CleanSegments(std::string_view path) {
  std::vector<std::string_view> clean;
  for (std::string_view s : Segments(path)) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!clean.empty()) clean.pop_back();
      continue;
    }
    clean.push_back(s);
  }
  return clean;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

// The ":ip" segment ("" for a route without one) when the segments fit the route.
std::optional<std::string> Match(const Route& route, const std::vector<std::string_view>& segments,
                                 bool anyCase) {
  const std::vector<std::string_view> pattern = Segments(route.pattern);
  if (pattern.size() != segments.size()) return std::nullopt;
  std::string ip;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == kParam) {
      if (segments[i].empty()) return std::nullopt;
      ip = std::string(segments[i]);
      continue;
    }
    const bool same = anyCase ? SameLetters(pattern[i], segments[i]) : pattern[i] == segments[i];
    if (!same) return std::nullopt;
  }
  return ip;
}

std::string CanonicalPath(const Route& route, std::string_view ip) {
  std::string path(route.pattern);
  if (const size_t at = path.find(kParam); at != std::string::npos) path.replace(at, kParam.size(), ip);
  return path;
}

// A path for the Location header: bytes outside the path characters are percent-encoded,
// so a decoded segment cannot break the header or change the URL's structure.
std::string EncodePath(std::string_view path) {
  constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The raw query of the request target, with "?", control bytes and non-ASCII encoded.
std::string RawQuery(std::string_view target) {
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  std::string out = "?";
  for (unsigned char c : target.substr(mark + 1)) {
    if (c <= 0x20 || c >= 0x7f || c == '#') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void Dispatch(const httplib::Request& request, httplib::Response& response,
              const std::function<void()>& reload) {
  RouteDecision d = RouteRequest(request.method, request.path);
  switch (d.kind) {
    case RouteDecision::Kind::Handle: {
      RequestContext ctx{request, response, std::move(d.ip), reload};
      kRoutes[d.route].handler(ctx);
      return;
    }
    case RouteDecision::Kind::Redirect:
      response.status = request.method == "GET" ? 301 : 308;
      response.set_header("Location", d.location + RawQuery(request.target));
      return;
    case RouteDecision::Kind::Options:
      response.status = 200;
      response.set_header("Allow", kAllowedMethods);
      return;
    case RouteDecision::Kind::NotAllowed:
      response.status = 405;
      response.set_header("Allow", kAllowedMethods);
      response.set_content("Method Not Allowed", kTextType);
      return;
    case RouteDecision::Kind::NotFound:
      response.status = 404;
      response.set_content("404 page not found", kTextType);
      return;
  }
}

// The library's server with a listen queue that fits bursts of clients: its compiled-in
// backlog of 5 overflows when many connect at once, and a dropped SYN costs the client a
// retry a second later (0.6 s p99 latencies under the load test).
class RestServer : public httplib::Server {
 public:
  bool Bind(const std::string& host, int port) {
    if (!bind_to_port(host, port)) return false;
    // A second listen() on a listening socket only changes its backlog.
    ::listen(svr_sock_, SOMAXCONN);
    return true;
  }
  std::atomic<bool> finished{false};
};

// The server of the running InitHTTPRouter, for StopHTTPRouter.
std::mutex g_serverMutex;
std::shared_ptr<RestServer> g_server;

std::shared_ptr<RestServer> RunningServer() {
  std::lock_guard lock(g_serverMutex);
  return g_server;
}

void SetRunningServer(std::shared_ptr<RestServer> server) {
  std::lock_guard lock(g_serverMutex);
  g_server = std::move(server);
}

std::shared_ptr<RestServer> MakeServer(std::function<void()> reload) {
  auto server = std::make_shared<RestServer>();
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server->set_keep_alive_max_count(kKeepAliveRequests);
  // Headers and body leave in separate writes: without this, Nagle's algorithm holds the
  // body until the client's delayed acknowledgement, 40 ms per answer.
  server->set_tcp_nodelay(true);
  server->set_payload_max_length(kMaxBody);
  // The library's default adds SO_REUSEPORT, which would let a second process share the
  // port and take half of its connections; a busy port must be an error instead.
  server->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_pre_routing_handler(
      [reload = std::move(reload)](const httplib::Request& request, httplib::Response& response) {
        Dispatch(request, response, reload);
        return httplib::Server::HandlerResponse::Handled;
      });
  return server;
}

}  // namespace

RouteDecision RouteRequest(std::string_view method, std::string_view path) {
  RouteDecision d;
  const std::vector<std::string_view> segments = Segments(path);
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    std::optional<std::string> ip = Match(kRoutes[i], segments, false);
    if (!ip) continue;
    if (method == "GET") {
      d.kind = RouteDecision::Kind::Handle;
      d.route = static_cast<int>(i);
      d.ip = std::move(*ip);
    } else {
      d.kind = method == "OPTIONS" ? RouteDecision::Kind::Options : RouteDecision::Kind::NotAllowed;
    }
    return d;
  }
  if (method == "OPTIONS" && path == "*") {
    d.kind = RouteDecision::Kind::Options;
    return d;
  }
  const std::vector<std::string_view> clean = CleanSegments(path);
  for (const Route& route : kRoutes) {
    std::optional<std::string> ip = Match(route, clean, true);
    if (!ip) continue;
    std::string canonical = CanonicalPath(route, *ip);
    if (canonical == path) break;  // never redirect to the same path
    d.kind = RouteDecision::Kind::Redirect;
    d.location = EncodePath(canonical);
    return d;
  }
  return d;
}

void InitHTTPRouter(std::function<void()> reload) {
  const auto config = settings::Current();
  const std::string host = InterfaceToIPv4(config->DizidoDUrozavaHTTPInterface);
  const int64_t port = config->DizidoDUrozavaHTTPPort;
  const std::string pattern = fmt::format("{}:{}", host, port);
  settings::SET_INFO_STR("DizidoDUrozavaBindPattern", pattern);
  log::Info().Msgf("Listen REST API service on {}", pattern);

  std::shared_ptr<RestServer> server = MakeServer(std::move(reload));
  errno = 0;
  if (port < 0 || port > 65535 || !server->Bind(host, static_cast<int>(port))) {
    const char* why = errno != 0 ? std::strerror(errno) : "cannot listen on this address";
    log::Error().Err(why).Msgf("Unable to start the REST API service on {}", pattern);
    return;
  }
  SetRunningServer(server);
  if (!server->listen_after_bind()) {
    log::Error()
        .Err("the server stopped accepting connections")
        .Msgf("Unable to start the REST API service on {}", pattern);
  }
  server->finished = true;
  std::lock_guard lock(g_serverMutex);
  if (g_server == server) g_server.reset();
}

bool HTTPRouterServing() {
  std::shared_ptr<RestServer> server = RunningServer();
  return server && server->is_running();
}

void StopHTTPRouter() {
  std::shared_ptr<RestServer> server = RunningServer();
  if (!server) return;
  using namespace std::chrono_literals;
  // The library's stop() is a no-op until its accept loop has started.
  while (!server->is_running() && !server->finished) std::this_thread::sleep_for(1ms);
  server->stop();
  while (!server->finished) std::this_thread::sleep_for(1ms);
}

}  // namespace dz::restapi
