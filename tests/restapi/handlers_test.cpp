// The REST API handlers over real HTTP on loopback: who gets in, the answers of each
// route with their exact texts, and values from the network shown escaped.
#include "restapi/handlers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/html.h"
#include "engine/engine.h"
#include "platform/settings.h"
#include "restapi/auth.h"
#include "restapi/rest_client.h"

namespace dz::restapi {
namespace {

using dz::testing::FakeDnsServer;
using dz::testing::HttpReply;
using Json = nlohmann::json;

// Compared against the whole body, so a line break or full stop added to the refusal text breaks
// the access tests.
constexpr char kDenied[] = "Authentication API Key Required";
constexpr char kJsonType[] = "application/json;charset=UTF-8";

class RestHandlersTest : public dz::testing::RestServiceTest {
 protected:
  Json Content(const HttpReply& reply) {
    EXPECT_EQ(reply.header("Content-Type"), kJsonType) << reply.body;
    return Json::parse(reply.body, nullptr, false)["content"];
  }
  struct ScanCase {
    std::string segment;
    std::string address;
    int64_t port;
    std::string result;
  };
  // One "/scan" answers with the address, its port and its verdict, counted once.
  Json ExpectScan(const ScanCase& c) {
    const int64_t scanned = Content(Get("/"))["ScannedIPs"];
    const Json content = Content(Get("/scan/" + c.segment));
    EXPECT_EQ(content["Status"], true) << c.segment;
    EXPECT_EQ(content["Result"], c.result) << c.segment;
    EXPECT_EQ(content["MemoryRecord"]["ipStr"], c.address) << c.segment;
    EXPECT_EQ(content["MemoryRecord"]["dstPort"], c.port) << c.segment;
    EXPECT_EQ(Content(Get("/"))["ScannedIPs"], scanned + 1) << c.segment;
    return content;
  }
};

// Runs each way of presenting oneself against three routes. Only the peer address of the
// connection or the key may let a client in; headers that merely claim an address must not.
TEST_F(RestHandlersTest, PeerAddressOrKeyLetsIn) {
  struct Case {
    const char* name;
    std::string from;
    dz::testing::HeaderList headers;
    bool allowed;
  } cases[] = {
      {"loopback peer without key", "127.0.0.1", {}, true},
      {"other peer without key", kOtherPeer, {}, false},
      {"other peer with wrong key", kOtherPeer, {{"X-Auth-Token", "k3y-0f-testz"}}, false},
      {"other peer with a prefix of the key", kOtherPeer, {{"X-Auth-Token", "k3y-0f"}}, false},
      {"other peer with the key", kOtherPeer, {{"X-Auth-Token", kKey}}, true},
      {"header named in another case", kOtherPeer, {{"x-auth-token", kKey}}, true},
      {"forged X-Real-IP", kOtherPeer, {{"X-Real-IP", "127.0.0.1"}}, false},
      {"forged X-Forwarded-For", kOtherPeer, {{"X-Forwarded-For", "127.0.0.1"}}, false},
  };
  for (const Case& c : cases) {
    for (const std::string target : {"/", "/dump/hotcache", "/scan/192.0.2.7"}) {
      const HttpReply reply = Get(target, c.headers, c.from);
      // A refused client also gets 200 on these routes, so the status says nothing about access
      // and the body has to be compared.
      EXPECT_EQ(reply.status, 200) << c.name << " " << target;
      if (c.allowed) {
        EXPECT_NE(reply.body, kDenied) << c.name << " " << target;
      } else {
        EXPECT_EQ(reply.body, kDenied) << c.name << " " << target;
        // rfind with position 0 is a prefix test: it accepts a charset parameter after the type.
        EXPECT_EQ(reply.header("Content-Type").rfind("text/plain", 0), 0u) << c.name;
      }
    }
  }
  // The log names the client as its headers say, though they never authenticate it.
  EXPECT_NE(ServiceLog().find("RESTA API: [127.0.0.1] Authentication failed"), std::string::npos);
  // This line comes from the refused cases that carry no address header, where the log falls back
  // to the peer address itself.
  EXPECT_NE(ServiceLog().find("RESTA API: [127.0.0.2] Authentication failed"), std::string::npos);
}

TEST_F(RestHandlersTest, EmptyKeyNeverMatches) {
  store().Update([](settings::Config& c) { c.DizidoDUrozavaHTTPApi.clear(); });
  EXPECT_EQ(Get("/", {}, kOtherPeer).body, kDenied);
  EXPECT_EQ(Get("/", {{"X-Auth-Token", ""}}, kOtherPeer).body, kDenied);
}

TEST_F(RestHandlersTest, KeyFreeListDropsShortEntriesAndMatchesExactText) {
  store().Update(
      [](settings::Config& c) { c.DizidoDUrozavaHTTPApiWhite = " ::1 , 1::1,127.0.0.2 ,127.0.0.0/8,,"; });
  const auto keyFree = HTTPKeyArray(*store().Current());
  EXPECT_EQ(keyFree, (std::set<std::string, std::less<>>{"1::1", "127.0.0.1", "127.0.0.2", "127.0.0.0/8"}));
  EXPECT_NE(Get("/", {}, "127.0.0.2").body, kDenied);
  // A network notation never matches an address inside it.
  EXPECT_EQ(Get("/", {}, "127.0.0.3").body, kDenied);
}

// Reads the client address through the Monit greeting, which prints it. A header value must be one
// whole address: a comma-separated list or a host name gives "<nil>". Accepted addresses come out
// in canonical form, with 2001:DB8::0:1 as 2001:db8::1 and an IPv4-mapped address as plain IPv4.
TEST_F(RestHandlersTest, ClientAddressForMessages) {
  struct Case {
    dz::testing::HeaderList headers;
    std::string expected;
  } cases[] = {
      {{}, "127.0.0.1"},
      {{{"X-Real-IP", "192.0.2.9"}}, "192.0.2.9"},
      {{{"x-forwarded-for", "192.0.2.9, 198.51.100.1"}}, "<nil>"},
      {{{"Remote-Addr", "1"}, {"CF-Connecting-IP", "2001:DB8::0:1"}}, "2001:db8::1"},
      {{{"X-Real-IP", "::ffff:192.0.2.9"}}, "192.0.2.9"},
      {{{"X-Real-IP", "gateway.example"}}, "<nil>"},
  };
  for (const Case& c : cases) {
    dz::testing::HeaderList headers = c.headers;
    // Without this agent the root route answers with the JSON status, which has no greeting to
    // read.
    headers.emplace_back("User-Agent", "Monit/5.33.0");
    const std::string body = Get("/", headers).body;
    // Cuts the body at the first "!", leaving out the user agent line. The expected address is
    // escaped because the page shows "<nil>" as "&lt;nil&gt;".
    EXPECT_EQ(body.substr(0, body.find('!')), "hello Monit, " + HtmlEscape(c.expected)) << c.expected;
  }
}

TEST_F(RestHandlersTest, MonitGetsTheGreetingOthersTheStatus) {
  const HttpReply monit = Get("/", {{"User-Agent", "Monit/5.33.0"}});
  EXPECT_EQ(monit.status, 200);
  EXPECT_EQ(monit.header("Content-Type"), "text/html");
  EXPECT_EQ(monit.body, "hello Monit, 127.0.0.1!\nUserAgent: Monit/5.33.0");

  // The agent is matched anywhere in the header, not only at its start, and the whole header is
  // echoed, so its markup has to come out escaped.
  const HttpReply embedded = Get("/", {{"User-Agent", "probe <b>Monit/5</b>"}});
  EXPECT_EQ(embedded.body, "hello Monit, 127.0.0.1!\nUserAgent: probe &lt;b&gt;Monit/5&lt;/b&gt;");

  // Near misses: a longer product name, no digit after the slash, lower case, and an unrelated
  // client. Each must get the JSON status.
  for (const std::string agent : {"Monitor/5.33", "Monit/x", "monit/5", "curl/8.0"}) {
    const HttpReply reply = Get("/", {{"User-Agent", agent}});
    EXPECT_EQ(reply.header("Content-Type"), kJsonType) << agent;
  }
}

TEST_F(RestHandlersTest, StatusJsonKeysAndMemoryUsage) {
  const HttpReply reply = Get("/");
  ASSERT_EQ(reply.status, 200);
  const Json content = Content(reply);
  // The member names are what clients read, so they are held letter by letter, including
  // "MemorCacheSize" as it is spelt; the check after the loop makes sure no second spelling
  // appears.
  for (const char* key : {"ScannedIPs", "MemoryUsage", "MemorCacheSize", "MemoryCacheRecords", "DatabaseSize",
                          "DatabaseRecords", "DNSRequests"}) {
    EXPECT_TRUE(content.contains(key)) << key;
  }
  EXPECT_FALSE(content.contains("MemoryCacheSize"));
  EXPECT_EQ(content["Status"], true);
  EXPECT_EQ(content["Version"], "1.0.42");
  EXPECT_EQ(content["Result"], "");
  // The allocator figure is even (counted twice) and, for a running server, not zero.
  EXPECT_GT(content["MemoryUsage"].get<int64_t>(), 0);
  EXPECT_EQ(content["MemoryUsage"].get<int64_t>() % 2, 0);
  // The JSON ends at its closing brace, without a line break.
  EXPECT_NE(reply.body.back(), '\n');
}

TEST_F(RestHandlersTest, ScanBeforeTheDataIsLoadedAnswersLoading) {
  UnloadSources();
  const HttpReply reply = Get("/scan/192.0.2.7:443");
  ASSERT_EQ(reply.status, 200);
  const Json c = Content(reply);
  // The whole text, to hold the member order, the indent and the missing final line break.
  const std::string expected = fmt::format(
      R"({{
  "content": {{
    "Status": false,
    "Error": "Please wait while loading databases in memory",
    "Version": "1.0.42",
    "MemoryRecord": {{
      "ipStr": "192.0.2.7",
      "dnsResults": "",
      "rblServer": "",
      "rblResults": "",
      "cachesResult": "",
      "geoIPCode": "",
      "geoIPRule": "",
      "geoIPLog": "",
      "geoIPCountry": "",
      "hostname": "",
      "memoryCache": {{
        "fileid": 0,
        "cacheType": "",
        "category": ""
      }},
      "dstPort": 0,
      "savedTime": 0,
      "tempTime": {},
      "remediationTime": 0,
      "remediationTimeout": false
    }},
    "MemoryCacheRecords": 0,
    "MemorCacheSize": 0,
    "DatabaseSize": {},
    "DatabaseRecords": {},
    "DNSRequests": {},
    "ScannedIPs": {},
    "MemoryUsage": 0,
    "Result": "LOADING_DATABASE"
  }}
}})",
      c["MemoryRecord"]["tempTime"].get<int64_t>(), c["DatabaseSize"].get<int64_t>(),
      c["DatabaseRecords"].get<int64_t>(), c["DNSRequests"].get<int64_t>(), c["ScannedIPs"].get<int64_t>());
  EXPECT_EQ(reply.body, expected);
  EXPECT_GT(c["MemoryRecord"]["tempTime"].get<int64_t>(), 0);
  EXPECT_EQ(engine().hot.Get("192.0.2.7").CachesResult, "");
}

