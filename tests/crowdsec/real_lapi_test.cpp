// The stream client against the real CrowdSec local API (the unpacked Debian package,
// inside a network namespace of the test's own): a bouncer key or a TLS client
// certificate, decisions added with cscli (addresses and networks, IPv6 too) in the
// startup answer with their durations, the scope and scenario filters honoured, a
// decision added or deleted afterwards in the next deltas, a wrong key refused. The
// watcher client logged in as a machine: its alerts stored with their scenario and
// source, the default profile's ban made from each, a wrong password refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "crowdsec/stream_client.h"
#include "crowdsec/watcher_client.h"
#include "fakes/crowdsec_peer.h"
#include "fakes/netns.h"
#include "fakes/test_ca.h"
#include "testutil.h"

namespace dz::crowdsec {
namespace {

using namespace std::chrono_literals;
using testing::CrowdsecPeer;

struct LoginCase {
  const char* name;
  bool certificate;  // HTTPS with a client certificate, else plain HTTP with a key
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

const Decision* Find(const std::vector<Decision>& list, const std::string& value) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Decision& d) { return d.value == value; });
  return it == list.end() ? nullptr : &*it;
}

// The api.server.tls block: the test CA's server certificate, client certificates from
// the same CA taken when given, bouncers by their unit.
std::string TlsBlock(const testing::TestCa& ca) {
  return "    tls:\n"
         "      cert_file: " +
         ca.cert() +
         "\n"
         "      key_file: " +
         ca.key() +
         "\n"
         "      ca_cert_path: " +
         ca.ca() +
         "\n"
         "      client_verification: VerifyClientCertIfGiven\n"
         "      bouncers_allowed_ou:\n"
         "        - " +
         testing::TestCa::kClientUnit +
         "\n"
         "      agents_allowed_ou:\n"
         "        - agent-ou\n";
}

