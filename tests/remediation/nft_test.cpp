// The nftables backend against the real kernel: every body runs inside a fresh network
// namespace of its own, so the host's ruleset is never seen or touched.
#include "remediation/nft.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fakes/netns.h"
#include "platform/log.h"
#include "platform/nft_client.h"
#include "platform/settings.h"
#include "testutil.h"

namespace dz::remediation {
namespace {

using testing::Shell;

class NftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Configure("dzt", "block", 30);
    std::filesystem::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
  }

  void Configure(const std::string& table, const std::string& set, int64_t timeoutMinutes) {
    auto cfg = std::make_shared<settings::Config>();
    cfg->DizidoDUrozavaNftEnabled = 1;
    cfg->DizidoDUrozavaNftTable = table;
    cfg->DizidoDUrozavaNftSet = set;
    cfg->DizidoDUrozavaIpSetTimeout = timeoutMinutes;
    store_.Replace(cfg);
  }
  void EnableIPv6() {
    store_.Update([](settings::Config& c) { c.DizidoDUrozavaIPv6 = 1; });
  }
  static void InNetns(const std::function<void()>& body) { ASSERT_EQ(testing::InFreshNetns(body), ""); }

  // What nft says of the set, elements included; "" when it does not exist.
  static std::string Set(const std::string& name = "block") {
    return Shell("nft list set inet dzt " + name + " 2>/dev/null");
  }
  static bool Holds(const std::string& entry, const std::string& name = "block") {
    return Shell("nft get element inet dzt " + name + " '{ " + entry + " }' >/dev/null 2>&1 && echo yes") ==
           "yes\n";
  }

  static int Count(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }

  testing::PrivateRoot root_;
  settings::Store store_{{}};
  nft::NftContexts contexts_;
  Nft nft_{store_, contexts_};
};

TEST(NftEntryText, AddressesAndNetworksAreWrittenCanonically) {
  const std::pair<std::string, std::string> accepted[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"10.1.2.3/16", "10.1.0.0/16"},
      {"10.1.2.3/32", "10.1.2.3"},
      {"2001:DB8::5/64", "2001:db8::/64"},
      {"2001:db8:0:0::1/128", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& [in, out] : accepted) {
    Result<std::string> text = NftEntryText(in);
    ASSERT_TRUE(text) << in << ": " << text.error().text;
    EXPECT_EQ(*text, out) << in;
  }
  for (const char* refused :
       {"", "0.0.0.0/0", "::/0", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/8x", "10.0.0.1/008", "10.0.0.256",
        "10.0.0.1 } ; flush ruleset", "10.0.0.1,10.0.0.2", "example.org", "2001:db8::1 }"}) {
    EXPECT_FALSE(NftEntryText(refused)) << refused;
  }
}

TEST(NftNames, TheSetKeepsRoomForItsCompanion) {
  EXPECT_TRUE(IsValidNftTable(std::string(nft::kMaxNameLength, 't')));
  EXPECT_TRUE(IsValidNftSet(std::string(nft::kMaxNameLength - 1, 's')));
  EXPECT_FALSE(IsValidNftSet(std::string(nft::kMaxNameLength, 's')));
  EXPECT_FALSE(IsValidNftTable("filter;flush"));
}

TEST_F(NftTest, InitCreatesTheSetsOnceWithTheIpsetTimeout) {
  InNetns([this] {
    ASSERT_TRUE(nft_.NftInit());
    const std::string set = Set();
    EXPECT_NE(set.find("type ipv4_addr"), std::string::npos) << set;
    EXPECT_NE(set.find("flags interval,timeout"), std::string::npos) << set;
    EXPECT_NE(set.find("timeout 30m"), std::string::npos) << set;
    EXPECT_EQ(Set("block6"), "") << "no companion while IPv6 is off";

    // An existing set is left as it is, also when the timeout setting changed since.
    ASSERT_TRUE(nft_.NftAddOrRenew("192.0.2.1"));
    Configure("dzt", "block", 45);
    EnableIPv6();
    ASSERT_TRUE(nft_.NftInit());
    EXPECT_NE(Set().find("timeout 30m"), std::string::npos) << Set();
    EXPECT_TRUE(Holds("192.0.2.1"));
    const std::string set6 = Set("block6");
    EXPECT_NE(set6.find("type ipv6_addr"), std::string::npos) << set6;
    EXPECT_NE(set6.find("timeout 45m"), std::string::npos) << set6;
  });
}