TEST_F(RestHandlersTest, ScanDecidesWithThePortOfTheSegment) {
  LoadSources();
  const ScanCase cases[] = {
      {"192.0.2.7:443", "192.0.2.7", 443, "GOOD"},    {"192.0.2.8", "192.0.2.8", 22, "GOOD"},
      {"192.0.2.9:ssh", "192.0.2.9", 0, "GOOD"},      {"198.51.100.7:8080:1", "198.51.100.7", 0, "BAD"},
      {"198.51.100.8:25", "198.51.100.8", 25, "BAD"},
  };
  for (const ScanCase& c : cases) {
    const Json content = ExpectScan(c);
    EXPECT_EQ(content["MemoryRecord"]["savedTime"].get<int64_t>() > 0, true) << c.segment;
  }
  EXPECT_EQ(engine().hot.Get("198.51.100.8").Hit.FileID, 12);
}

// The daemon's runtime: the scan waits for the check stage's decision.
class RestHandlersQueuedTest : public RestHandlersTest {
 protected:
  std::unique_ptr<app::Runtime> MakeServiceRuntime() override {
    return UnstartedRuntime(app::Runtime::Mode::Queued);
  }
};

TEST_F(RestHandlersQueuedTest, ScanAnswersTheCheckStagesDecision) {
  LoadSources();
  ASSERT_NE(runtime->detection().Stage(), nullptr);
  const ScanCase cases[] = {
      {"198.51.100.8:25", "198.51.100.8", 25, "BAD"},
      {"192.0.2.8", "192.0.2.8", 22, "GOOD"},
  };
  for (const ScanCase& c : cases) {
    ExpectScan(c);
    EXPECT_EQ(engine().hot.Get(c.address).DstPort, c.port) << c.segment;
  }
  EXPECT_EQ(engine().hot.Get("198.51.100.8").Hit.FileID, 12);
}

