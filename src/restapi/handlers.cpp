// The REST API handlers. Values that come from the network (a reverse name, an address
// segment, request headers) are escaped on the HTML pages; our own markup is not.
#include "restapi/handlers.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/html.h"
#include "base/ipaddr.h"
#include "detect/detection.h"
#include "engine/debugtrace.h"
#include "engine/engine.h"
#include "engine/hotcache.h"
#include "engine/metrics.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "remediation/dispatcher.h"
#include "restapi/auth.h"

namespace dz::restapi {
namespace {

constexpr char kJsonType[] = "application/json;charset=UTF-8";
constexpr char kHtmlType[] = "text/html";
// Stands in when a segment names no port, and is the port of each debug check.
constexpr int64_t kDefaultPort = 22;

std::string Host(const HttpRequest& request) { return request.header("Host"); }

// "Monit/" followed by at least one digit, anywhere in the text.
bool IsMonitAgent(std::string_view agent) {
  constexpr std::string_view kMonit = "Monit/";
  // The search goes on one character further after a miss, so "Monit/x Monit/5" still matches at
  // its second mark.
  for (size_t at = agent.find(kMonit); at != std::string_view::npos; at = agent.find(kMonit, at + 1)) {
    const size_t digit = at + kMonit.size();
    if (digit < agent.size() && agent[digit] >= '0' && agent[digit] <= '9') return true;
  }
  return false;
}

// The whole text as a decimal integer, 0 when it is not one.
int64_t DecimalOrZero(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Trailing characters, an empty text and a number too large for 64 bits all give 0: "8080" is
  // 8080, "80x" is 0. A leading minus is accepted, so "-5" is -5.
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

bool WithIPv6(const engine::Engine& engine) { return engine.settings.Current()->DizidoDUrozavaIPv6 == 1; }

// The IPv6 forms of the segment: "[address]:port", "[address]" (port 22) or a bare IPv6
// address (port 22), the address in its canonical text; nothing for any other segment. A
// port that is not a number is 0, as for IPv4.
std::optional<std::pair<std::string, int64_t>> SplitIPv6Segment(std::string_view segment) {
  // "[2001:db8::7]:8080" gives 2001:db8::7 with port 8080. The bracket is at index 0, so close is
  // at least 1 and the length close - 1 cannot wrap around.
  if (segment.starts_with('[')) {
    const size_t close = segment.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string address = CanonicalAddress(segment.substr(1, close - 1));
    const std::string_view rest = segment.substr(close + 1);
    if (rest.empty()) return std::pair{address, kDefaultPort};
    // Text after the bracket that does not start with a colon also gives port 0.
    return std::pair{address, rest.starts_with(':') ? DecimalOrZero(rest.substr(1)) : 0};
  }
  // "198.51.100.7:8080:1" is no address: it splits as IPv4, as with IPv6 off.
  if (segment.find(':') == segment.rfind(':') || !isIPAddress(segment)) return std::nullopt;
  return std::pair{CanonicalAddress(segment), kDefaultPort};
}

// "address:port" or "address" (port 22), with IPv6 on also the IPv6 forms above. The
// address is not validated here.
std::pair<std::string, int64_t> SplitAddressPort(std::string_view segment, bool withIPv6) {
  if (withIPv6) {
    if (auto v6 = SplitIPv6Segment(segment)) return std::move(*v6);
  }
  const size_t colon = segment.find(':');
  if (colon == std::string_view::npos) return {std::string(segment), kDefaultPort};
  return {std::string(segment.substr(0, colon)), DecimalOrZero(segment.substr(colon + 1))};
}

// The lines are arguments and not format strings, so braces in them, such as those of the
// "{ipaddr}" heading, come out unchanged.
std::string Join(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

void AppendRecordLines(std::vector<std::string>& lines, const engine::AddressRecord& r) {
  const auto field = [&](std::string_view name, const auto& value) {
    lines.push_back(fmt::format("<div><strong>Memory Cache:{} = [{}]</strong></div>", name,
                                HtmlEscape(fmt::format("{}", value))));
  };
  field("CachesResult", r.CachesResult);
  field("Hostname", r.Hostname);
  field("MemoryCache.cacheType", r.Hit.CacheType);
  field("MemoryCache.category", r.Hit.Category);
  field("MemoryCache.fileid", r.Hit.FileID);
}

std::string SourceCacheHeading(const engine::Engine& engine) {
  const auto capacity = static_cast<int64_t>(engine.sources().Capacity());
  const auto records = static_cast<int64_t>(engine.sources().Len());
  return fmt::format("<div><h2>Source cache size {}, records {}</H2></div>", capacity, records);
}

// Collection stays on only for the length of one debug request, even on an early exit.
class TraceSession {
 public:
  explicit TraceSession(engine::DebugTrace& trace) : trace_(trace) { trace_.Start(); }
  ~TraceSession() { trace_.Stop(); }
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

 private:
  engine::DebugTrace& trace_;
};

std::string HotCacheCell(std::string_view value) {
  return fmt::format("<td style='width:1%' nowrap><strong>{}</strong></td>", HtmlEscape(value));
}

void WriteHtml(HttpResponse& response, const std::string& body) {
  response.status = 200;
  response.setContent(body, kHtmlType);
}

}  // namespace

void OutContent(RequestContext& ctx, const HTTPOut& answer) {
  Result<std::string> json = rest_jsonToBytes(answer);
  if (!json) {
    log::Error().Err(json.error().text).Msg("rest_check_ip line 96");
    ctx.response.status = 500;
    ctx.response.setHeader("Content-Type", kJsonType);
    return;
  }
  ctx.response.status = 200;
  ctx.response.setContent(*json, kJsonType);
}

void rest_index(RequestContext& ctx) {
  if (!ctx.auth.rest_auth(ctx.request, ctx.response)) return;
  const std::string agent = ctx.request.header("User-Agent");
  const std::string client = getUserIP(ctx.request);
  if (log::DebugOn()) log::Debug().Msgf("HTTP API{{status}}: {} from {}", Host(ctx.request), client);
  if (IsMonitAgent(agent)) {
    WriteHtml(ctx.response,
              fmt::format("hello Monit, {}!\nUserAgent: {}", HtmlEscape(client), HtmlEscape(agent)));
    return;
  }
  Result<std::string> json = rest_status(ctx.with.engine);
  if (!json || json->empty()) {
    ctx.response.status = 500;
    ctx.response.setHeader("Content-Type", kHtmlType);
    return;
  }
  ctx.response.status = 200;
  ctx.response.setContent(*json, kJsonType);
}

void rest_check_ip(RequestContext& ctx) {
  if (!ctx.auth.rest_auth(ctx.request, ctx.response)) return;
  if (log::TraceOn()) log::Trace().Msgf("URI: {}", ctx.request.target);
  engine::Engine& engine = ctx.with.engine;
  HTTPOut out{prepareResponse(engine)};
  const auto [address, port] = SplitAddressPort(ctx.ip, WithIPv6(engine));
  if (engine.data.Loaded()) {
    const bool bad = ctx.with.detection.DecideAndWait(port, address, engine.hot.Get(address));
    // The answer's record shows the block: a script that scans and then looks at the
    // firewall finds the address there. A hung firewall holds only this request.
    if (bad) (void)ctx.with.enforcement.Await(address);
    out.Content.Result = bad ? "BAD" : "GOOD";
    out.Content.MemoryRecord = engine.hot.Get(address);
    if (log::DebugOn()) {
      log::Debug().Msgf("HTTP API{{status}}: {} from {}", Host(ctx.request), getUserIP(ctx.request));
    }
  } else {
    out.Content.Status = false;
    out.Content.Error = "Please wait while loading databases in memory";
    out.Content.Result = "LOADING_DATABASE";
    out.Content.MemoryRecord = engine.hot.Get(address);
  }
  OutContent(ctx, out);
}

void rest_debug_ip(RequestContext& ctx) {
  if (!ctx.auth.rest_auth(ctx.request, ctx.response)) return;
  engine::Engine& engine = ctx.with.engine;
  TraceSession session(engine.trace);
  std::vector<std::string> lines = {
      fmt::format("<div>SrcIP {}</div>", HtmlEscape(getUserIP(ctx.request))),
      fmt::format("<div>Host {}</div>", HtmlEscape(Host(ctx.request))),
      fmt::format("<div>URI {}</div>", HtmlEscape(ctx.request.target)),
  };
  std::string address = ctx.ip;
  if (WithIPv6(engine)) {
    if (auto v6 = SplitIPv6Segment(ctx.ip)) address = std::move(v6->first);
  }
  const engine::AddressRecord before = engine.hot.Get(address);
  lines.push_back(SourceCacheHeading(engine));
  AppendRecordLines(lines, before);

  engine.hot.Set(address, engine::AddressRecord{});
  engine::AddressRecord fresh;
  fresh.IPStr = address;
  if (ctx.with.detection.decider().CheckDecision(kDefaultPort, address, std::move(fresh))) {
    (void)ctx.with.enforcement.Await(address);
  }
  // Trace lines are our markup; their values were escaped when they were filed.
  for (const std::string& line : engine.trace.Lines(address)) {
    lines.push_back("<div>" + line + "</div>");
  }
  lines.push_back("<div><hr></div>");
  AppendRecordLines(lines, engine.hot.Get(address));
  WriteHtml(ctx.response, Join(lines));
}

void rest_dump_hotcache(RequestContext& ctx) {
  if (!ctx.auth.rest_auth(ctx.request, ctx.response)) return;
  std::vector<std::string> lines = {
      "<table style='width:100%' class='table table-stripped'>",
      "<tr>",
      "<th>{ipaddr}</th>",
      "<th>{hostname}</th>",
      "<th>RBL</th>",
      "<th>{country}</th>",
      "<th>{reputation}</th>",
      "</tr>",
  };
  for (const engine::AddressRecord& r : ctx.with.engine.hot.Records()) {
    lines.push_back("<tr>");
    lines.push_back(HotCacheCell(r.IPStr));
    lines.push_back(HotCacheCell(r.Hostname));
    lines.push_back(HotCacheCell(r.DNSResults));
    lines.push_back(fmt::format("<td style='width:1%' nowrap><strong>{} {}</strong></td>",
                                HtmlEscape(r.GeoIPCode), HtmlEscape(r.GeoIPCountry)));
    lines.push_back(HotCacheCell(r.CachesResult));
    lines.push_back("</tr>");
  }
  lines.push_back("</table>");
  WriteHtml(ctx.response, Join(lines));
}

void rest_reload(RequestContext& ctx) {
  if (!ctx.auth.rest_auth(ctx.request, ctx.response)) return;
  log::Info().Msgf("REST API:[{}] Ask to reload the service from: {}", Host(ctx.request),
                   getUserIP(ctx.request));
  // Both run before the answer, so a caller knows the new data is in place.
  if (ctx.with.reload) ctx.with.reload();
  Result<std::string> json = rest_generic(ctx.with.engine, "Reloading the daemon");
  ctx.response.status = 200;
  if (!json) {
    log::Error().Err(json.error().text).Msg("rest_status line 115");
    ctx.response.setHeader("Content-Type", kHtmlType);
    return;
  }
  ctx.response.setContent(*json, kHtmlType);
}

void rest_metrics(RequestContext& ctx) {
  if (!ctx.auth.rest_auth(ctx.request, ctx.response)) {
    ctx.response.status = 401;
    ctx.response.setHeader("WWW-Authenticate", "Bearer");
    return;
  }
  ctx.response.status = 200;
  ctx.response.setContent(ctx.with.engine.metrics.registry.Text(), metrics::kContentType);
}

}  // namespace dz::restapi
