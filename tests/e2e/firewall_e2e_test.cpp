// The remote firewall commands through the executable under a private root, against our
// fake FortiGate, pfSense and Proxmox servers over TLS with the run's own authority:
// what each command prints and ends with, and what the firewall holds afterwards.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "fakes/fortigate_server.h"
#include "fakes/pfsense_server.h"
#include "fakes/proxmox_server.h"
#include "fakes/test_ca.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;

// The tests search output and logs for the key, the token and the password, which must not appear
// there whole. The key and the token both end in cdef, the part a status command shows.
constexpr char kFortiKey[] = "fortikey-0123456789abcdef";
constexpr char kPfId[] = "client61";
constexpr char kPfToken[] = "pftoken-0123456789abcdef";
constexpr char kPmxPassword[] = "pmx-secret-passw0rd";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// SetUp starts the three fake firewalls and gives each an empty container, but stores no setting
// that switches a backend on; a test does that with the Enable methods. The commands find their
// settings under root_, and what they did is read from their output, the logs and the server
// objects.
class FirewallCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.error().empty()) << ca_.error();
    ASSERT_TRUE(sources::CreateDB().ok());
    fs::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(forti_.Start());
    ASSERT_TRUE(pf_.Start());
    ASSERT_TRUE(pmx_.Start());
    // These names have to match the ones the Enable methods store, or the commands would address a
    // container the server does not have.
    forti_.AddGroup("dzgroup");
    pf_.PutAlias({"dzalias", "host", {}, "", {}});
    pmx_.AddUser("dzuser@pam", kPmxPassword);
    pmx_.AddIpSet("dzset");
  }

  void EnableFortigate() {
    root_.setSetting("DizidoDUrozavaFortigateAPI", "1");
    root_.setSetting("DizidoDUrozavaFortigateAddr", forti_.HostPort());
    root_.setSetting("DizidoDUrozavaFortigateUser", kFortiKey);
    root_.setSetting("DizidoDUrozavaFortigateIPset", "dzgroup");
  }
  void EnablePfSense() {
    root_.setSetting("DizidoDUrozavaPfSenseEnable", "1");
    // This setting takes the server's base URL, where the other two backends get host and port.
    root_.setSetting("DizidoDUrozavaPfSenseAddr", pf_.BaseUrl());
    root_.setSetting("DizidoDUrozavaPfSenseID", kPfId);
    root_.setSetting("DizidoDUrozavaPfSenseAPIKEY", kPfToken);
    root_.setSetting("DizidoDUrozavaPfSenseIPset", "dzalias");
  }
  void EnableProxmox() {
    root_.setSetting("DizidoDUrozavaProxMoxEnabled", "1");
    root_.setSetting("DizidoDUrozavaProxMoxServer", pmx_.HostPort());
    // The server knows this account as dzuser@pam; the stored name leaves out the realm.
    root_.setSetting("DizidoDUrozavaProxMoxuser", "dzuser");
    root_.setSetting("DizidoDUrozavaProxMoxPass", kPmxPassword);
    root_.setSetting("DizidoDUrozavaProxMoxIpSet", "dzset");
    root_.setSetting("DizidoDUrozavaProxMoxTTL", "60");
  }
  std::vector<std::string> PfAddresses() const {
    // A missing alias and an empty one both come back as an empty list.
    auto alias = pf_.GetAlias("dzalias");
    return alias ? alias->address : std::vector<std::string>{};
  }
  // Every log file of the run, for the secret checks.
  std::string AllLogs() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(root_.at("/var/log"))) all += ReadFile(entry.path());
    return all;
  }

  // Members are built in this order and destroyed in reverse: the authority has to exist before
  // the trust file and the servers that use it, and goes after them.
  PrivateRoot root_;
  TestCa ca_;
  ScopedCaFile trust_{ca_.ca()};
  FortigateServer forti_{&ca_, kFortiKey};
  PfSenseServer pf_{&ca_, kPfId, kPfToken};
  ProxmoxServer pmx_{&ca_};
};