TEST_F(RestHandlersTest, ScanTakesIpv6FormsOnlyWithTheSwitchOn) {
  LoadSources();
  struct Case {
    int64_t ipv6;
    std::string segment;
    std::string address;
    int64_t port;
  } cases[] = {
      {1, "2001:DB8:0::7", "2001:db8::7", 22},
      {1, "[2001:db8:0:0::8]:443", "2001:db8::8", 443},
      {1, "[2001:db8::9]", "2001:db8::9", 22},
      {1, "[2001:db8::a]:ssh", "2001:db8::a", 0},
      {1, "192.0.2.7:8443", "192.0.2.7", 8443},
      {1, "198.51.100.7:8080:1", "198.51.100.7", 0},
      // Switched off, the first colon splits as for IPv4.
      {0, "2001:db8::b", "2001", 0},
  };
  for (const Case& c : cases) {
    store().Update([&](settings::Config& config) { config.DizidoDUrozavaIPv6 = c.ipv6; });
    const int64_t scanned = Content(Get("/"))["ScannedIPs"];
    const Json content = Content(Get("/scan/" + c.segment));
    EXPECT_EQ(content["Status"], true) << c.segment;
    EXPECT_EQ(content["MemoryRecord"]["ipStr"], c.address) << c.segment;
    EXPECT_EQ(content["MemoryRecord"]["dstPort"], c.port) << c.segment;
    EXPECT_EQ(Content(Get("/"))["ScannedIPs"], scanned + 1) << c.segment;
    EXPECT_EQ(engine().hot.Get(c.address).DstPort, c.port) << c.segment;
  }
}

