// The REST API router and the service around the HTTP server. Routing is ours: redirects
// to the canonical path, 405 and OPTIONS, and a segment-wise match of ":ip", cheaper than
// a regular expression per route.
#include "restapi/router.h"

#include "engine/engine.h"

#include <cctype>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/ipaddr.h"
#include "base/text.h"
#include "platform/interface_addr.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "restapi/auth.h"
#include "restapi/handlers.h"
#include "restapi/http_server.h"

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

void Dispatch(const HttpRequest& request, HttpResponse& response, const Collaborators& with,
              Authenticator& auth) {
  RouteDecision d = RouteRequest(request.method, request.path);
  switch (d.kind) {
    case RouteDecision::Kind::Handle: {
      RequestContext ctx{request, response, std::move(d.ip), with, auth};
      kRoutes[d.route].handler(ctx);
      return;
    }
    case RouteDecision::Kind::Redirect:
      response.status = request.method == "GET" ? 301 : 308;
      response.setHeader("Location", d.location + RawQuery(request.target));
      return;
    case RouteDecision::Kind::Options:
      response.status = 200;
      response.setHeader("Allow", kAllowedMethods);
      return;
    case RouteDecision::Kind::NotAllowed:
      response.status = 405;
      response.setHeader("Allow", kAllowedMethods);
      response.setContent("Method Not Allowed", kTextType);
      return;
    case RouteDecision::Kind::NotFound:
      response.status = 404;
      response.setContent("404 page not found", kTextType);
      return;
  }
}

}  // namespace

// The server of one Serve, and the request to stop it.
struct RestService::Running {
  Running(ServerLimits limits, const Collaborators& with, Authenticator& auth)
      : server(limits, [&with, &auth](const HttpRequest& request, HttpResponse& response) {
          Dispatch(request, response, with, auth);
        }) {}
  HttpServer server;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopRequested = false;
  bool finished = false;
};

RestService::RestService(Collaborators with) : with_(std::move(with)), auth_(with_.engine.settings) {}

RestService::~RestService() { Stop(); }

std::shared_ptr<RestService::Running> RestService::Current() const {
  std::lock_guard lock(mu_);
  return running_;
}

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

void RestService::Serve() {
  const auto config = with_.engine.settings.Current();
  const std::string host = InterfaceToIPv4(config->DizidoDUrozavaHTTPInterface);
  const int64_t port = config->DizidoDUrozavaHTTPPort;
  const std::string pattern = fmt::format("{}:{}", host, port);
  with_.engine.settings.SET_INFO_STR("DizidoDUrozavaBindPattern", pattern);
  log::Info().Msgf("Listen REST API service on {}", pattern);

  auto service = std::make_shared<Running>(DefaultServerLimits(), with_, auth_);
  service->server.setTick([this] { auth_.FlushFailureSummary(); });
  Status started = port < 0 || port > 65535 ? Status(Error{"cannot listen on this address"})
                                            : service->server.Start(host, static_cast<int>(port));
  if (!started) {
    log::Error().Err(started.error().text).Msgf("Unable to start the REST API service on {}", pattern);
    return;
  }
  auth_.RestartFailureLog();
  {
    std::lock_guard lock(mu_);
    running_ = service;
  }
  {
    std::unique_lock lock(service->mutex);
    service->changed.wait(lock, [&] { return service->stopRequested; });
  }
  service->server.Stop();
  {
    std::lock_guard lock(mu_);
    if (running_ == service) running_.reset();
  }
  std::lock_guard lock(service->mutex);
  service->finished = true;
  service->changed.notify_all();
}

bool RestService::Serving() const {
  std::shared_ptr<Running> service = Current();
  if (!service) return false;
  std::lock_guard lock(service->mutex);
  return !service->stopRequested;
}

void RestService::Stop() {
  std::shared_ptr<Running> service = Current();
  if (!service) return;
  std::unique_lock lock(service->mutex);
  service->stopRequested = true;
  service->changed.notify_all();
  service->changed.wait(lock, [&] { return service->finished; });
}

}  // namespace dz::restapi
