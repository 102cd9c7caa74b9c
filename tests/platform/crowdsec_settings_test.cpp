#include "platform/crowdsec_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace dz::settings {
namespace {

using List = std::vector<std::string>;

TEST(CrowdSecSettings, SplitCommaListTrimsAndDropsEmptyItems) {
  EXPECT_EQ(SplitCommaList(""), List{});
  EXPECT_EQ(SplitCommaList(" , ,"), List{});
  EXPECT_EQ(SplitCommaList("cscli"), List{"cscli"});
  EXPECT_EQ(SplitCommaList(" cscli , crowdsec,,\tlists\n"), (List{"cscli", "crowdsec", "lists"}));
}

TEST(CrowdSecSettings, PollInForceKeepsTheAcceptedRange) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 10},  {-5, 10},     {1, 1},
                                               {30, 30}, {3600, 3600}, {99999, 3600}};
  for (const auto& [stored, used] : cases) EXPECT_EQ(CrowdSecPollInForce(stored), used) << stored;
}

// What a load of the store gives the client: defaults for what is unset, the lists split,
// and one login only.
TEST(CrowdSecSettings, BuiltFromTheLoadedStore) {
  testing::PrivateRoot root;
  Store store({});
  ASSERT_TRUE(store.TryLoadMemConfig());
  CrowdSecSettings unset = CrowdSecSettingsFrom(*store.Current());
  EXPECT_FALSE(unset.enabled);
  EXPECT_EQ(store.Current()->DizidoDUrozavaCrowdSecURL, "http://127.0.0.1:8080/");
  EXPECT_EQ(unset.url, "http://127.0.0.1:8080/");
  EXPECT_EQ(unset.pollSeconds, 10);
  EXPECT_EQ(unset.key, "");
  EXPECT_FALSE(unset.CertificateLogin());
  EXPECT_TRUE(unset.origins.empty() && unset.scenariosContaining.empty() &&
              unset.scenariosNotContaining.empty());

  root.setSetting("DizidoDUrozavaCrowdSecStream", "1");
  root.setSetting("DizidoDUrozavaCrowdSecURL", "https://lapi.example:8443/\n");
  root.setSetting("DizidoDUrozavaCrowdSecKey", "bouncer-key\n");
  root.setSetting("DizidoDUrozavaCrowdSecPoll", "-4");
  root.setSetting("DizidoDUrozavaCrowdSecCA", "/etc/crowdsec/ca.pem");
  root.setSetting("DizidoDUrozavaCrowdSecCert", "/etc/crowdsec/bouncer.pem");
  root.setSetting("DizidoDUrozavaCrowdSecOrigins", "cscli,crowdsec");
  root.setSetting("DizidoDUrozavaCrowdSecScenariosContaining", "ssh, http");
  root.setSetting("DizidoDUrozavaCrowdSecScenariosNotContaining", "test");
  ASSERT_TRUE(store.TryLoadMemConfig());
  CrowdSecSettings keyLogin = CrowdSecSettingsFrom(*store.Current());
  EXPECT_TRUE(keyLogin.enabled);
  EXPECT_EQ(keyLogin.url, "https://lapi.example:8443/");
  EXPECT_EQ(keyLogin.pollSeconds, 10);
  EXPECT_EQ(keyLogin.ca, "/etc/crowdsec/ca.pem");
  // A certificate without its private key cannot log in: the key does.
  EXPECT_FALSE(keyLogin.CertificateLogin());
  EXPECT_EQ(keyLogin.key, "bouncer-key");
  EXPECT_EQ(keyLogin.origins, (List{"cscli", "crowdsec"}));
  EXPECT_EQ(keyLogin.scenariosContaining, (List{"ssh", "http"}));
  EXPECT_EQ(keyLogin.scenariosNotContaining, List{"test"});

  root.setSetting("DizidoDUrozavaCrowdSecCertKey", "/etc/crowdsec/bouncer-key.pem");
  ASSERT_TRUE(store.TryLoadMemConfig());
  CrowdSecSettings certLogin = CrowdSecSettingsFrom(*store.Current());
  EXPECT_TRUE(certLogin.CertificateLogin());
  EXPECT_EQ(certLogin.cert, "/etc/crowdsec/bouncer.pem");
  EXPECT_EQ(certLogin.certKey, "/etc/crowdsec/bouncer-key.pem");
  EXPECT_EQ(certLogin.key, "") << "the key is not sent beside the certificate";
}

// The push takes its login from the store as loaded (trimmed), and is ready only with the
// switch on and both halves of the login there.
TEST(CrowdSecSettings, PushReadyOnlyWithTheSwitchAndTheWholeLogin) {
  testing::PrivateRoot root;
  Store store({});
  struct Case {
    const char *push, *machine, *password;
    bool ready;
  };
  const Case cases[] = {
      {"1", "dz-host\n", "pw with spaces\n", true},
      {"0", "dz-host", "pw", false},
      {"1", "", "pw", false},
      {"1", "dz-host", " \n", false},
      {"2", "dz-host", "pw", false},
      {nullptr, "dz-host", "pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.push ? c.push : "unset") + " " + c.machine + "/" + c.password);
    std::filesystem::remove_all(root.at("/etc/brimta-postfix/settings/Daemons"));
    if (c.push) root.setSetting("DizidoDUrozavaCrowdSecPush", c.push);
    root.setSetting("DizidoDUrozavaCrowdSecMachine", c.machine);
    root.setSetting("DizidoDUrozavaCrowdSecPassword", c.password);
    ASSERT_TRUE(store.TryLoadMemConfig());
    const CrowdSecSettings s = CrowdSecSettingsFrom(*store.Current());
    EXPECT_EQ(s.PushReady(), c.ready);
    if (c.ready) {
      EXPECT_EQ(s.machine, "dz-host");
      EXPECT_EQ(s.password, "pw with spaces");
    }
    EXPECT_FALSE(s.enabled) << "the push does not switch the stream on";
  }
}

// A Config made by hand (never loaded) still gives a poll period and an address to use.
TEST(CrowdSecSettings, UnloadedConfigGivesTheDefaults) {
  CrowdSecSettings s = CrowdSecSettingsFrom(Config{});
  EXPECT_EQ(s.url, "http://127.0.0.1:8080/");
  EXPECT_EQ(s.pollSeconds, 10);
}

}  // namespace
}  // namespace dz::settings