TEST_F(RestHandlersTest, DebugPageChecksTheCanonicalIpv6Address) {
  LoadSources();
  store().Update([](settings::Config& c) { c.DizidoDUrozavaIPv6 = 1; });
  const std::string page = Get("/debug/[2001:DB8::0:7]:443").body;
  EXPECT_NE(page.find("<div>URI /debug/[2001:DB8::0:7]:443</div>"), std::string::npos) << page;
  // The trace is filed under the canonical text the check ran on.
  EXPECT_NE(page.find("<div>inloop/CheckDecision: mem.CachesResult="), std::string::npos) << page;
  EXPECT_EQ(engine().hot.Get("2001:db8::7").DstPort, 22);
}

// The path is percent-decoded to "<b>&x" before it reaches the record. Parsing undoes JSON
// escapes, so the first check would pass with raw characters too; only the searches in the body
// text prove the escaping.
TEST_F(RestHandlersTest, JsonEscapesHtmlCharacters) {
  LoadSources();
  const HttpReply reply = Get("/scan/%3Cb%3E%26x");
  EXPECT_EQ(Content(reply)["MemoryRecord"]["ipStr"], "<b>&x");
  EXPECT_NE(reply.body.find(R"("ipStr": "\u003cb\u003e\u0026x")"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find_first_of("<>&"), std::string::npos);
}

// The header row is written even when there are no entries. The names in braces are part of the
// output and are expected unchanged.
TEST_F(RestHandlersTest, EmptyHotCacheDump) {
  const HttpReply reply = Get("/dump/hotcache");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/html");
  EXPECT_EQ(reply.body,
            "<table style='width:100%' class='table table-stripped'>\n<tr>\n<th>{ipaddr}</th>\n"
            "<th>{hostname}</th>\n<th>RBL</th>\n<th>{country}</th>\n<th>{reputation}</th>\n</tr>\n"
            "</table>");
}

TEST_F(RestHandlersTest, HotCacheDumpRow) {
  engine::AddressRecord r;
  r.Hostname = "mail.example";
  r.DNSResults = "GOOD";
  r.GeoIPCode = "fr";
  r.GeoIPCountry = "France";
  r.CachesResult = "UNKNOWN";
  engine().hot.Set("192.0.2.7", r);
  const std::string body = Get("/dump/hotcache").body;
  EXPECT_NE(body.find("</tr>\n<tr>\n<td style='width:1%' nowrap><strong>192.0.2.7</strong></td>\n"
                      "<td style='width:1%' nowrap><strong>mail.example</strong></td>\n"
                      "<td style='width:1%' nowrap><strong>GOOD</strong></td>\n"
                      "<td style='width:1%' nowrap><strong>fr France</strong></td>\n"
                      "<td style='width:1%' nowrap><strong>UNKNOWN</strong></td>\n</tr>\n</table>"),
            std::string::npos)
      << body;
}

TEST_F(RestHandlersTest, HostilePtrNameIsShownEscaped) {
  LoadSources();
  dns.Set("7.2.0.192.in-addr.arpa", {FakeDnsServer::Behaviour::Answer, {"<script>x</script>.evil.example."}});
  // The query puts markup into the URI as well, a second value from the client that the page
  // prints.
  const HttpReply debug = Get("/debug/192.0.2.7?<i>");
  ASSERT_EQ(debug.status, 200);
  EXPECT_EQ(debug.header("Content-Type"), "text/html");
  const std::string& page = debug.body;
  // The page has tags of its own, so the search is for the two injected ones rather than for any
  // angle bracket.
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<i>"), std::string::npos) << page;
  EXPECT_NE(page.find("<div><strong>Memory Cache:Hostname = [&lt;script&gt;x&lt;/script&gt;.evil.example]"
                      "</strong></div>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<div>URI /debug/192.0.2.7?&lt;i&gt;</div>"), std::string::npos) << page;

  // Must follow the debug request, whose check stored the host name in the hot cache that this
  // page lists.
  const std::string dump = Get("/dump/hotcache").body;
  EXPECT_EQ(dump.find("<script>"), std::string::npos);
  EXPECT_NE(dump.find("<strong>&lt;script&gt;x&lt;/script&gt;.evil.example</strong>"), std::string::npos);
}

TEST_F(RestHandlersTest, DebugPageTracesAFreshCheck) {
  LoadSources();
  engine::AddressRecord old;
  old.CachesResult = "WHITE";
  old.Hostname = "old.example";
  engine().hot.Set("198.51.100.7", old);
  const std::string page = Get("/debug/198.51.100.7", {{"X-Real-IP", "192.0.2.1"}}).body;
  const std::string before =
      "<div><strong>Memory Cache:CachesResult = [WHITE]</strong></div>\n"
      "<div><strong>Memory Cache:Hostname = [old.example]</strong></div>\n"
      "<div><strong>Memory Cache:MemoryCache.cacheType = []</strong></div>\n"
      "<div><strong>Memory Cache:MemoryCache.category = []</strong></div>\n"
      "<div><strong>Memory Cache:MemoryCache.fileid = [0]</strong></div>\n";
  EXPECT_EQ(page.rfind(fmt::format("<div>SrcIP 192.0.2.1</div>\n<div>Host 127.0.0.1:{}</div>\n"
                                   "<div>URI /debug/198.51.100.7</div>\n<div><h2>",
                                   port),
                       0),
            0u)
      << page;
  EXPECT_NE(page.find("</H2></div>\n" + before), std::string::npos) << page;
  EXPECT_NE(page.find("<div>inloop/CheckDecision: mem.CachesResult=BAD</div>\n"), std::string::npos) << page;
  EXPECT_NE(page.find("<div><hr></div>\n<div><strong>Memory Cache:CachesResult = [BAD]</strong></div>\n"),
            std::string::npos)
      << page;
  EXPECT_TRUE(page.ends_with("<div><strong>Memory Cache:MemoryCache.fileid = [12]</strong></div>")) << page;
  EXPECT_FALSE(engine().trace.On());
}

TEST_F(RestHandlersTest, ReloadAnswersAfterTheDataIsReloaded) {
  LoadSources();
  engine().hot.Set("192.0.2.50", engine::AddressRecord{});
  dz::testing::WriteFile(root.at("/home/brimta/sniffer/sources/13"), "203.0.113.0/24\n");
  // Seen by the settings reload that the route runs first.
  root.setSetting("DizidoDUrozavaHTTPApiWhite", "127.0.0.2");

  const HttpReply reply = Get("/service/reload");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/html");
  const Json content = Json::parse(reply.body)["content"];
  EXPECT_EQ(content["Result"], "Reloading the daemon");
  EXPECT_EQ(content["MemoryCacheRecords"], 0);
  EXPECT_GT(content["DatabaseRecords"].get<int64_t>(), 0);
  EXPECT_TRUE(engine().data.Loaded());

  EXPECT_EQ(Content(Get("/scan/203.0.113.9"))["Result"], "BAD");
  EXPECT_NE(Get("/", {}, kOtherPeer).body, kDenied);
  EXPECT_NE(ServiceLog().find(
                fmt::format("REST API:[127.0.0.1:{}] Ask to reload the service from: 127.0.0.1", port)),
            std::string::npos);
}

// The Authorization header is a second way to present the key. The scheme name ignores case and
// spaces around the key are dropped, but the key must match in full, and a bare key or another
// scheme is refused.
TEST_F(RestHandlersTest, BearerKeyLetsInOnEveryRoute) {
  struct Case {
    const char* name;
    std::string authorization;
    bool allowed;
  } cases[] = {
      {"bearer with the key", fmt::format("Bearer {}", kKey), true},
      {"scheme in another case, spaces around", fmt::format("bEARER   {} ", kKey), true},
      {"bearer with a wrong key", "Bearer k3y-0f-testz", false},
      {"bearer with a longer key", fmt::format("Bearer {}x", kKey), false},
      {"bearer without a key", "Bearer ", false},
      {"another scheme", fmt::format("Basic {}", kKey), false},
      {"key without scheme", kKey, false},
  };
  for (const Case& c : cases) {
    for (const std::string target : {"/", "/dump/hotcache", "/metrics"}) {
      const HttpReply reply = Get(target, {{"Authorization", c.authorization}}, kOtherPeer);
      if (c.allowed) {
        EXPECT_EQ(reply.status, 200) << c.name << " " << target;
        EXPECT_NE(reply.body, kDenied) << c.name << " " << target;
      } else {
        // The older routes keep their answer to a refused client; the metrics say 401.
        EXPECT_EQ(reply.status, target == "/metrics" ? 401 : 200) << c.name << " " << target;
        EXPECT_EQ(reply.body, kDenied) << c.name << " " << target;
      }
    }
  }
}

// Access follows the same rule as on the other routes; only the refusal differs, with a real 401
// that monitoring clients can recognise.
TEST_F(RestHandlersTest, MetricsPageUnderTheSameAccessRule) {
  struct Case {
    const char* name;
    std::string from;
    dz::testing::HeaderList headers;
    int status;
  } cases[] = {
      {"loopback peer without key", "127.0.0.1", {}, 200},
      {"other peer without key", kOtherPeer, {}, 401},
      {"other peer with X-Auth-Token", kOtherPeer, {{"X-Auth-Token", kKey}}, 200},
      {"other peer with a wrong X-Auth-Token", kOtherPeer, {{"X-Auth-Token", "k3y-0f-testz"}}, 401},
  };
  for (const Case& c : cases) {
    const HttpReply reply = Get("/metrics", c.headers, c.from);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(reply.body, kDenied) << c.name;
      // HTTP requires a 401 to name the scheme the client should use.
      EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer") << c.name;
      continue;
    }
    // The Prometheus text format is recognised by this exact type, version included.
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << c.name;
    EXPECT_NE(reply.body.find("# TYPE dizidodurozava_syslog_messages_total counter\n"), std::string::npos)
        << reply.body;
  }
  EXPECT_NE(ServiceLog().find("RESTA API: [127.0.0.2] Authentication failed"), std::string::npos);
}