TEST_F(NftTest, ATableOfSomeoneElseKeepsItsChainsRulesSetsAndFlags) {
  InNetns([this] {
    ASSERT_EQ(Shell("nft -f - <<'EOF'\n"
                    "table inet dzt {\n"
                    "  flags dormant\n"
                    "  set theirs { type ipv4_addr; elements = { 198.51.100.1 } }\n"
                    "  chain input { type filter hook input priority 0; ip saddr @theirs counter drop; }\n"
                    "}\n"
                    "EOF\n echo $?"),
              "0\n");
    ASSERT_TRUE(nft_.NftInit());
    ASSERT_TRUE(nft_.NftAddOrRenew("192.0.2.5"));
    ASSERT_TRUE(nft_.NftDel("192.0.2.5"));
    const std::string after = Shell("nft list table inet dzt");
    for (const char* kept : {"flags dormant", "set theirs", "198.51.100.1", "chain input",
                             "ip saddr @theirs counter packets 0 bytes 0 drop"}) {
      EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
    }
    EXPECT_NE(after.find("set block"), std::string::npos) << after;
    // Nothing but our set was added.
    EXPECT_EQ(Count(after, "\tset "), 2) << after;
    EXPECT_EQ(Count(after, "\tchain "), 1) << after;
  });
}

TEST_F(NftTest, AddRenewDeleteAndRanges) {
  InNetns([this] {
    ASSERT_TRUE(nft_.NftInit());
    Result<NftAdded> added = nft_.NftAddOrRenew("192.0.2.7");
    ASSERT_TRUE(added) << added.error().text;
    EXPECT_EQ(*added, NftAdded::Added);
    EXPECT_EQ(*nft_.NftAddOrRenew("192.0.2.7"), NftAdded::Present);
    EXPECT_TRUE(Holds("192.0.2.7"));

    ASSERT_EQ(*nft_.NftAddOrRenew("10.1.2.3/16"), NftAdded::Added);
    EXPECT_NE(Set().find("10.1.0.0/16"), std::string::npos) << Set();
    // An address the range holds is blocked already.
    EXPECT_EQ(*nft_.NftAddOrRenew("10.1.200.1"), NftAdded::Present);

    EXPECT_TRUE(nft_.NftDel("192.0.2.7"));
    EXPECT_FALSE(Holds("192.0.2.7"));
    EXPECT_TRUE(nft_.NftDel("192.0.2.7")) << "an address not in the set is success";
    EXPECT_TRUE(nft_.NftDel("10.1.0.0/16"));
    EXPECT_EQ(Set().find("10.1.0.0"), std::string::npos) << Set();

    EXPECT_FALSE(nft_.NftAddOrRenew("not-an-address"));
    EXPECT_FALSE(nft_.NftDel("192.0.2.7 }"));
  });
}

TEST_F(NftTest, AnElementLeavesWithItsOwnTimeoutAndARenewalMovesIt) {
  InNetns([this] {
    ASSERT_TRUE(nft_.NftInit());
    ASSERT_TRUE(nft_.NftAddOrRenew("192.0.2.8", 2));
    ASSERT_TRUE(nft_.NftAddOrRenew("192.0.2.9", 2));
    // Renewed with the set's default, it outlives the other.
    ASSERT_EQ(*nft_.NftAddOrRenew("192.0.2.9"), NftAdded::Present);
    EXPECT_NE(Set().find("192.0.2.8 timeout 2s"), std::string::npos) << Set();
    for (int i = 0; i < 100 && Holds("192.0.2.8"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Holds("192.0.2.8")) << Set();
    EXPECT_TRUE(Holds("192.0.2.9")) << Set();
  });
}

TEST_F(NftTest, IPv6GoesToTheCompanionOnlyWhileOn) {
  InNetns([this] {
    ASSERT_TRUE(nft_.NftInit());
    EXPECT_EQ(*nft_.NftAddOrRenew("2001:db8::5"), NftAdded::Added) << "ignored while IPv6 is off";
    EXPECT_EQ(Set("block6"), "");
    EnableIPv6();
    ASSERT_TRUE(nft_.NftInit());
    EXPECT_EQ(nft_.NftSetNameFor("2001:db8::5"), "dzt block6");
    EXPECT_EQ(nft_.NftSetNameFor("192.0.2.1"), "dzt block");
    ASSERT_EQ(*nft_.NftAddOrRenew("2001:DB8::5"), NftAdded::Added);
    ASSERT_EQ(*nft_.NftAddOrRenew("2001:db8:1::/48"), NftAdded::Added);
    EXPECT_TRUE(Holds("2001:db8::5", "block6"));
    EXPECT_TRUE(Holds("2001:db8:1:2::3", "block6"));
    EXPECT_TRUE(nft_.NftDel("2001:db8::5"));
    EXPECT_FALSE(Holds("2001:db8::5", "block6"));
  });
}

TEST_F(NftTest, NamesEditedIntoTheStoreNeverReachNft) {
  InNetns([this] {
    Configure("dzt", "block { type ipv4_addr; }; flush ruleset; add set inet dzt x", 30);
    ASSERT_EQ(Shell("nft add table inet other && echo ok"), "ok\n");
    Status init = nft_.NftInit();
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().text, "nftables table or set name is not valid");
    EXPECT_FALSE(nft_.NftAddOrRenew("192.0.2.1"));
    EXPECT_NE(Shell("nft list tables"), "") << "the ruleset was not flushed";
    EXPECT_EQ(Shell("nft list tables"), "table inet other\n");
  });
}

}  // namespace
}  // namespace dz::remediation