TEST_F(FirewallCommandsTest, FortigateAddListDelete) {
  EnableFortigate();
  RunResult add = RunBinary({"-fortigate-add", "1.2.3.4"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.err, "Success: added 1.2.3.4\n");
  ASSERT_EQ(forti_.Objects().count("BrimtaPCAP:16909060"), 1u);
  EXPECT_EQ(forti_.GroupMembers("dzgroup"), std::vector<std::string>{"BrimtaPCAP:16909060"});

  RunResult list = RunBinary({"-fortigate-list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("1.2.3.4 255.255.255.255\tBrimtaPCAP:16909060\tAdded:")) << list.out;
  // No lifetime is stored, so the default of 30 minutes applies. A second or two between add and
  // list leaves, say, 1798 seconds, which are 29 whole minutes.
  EXPECT_TRUE(Has(list.out, "\tExpire in 29mn\n") || Has(list.out, "\tExpire in 30mn\n")) << list.out;

  RunResult del = RunBinary({"-fortigate-del", "1.2.3.4"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.err, "Success removed 1.2.3.4\n");
  EXPECT_EQ(forti_.Objects().count("BrimtaPCAP:16909060"), 0u);

  // Deleting an address that is gone counts as a failure, not as a quiet success.
  RunResult again = RunBinary({"-fortigate-del", "1.2.3.4"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error remove 1.2.3.4 1.2.3.4 is not found inside the list\n");

  RunResult status = RunBinary({"-fortigate-status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(Has(status.out, "\tFortigate Mode...: ACTIVE\n"));
  // One star stands for each hidden character: the key has 25, so 21 stars come before its last
  // four.
  EXPECT_TRUE(Has(status.out, "\tFortigate API KEY: *********************cdef\n")) << status.out;
  EXPECT_FALSE(Has(status.out + status.err + AllLogs(), kFortiKey));
}

TEST_F(FirewallCommandsTest, FortigateRefusedAddEndsWithStatusOne) {
  EnableFortigate();
  // The fault hits POST requests alone, here the creation of the address object.
  forti_.SetFault(FortigateServer::Fault::Status500Json, "POST");
  RunResult add = RunBinary({"-fortigate-add", "1.2.3.4"});
  EXPECT_EQ(add.status, 1);
  // The firewall's own report reaches the service log, which is the console before the logs open.
  EXPECT_TRUE(Has(add.err, "\"message\":\"Error number -651 Input value is invalid\"")) << add.err;
  EXPECT_TRUE(Has(add.err,
                  "Failed: Error POSTING address: 1.2.3.4 Error Fortigate POST Request "
                  "failed with status code: 500\n"))
      << add.err;
}

TEST_F(FirewallCommandsTest, PfSenseAddressFileListAndReset) {
  EnablePfSense();
  RunResult add = RunBinary({"-pfsense-add", "198.51.100.7"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(PfAddresses(), std::vector<std::string>{"198.51.100.7"});

  const std::string file = root_.at("/tmp/import.txt");
  fs::create_directories(root_.at("/tmp"));
  // Of the four lines two count: the comment and the text line are skipped without failing the
  // import, and the word after the second address is ignored.
  WriteFile(file, "# comment\n198.51.100.8\n198.51.100.9   scanner\nnot an address\n");
  RunResult bulk = RunBinary({"-pfsense-add", file});
  EXPECT_EQ(bulk.status, 0) << bulk.err;
  EXPECT_TRUE(Has(bulk.err, "Imported 2 Records\n")) << bulk.err;
  // The import adds to the alias: the one address from before plus the two new ones make 3.
  EXPECT_EQ(PfAddresses().size(), 3u);

  RunResult list = RunBinary({"-pfsense-list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("IP Address\tSaved on\tExpire\n")) << list.out;
  EXPECT_TRUE(Has(list.out, "198.51.100.7\t")) << list.out;

  RunResult status = RunBinary({"-pfsense-status"});
  EXPECT_TRUE(Has(status.out, "\tStored Addresses.: 3\n")) << status.out;
  EXPECT_TRUE(Has(status.out, "\tpfSense API KEY..: ********************cdef\n")) << status.out;

  RunResult reset = RunBinary({"-pfsense-reset"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_TRUE(Has(reset.err, "Success\n")) << reset.err;
  EXPECT_TRUE(PfAddresses().empty());
  EXPECT_FALSE(Has(add.err + bulk.err + list.out + status.out + reset.err + AllLogs(), kPfToken));
}

// A failed upload reaches the operator once; a failure before the upload, once too.
TEST_F(FirewallCommandsTest, PfSenseAddPrintsAFailureOnce) {
  EnablePfSense();
  const std::string file = root_.at("/tmp/import.txt");
  WriteFile(file, "198.51.100.8\n");
  // PUT is the request that uploads the alias, so the first two values below fail there; the third
  // has 300 as its last octet and fails before an upload.
  pf_.SetFault("PUT", PfSenseServer::Fault::Status500);
  for (const std::string& value : {std::string("198.51.100.7"), file, std::string("198.51.100.300")}) {
    SCOPED_TRACE(value);
    RunResult add = RunBinary({"-pfsense-add", value});
    EXPECT_EQ(add.status, 1);
    ASSERT_FALSE(add.err.empty());
    // The error is the last line; it must not be there twice.
    const std::string last = add.err.substr(add.err.rfind('\n', add.err.size() - 2) + 1);
    // find returns the first match, so a repeated line is found at an earlier place. For the
    // output E, newline, E, newline the last line starts at 2 but is found at 0; for a single line
    // both are 0.
    EXPECT_EQ(add.err.find(last), add.err.size() - last.size()) << add.err;
  }
}

// The bouncer passes the duration in seconds as a decimal number that may carry a sign;
// anything else counts as no time at all.
TEST_F(FirewallCommandsTest, BouncerAddReadsASignedDuration) {
  EnableProxmox();
  struct Case {
    std::string duration;
    int64_t seconds;
  };
  const Case cases[] = {{"+3600", 3600}, {"7200", 7200}, {"+-3600", 0}, {"3600s", 0}};
  int host = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    const std::string address = "203.0.113." + std::to_string(host++);
    RunResult add = RunBinary({"add", address, c.duration, "ban", R"({"id":1,"type":"ban"})"});
    EXPECT_EQ(add.status, 0) << add.err;
    ASSERT_TRUE(pmx_.HasEntry("dzset", address)) << add.err;
    const std::string comment = pmx_.Entries("dzset").back().comment;
    // The entry's comment holds the expiry as Unix time after the four characters TTL:, where
    // stoll starts reading.
    const int64_t expiry = std::stoll(comment.substr(comment.find("TTL:") + 4));
    // Five seconds allow for the time the command takes. A duration counted as 0 has to expire at
    // about now, not after the stored TTL of 60.
    EXPECT_NEAR(static_cast<double>(expiry - std::time(nullptr)), static_cast<double>(c.seconds), 5.0);
  }
}

TEST_F(FirewallCommandsTest, ProxmoxAddListScan) {
  EnableProxmox();
  RunResult add = RunBinary({"-proxmox-add", "203.0.113.5"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.err, "Success: 203.0.113.5 in dzset\n");
  EXPECT_TRUE(pmx_.HasEntry("dzset", "203.0.113.5"));

  // The stored time is 60 seconds past, so the scan has to remove this entry while keeping the one
  // added above, whose time is still to come.
  pmx_.AddEntry("dzset", "10.0.0.0/24",
                "Added:2020-01-01 00:00:00 | TTL:" + std::to_string(std::time(nullptr) - 60));
  // The list prints expired entries too, since removing them is left to the scan. It goes to
  // standard error, unlike the FortiGate and pfSense lists.
  RunResult list = RunBinary({"-proxmox-list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(Has(list.err, "203.0.113.5 Added:")) << list.err;
  EXPECT_TRUE(Has(list.err, "10.0.0.0/24 Added:2020-01-01")) << list.err;

  RunResult scan = RunBinary({"-proxmox-scan"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_TRUE(Has(scan.err, "\"message\":\"Remove 10.0.0.0/24 expired record from Proxmox server\""))
      << scan.err;
  EXPECT_TRUE(scan.err.ends_with("Success: Cleaned 1 from dzset\n")) << scan.err;
  EXPECT_FALSE(pmx_.HasEntry("dzset", "10.0.0.0/24"));
  EXPECT_TRUE(pmx_.HasEntry("dzset", "203.0.113.5"));

  RunResult status = RunBinary({"-proxmox-status"});
  EXPECT_TRUE(Has(status.out, "\tProxMox Connect..: Success\n")) << status.out;
  EXPECT_TRUE(Has(status.out, "\tProxMox Records..: 1\n")) << status.out;
  EXPECT_FALSE(Has(add.err + list.err + scan.err + status.out + AllLogs(), kPmxPassword));
}

TEST_F(FirewallCommandsTest, ProxmoxDeleteNeedsTheBackendOn) {
  // Nothing is enabled yet: the command has to refuse with status 1 before the backend is switched
  // on below.
  RunResult off = RunBinary({"-proxmox-del", "203.0.113.5"});
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.err, "ProxMox Remediation is disabled, enable it first\n");
  EnableProxmox();
  // The entry has no Added or TTL text, so the delete has to go by the address alone.
  pmx_.AddEntry("dzset", "203.0.113.5", "by hand");
  RunResult del = RunBinary({"-proxmox-del", "203.0.113.5"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.err, "Success removing 203.0.113.5 from dzset\n");
  EXPECT_FALSE(pmx_.HasEntry("dzset", "203.0.113.5"));
}

// The CrowdSec bouncer form with the three firewalls on: each receives the address and
// gives it up again.
TEST_F(FirewallCommandsTest, BouncerAddAndDelReachEveryFirewall) {
  EnableFortigate();
  EnablePfSense();
  EnableProxmox();
  RunResult add = RunBinary({"add", "203.0.113.7", "7200", "ban", R"({"id":1,"type":"ban"})"});
  EXPECT_EQ(add.status, 0) << add.err;
  // The FortiGate object name holds the address as one number: 203*16777216 + 0*65536 + 113*256 +
  // 7 = 3405803783.
  EXPECT_EQ(forti_.Objects().count("BrimtaPCAP:3405803783"), 1u);
  EXPECT_EQ(PfAddresses(), std::vector<std::string>{"203.0.113.7"});
  ASSERT_TRUE(pmx_.HasEntry("dzset", "203.0.113.7"));
  // The decision's 7200 seconds became the Proxmox time to live: 120 minutes.
  const std::string comment = pmx_.Entries("dzset").front().comment;
  const int64_t expiry = std::stoll(comment.substr(comment.find("TTL:") + 4));
  EXPECT_NEAR(static_cast<double>(expiry - std::time(nullptr)), 7200.0, 5.0);
  const std::string decisions = ReadFile(root_.at("/var/log/crowdsec-custom-bouncer.log"));
  for (const char* object : {"dzgroup", "dzalias", "dzset"}) {
    EXPECT_TRUE(Has(decisions, std::string("Success add 203.0.113.7 in IPSet ") + object)) << decisions;
  }

  RunResult del = RunBinary({"del", "203.0.113.7"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(forti_.Objects().count("BrimtaPCAP:3405803783"), 0u);
  EXPECT_TRUE(PfAddresses().empty());
  EXPECT_FALSE(pmx_.HasEntry("dzset", "203.0.113.7"));
  EXPECT_FALSE(Has(AllLogs(), kFortiKey) || Has(AllLogs(), kPfToken) || Has(AllLogs(), kPmxPassword));
}

// The IPv6 switch on: each firewall command takes an IPv6 address, the FortiGate group for
// them named with its own option.
TEST_F(FirewallCommandsTest, IPv6AddressesThroughTheFirewallCommands) {
  EnableFortigate();
  EnablePfSense();
  EnableProxmox();
  root_.setSetting("DizidoDUrozavaIPv6", "1");
  forti_.AddGroup6("dzgroup6");
  // The option stores the group's name, so the result is read back from the settings.
  RunResult group = RunBinary({"-fortigate-ipset6", "dzgroup6"});
  EXPECT_EQ(group.status, 0) << group.err;
  EXPECT_EQ(root_.setting("DizidoDUrozavaFortigateIPset6"), "dzgroup6");

  // Typed in capitals, stored in lower case: the object name and the delete below use the one
  // written form 2001:db8::5, so an address matches however it was typed. The Proxmox add further
  // down checks the same.
  RunResult add = RunBinary({"-fortigate-add", "2001:DB8::5"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(forti_.GroupMembers6("dzgroup6"), std::vector<std::string>{"BrimtaPCAP:2001:db8::5"});
  RunResult list = RunBinary({"-fortigate-list"});
  EXPECT_TRUE(list.out.starts_with("2001:db8::5/128\tBrimtaPCAP:2001:db8::5\tAdded:")) << list.out;
  RunResult status = RunBinary({"-fortigate-status"});
  EXPECT_TRUE(Has(status.out, "\tFortigate Group6.: dzgroup6\n")) << status.out;
  EXPECT_TRUE(Has(status.out, "\tFortigate Records6: 1\n")) << status.out;
  RunResult del = RunBinary({"-fortigate-del", "2001:db8::5"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(forti_.Objects6().count("BrimtaPCAP:2001:db8::5"), 0u);

  // pfSense and Proxmox take IPv6 into the same alias and set as IPv4; FortiGate alone needs a
  // second group.
  RunResult pfAdd = RunBinary({"-pfsense-add", "2001:db8::7"});
  EXPECT_EQ(pfAdd.status, 0) << pfAdd.err;
  EXPECT_EQ(PfAddresses(), std::vector<std::string>{"2001:db8::7"});
  RunResult pfDel = RunBinary({"-pfsense-del", "2001:db8::7"});
  EXPECT_EQ(pfDel.status, 0) << pfDel.err;
  EXPECT_TRUE(PfAddresses().empty());

  RunResult pmxAdd = RunBinary({"-proxmox-add", "2001:DB8::9"});
  EXPECT_EQ(pmxAdd.status, 0) << pmxAdd.err;
  EXPECT_TRUE(pmx_.HasEntry("dzset", "2001:db8::9"));
  RunResult pmxList = RunBinary({"-proxmox-list"});
  EXPECT_TRUE(Has(pmxList.err, "2001:db8::9 Added:")) << pmxList.err;
  RunResult pmxDel = RunBinary({"-proxmox-del", "2001:db8::9"});
  EXPECT_EQ(pmxDel.status, 0) << pmxDel.err;
  EXPECT_FALSE(pmx_.HasEntry("dzset", "2001:db8::9"));
}

}  // namespace
}  // namespace dz::testing