TEST_F(RestHandlersTest, MetricsFollowALoadAndACheck) {
  LoadSources();
  // Scanned before the page is fetched, so that the check and its DNS request are already counted.
  EXPECT_EQ(Content(Get("/scan/192.0.2.61"))["Result"], "GOOD");
  const std::string page = Get("/metrics").body;
  // Finds a sample by the line break before its name and the space after it, so "# TYPE" lines and
  // longer names do not match. The number starts after the name plus those two characters: 31 past
  // the line break for the 29 letters of dizidodurozava_loaded_records. A missing sample gives -1,
  // which fails even the check for at least 0.
  const auto value = [&](const std::string& sample) {
    const size_t at = page.find("\n" + sample + " ");
    if (at == std::string::npos) return -1.0;
    return std::stod(page.substr(at + sample.size() + 2));
  };
  EXPECT_GT(value("dizidodurozava_source_cache_entries"), 0) << page;
  EXPECT_GT(value("dizidodurozava_loaded_records"), 0) << page;
  // The bound tells a Unix time from a zero or an uptime, which would stay far below it.
  EXPECT_GT(value("dizidodurozava_last_full_load_timestamp_seconds"), 1.6e9) << page;
  // Zero is allowed because a small load can take no measurable time.
  EXPECT_GE(value("dizidodurozava_last_full_load_duration_seconds"), 0) << page;
  EXPECT_GT(value("dizidodurozava_start_time_seconds"), 1.6e9) << page;
  // The check asked the test's resolver, counted under its address.
  EXPECT_NE(page.find("\ndizidodurozava_dns_requests_total{resolver=\""), std::string::npos) << page;
}

// Tests the two helpers directly, without a server. A token needs a space after the scheme, loses
// its outer spaces and keeps inner ones, so "BEARER abc def" gives "abc def". A scheme followed
// only by spaces gives no token rather than an empty one.
TEST(RestAuth, BearerTokenAndKeyComparison) {
  const struct {
    std::string authorization;
    std::optional<std::string> token;
  } tokens[] = {
      {"Bearer abc", "abc"},       {"bearer  abc  ", "abc"},    {"BEARER abc def", "abc def"},
      {"Bearer", std::nullopt},    {"Bearer   ", std::nullopt}, {"Bearerabc", std::nullopt},
      {"Basic abc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : tokens) EXPECT_EQ(BearerToken(c.authorization), c.token) << c.authorization;

  EXPECT_TRUE(KeyMatches("k3y", "k3y"));
  // Covers shorter, longer and differently cased keys. "k3yk3y" would slip through a comparison
  // that starts the expected key over when it runs out.
  for (const char* other : {"", "k3", "k3y ", "K3y", "k3z", "k3yk3y"})
    EXPECT_FALSE(KeyMatches(other, "k3y")) << other;
}

}  // namespace
}  // namespace dz::restapi