class RealLapiTest : public ::testing::TestWithParam<LoginCase> {
 protected:
  void SetUp() override {
    if (const std::string missing = CrowdsecPeer::Missing({"crowdsec", "cscli"}); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    ASSERT_TRUE(ca_.error().empty()) << ca_.error();
    if (GetParam().certificate) {
      peer_.emplace(dir_, TlsBlock(ca_), ca_.ca());
    } else {
      peer_.emplace(dir_);
    }
  }

  // Delta polls until the condition holds of what they brought together, or 20 s pass.
  StreamAnswer DeltasUntil(const StreamClient& client, const std::function<bool(const StreamAnswer&)>& done) {
    StreamAnswer all;
    testing::WaitUntil([&] {
      Result<StreamAnswer> delta = client.Poll(false);
      EXPECT_TRUE(delta) << delta.error().text;
      if (!delta) return true;
      for (Decision& d : delta->added) all.added.push_back(std::move(d));
      for (Decision& d : delta->deleted) all.deleted.push_back(std::move(d));
      return done(all);
    });
    return all;
  }

  void Add(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"decisions", "add"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunResult add = peer_->Cscli(argv);
    ASSERT_EQ(add.status, 0) << add.err << peer_->Logs();
  }

  testing::PrivateRoot root_;
  const std::string dir_ = root_.at("/crowdsec");
  testing::TestCa ca_;
  std::optional<CrowdsecPeer> peer_;
};

TEST_P(RealLapiTest, StartupAnswerAndDeltasCarryTheDecisions) {
  const LoginCase& c = GetParam();
  ASSERT_EQ(testing::InFreshNetns([&] {
              ASSERT_EQ(testing::Shell("ip link set lo up 2>&1"), "");
              StreamClient::Options o;  // the default URL: the local API on this host
              o.timeout = 10s;
              o.filter.scenariosNotContaining = {"skip-me"};
              if (c.certificate) {
                o.url = "https://127.0.0.1:8080/";
                o.caFile = ca_.ca();
                o.certFile = ca_.clientCert();
                o.keyFile = ca_.clientKey();
              } else {
                o.apiKey = peer_->AddBouncer("dizidodurozava");
                ASSERT_FALSE(o.apiKey.empty()) << peer_->Logs();
              }
              ASSERT_EQ(peer_->Start(o.url), "");

              Add({"--ip", "203.0.113.7", "--duration", "1h"});
              Add({"--range", "198.51.100.0/24", "--duration", "2h"});
              Add({"--ip", "2001:db8::7", "--duration", "30m"});
              Add({"--range", "2001:db8:7::/64", "--duration", "3h", "--reason", "dz-test/range"});
              Add({"--ip", "203.0.113.8", "--type", "captcha"});
              Add({"--scope", "username", "--value", "mallory"});  // not asked for
              Add({"--ip", "203.0.113.9", "--reason", "dz-test/skip-me"});

              const StreamClient client(o);
              Result<StreamAnswer> startup = client.Poll(true);
              ASSERT_TRUE(startup) << startup.error().text << peer_->Logs();
              struct Want {
                std::string value, scope, type;
                int64_t seconds;
              } wants[] = {{"203.0.113.7", "Ip", "ban", 3600},
                           {"198.51.100.0/24", "Range", "ban", 7200},
                           {"2001:db8::7", "Ip", "ban", 1800},
                           {"2001:db8:7::/64", "Range", "ban", 10800},
                           {"203.0.113.8", "Ip", "captcha", 4 * 3600}};
              EXPECT_EQ(startup->added.size(), std::size(wants));
              for (const Want& w : wants) {
                const Decision* d = Find(startup->added, w.value);
                ASSERT_NE(d, nullptr) << w.value;
                EXPECT_EQ(d->scope, w.scope);
                EXPECT_EQ(d->type, w.type);
                EXPECT_EQ(d->origin, "cscli");
                EXPECT_GT(d->id, 0);
                EXPECT_LE(d->durationSeconds, w.seconds) << w.value;
                EXPECT_GT(d->durationSeconds, w.seconds - 120) << w.value;
              }
              EXPECT_EQ(Find(startup->added, "2001:db8:7::/64")->scenario, "dz-test/range");
              EXPECT_EQ(startup->malformed, 0);

              Add({"--ip", "192.0.2.55", "--duration", "10m"});
              ASSERT_EQ(peer_->Cscli({"decisions", "delete", "--ip", "203.0.113.7"}).status, 0);
              const StreamAnswer deltas = DeltasUntil(client, [](const StreamAnswer& a) {
                return Find(a.added, "192.0.2.55") != nullptr && Find(a.deleted, "203.0.113.7") != nullptr;
              });
              ASSERT_NE(Find(deltas.added, "192.0.2.55"), nullptr) << peer_->Logs();
              EXPECT_GT(Find(deltas.added, "192.0.2.55")->durationSeconds, 480);
              ASSERT_NE(Find(deltas.deleted, "203.0.113.7"), nullptr) << peer_->Logs();
              EXPECT_EQ(Find(deltas.deleted, "203.0.113.7")->durationSeconds, 0);
              EXPECT_EQ(Find(deltas.added, "203.0.113.7"), nullptr);

              if (c.certificate) {
                // The local API made the bouncer from the certificate's name.
                testing::RunResult list = peer_->Cscli({"bouncers", "list", "-o", "json"});
                EXPECT_NE(list.out.find(std::string(testing::TestCa::kClientName) + "@"), std::string::npos)
                    << list.out;
              } else {
                o.apiKey = "not-the-key";
                Result<StreamAnswer> refused = StreamClient(o).Poll(true);
                ASSERT_FALSE(refused);
                EXPECT_TRUE(refused.error().text.starts_with("HTTP 403")) << refused.error().text;
              }
              peer_->Stop();
            }),
            "");
}

INSTANTIATE_TEST_SUITE_P(Logins, RealLapiTest,
                         ::testing::Values(LoginCase{"PlainHttpWithAKey", false},
                                           LoginCase{"HttpsWithAClientCertificate", true}),
                         [](const ::testing::TestParamInfo<LoginCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RealLapiWatcherTest, AlertsOfTwoFindersBecomeAlertsAndBans) {
  if (const std::string missing = CrowdsecPeer::Missing({"crowdsec", "cscli"}); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  testing::PrivateRoot root;
  CrowdsecPeer peer(root.at("/crowdsec"));
  ASSERT_EQ(testing::InFreshNetns([&] {
              ASSERT_EQ(testing::Shell("ip link set lo up 2>&1"), "");
              ASSERT_EQ(peer.Start(), "");
              const std::string password = "watcher-Pa55-" + std::to_string(::getpid());
              testing::RunResult added =
                  peer.Cscli({"machines", "add", "dz-watcher", "--password", password, "-f", "/dev/null"});
              ASSERT_EQ(added.status, 0) << added.err << peer.Logs();

              WatcherClient::Options o;  // the default URL: the local API on this host
              o.machine = "dz-watcher";
              o.password = password;
              o.timeout = 10s;
              WatcherClient client(o);
              engine::AddressRecord listed;
              listed.IPStr = "203.0.113.50";
              listed.GeoIPCode = "NL";
              listed.Hit = {3, "Source", ""};
              engine::AddressRecord zone;
              zone.IPStr = "2001:db8::50";
              zone.GeoIPCode = "none";
              zone.RBLServer = "bl.example.org";
              zone.Hit = {0, "RBL", "bl.example.org"};
              const int64_t now = ::time(nullptr);
              const Alert alerts[] = {AlertFor(listed, Finder::SourceList, 22, "10.0.0.1\r\nx", now),
                                      AlertFor(zone, Finder::Dnsbl, 25, "mx.example", now)};
              const Status pushed = client.Push(alerts);
              ASSERT_TRUE(pushed) << pushed.error().text << peer.Logs();

              const testing::RunResult list = peer.Cscli({"alerts", "list", "-o", "json"});
              ASSERT_EQ(list.status, 0) << list.err;
              const nlohmann::json stored = nlohmann::json::parse(list.out, nullptr, false);
              ASSERT_TRUE(stored.is_array()) << list.out;
              std::map<std::string, std::string> scenarioBySource;
              std::map<std::string, std::string> listedMeta;
              for (const nlohmann::json& a : stored) {
                scenarioBySource[a["source"]["value"]] = a["scenario"];
                if (a["source"]["value"] != "203.0.113.50") continue;
                EXPECT_EQ(a["source"]["cn"], "NL");
                for (const nlohmann::json& m : a["events"][0]["meta"]) listedMeta[m["key"]] = m["value"];
              }
              EXPECT_EQ(listedMeta, (std::map<std::string, std::string>{{"source_ip", "203.0.113.50"},
                                                                        {"dst_port", "22"},
                                                                        {"destination", "10.0.0.1  x"},
                                                                        {"country", "NL"},
                                                                        {"list_id", "3"}}))
                  << list.out;
              EXPECT_EQ(scenarioBySource,
                        (std::map<std::string, std::string>{{"203.0.113.50", "dizidodurozava/source-list"},
                                                            {"2001:db8::50", "dizidodurozava/dnsbl"}}))
                  << list.out;

              // The default profile bans an Ip-scoped alert that asks for remediation.
              const testing::RunResult decisions = peer.Cscli({"decisions", "list", "-o", "json"});
              ASSERT_EQ(decisions.status, 0) << decisions.err;
              const nlohmann::json withDecisions = nlohmann::json::parse(decisions.out, nullptr, false);
              ASSERT_TRUE(withDecisions.is_array()) << decisions.out;
              std::map<std::string, std::string> bans;
              for (const nlohmann::json& a : withDecisions) {
                for (const nlohmann::json& d : a["decisions"]) {
                  if (d["type"] == "ban" && d["scope"] == "Ip") bans[d["value"]] = d["scenario"];
                }
              }
              EXPECT_EQ(bans, scenarioBySource) << decisions.out;

              o.password = "not-the-password";
              const Status refused = WatcherClient(o).Login();
              ASSERT_FALSE(refused);
              EXPECT_TRUE(refused.error().text.starts_with("login failed: HTTP 401")) << refused.error().text;
              EXPECT_EQ(refused.error().text.find(password), std::string::npos);
              peer.Stop();
            }),
            "");
}

}  // namespace
}  // namespace dz::crowdsec
