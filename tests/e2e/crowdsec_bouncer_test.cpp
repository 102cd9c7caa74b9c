// The real CrowdSec local API and custom bouncer running the executable's add/del, all
// inside a network namespace of the test's own with the real kernel ipset. The Debian
// packages are unpacked (not installed) by scripts/install-deps.sh into build-cache/.
#include <signal.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "fakes/netns.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTemplates = fs::path(DZ_TESTDATA "/../e2e/crowdsec").lexically_normal();
const std::string kPackages = fs::path(DZ_TESTDATA "/../../build-cache/crowdsec").lexically_normal();

std::string Program(const std::string& name) { return kPackages + "/usr/bin/" + name; }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A template of tests/e2e/crowdsec with its @NAME@ fields filled in, written to target.
void Instantiate(const std::string& name, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = ReadFile(kTemplates + "/" + name);
  for (const auto& [field, value] : fields) {
    for (size_t at; (at = text.find(field)) != std::string::npos;) text.replace(at, field.size(), value);
  }
  WriteFile(target, text);
}

// The set holds the address, or an entry (a network) covering it.
bool SetMatches(const std::string& set, const std::string& address) {
  return Shell("ipset test " + set + " " + address + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// Stops a child politely so it cleans up; one that does not is killed by Wait.
void Stop(ChildProcess& child) {
  ::kill(child.pid(), SIGTERM);
  child.Wait(10s);
}

struct DecisionCase {
  const char* name;
  const char* scopeFlag;  // how cscli is told the value
  const char* value;
  const char* set;     // where the executable must put it
  const char* family;  // of that set, as "ipset save" writes it
  const char* probe;   // an address the entry covers
};

// Failure messages name the case, not its bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class CrowdsecBouncerTest : public ::testing::TestWithParam<DecisionCase> {
 protected:
  void SetUp() override {
    if (!fs::exists(Program("crowdsec")) || !fs::exists(Program("crowdsec-custom-bouncer"))) {
      GTEST_SKIP() << "the crowdsec and crowdsec-custom-bouncer packages are not in " << kPackages
                   << " (scripts/install-deps.sh could not fetch them)";
    }
    ASSERT_TRUE(sources::CreateDB().ok());
    fs::create_directories(root.at("/var/log"));
    root.setSetting("DizidoDUrozavaIpSetEnabled", "1");
    root.setSetting("DizidoDUrozavaIpSetObject", "dzcs");
    root.setSetting("DizidoDUrozavaIpSetTimeout", "45");
    root.setSetting("DizidoDUrozavaIPv6", "1");
    for (const char* sub : {"etc/patterns", "data", "hub", "log", "run", "plugins"}) {
      fs::create_directories(dir + "/" + sub);
    }
    const std::vector<std::pair<std::string, std::string>> fields{{"@DIR@", dir}};
    Instantiate("config.yaml", config, fields);
    Instantiate("acquis.yaml", dir + "/etc/acquis.yaml", fields);
    Instantiate("profiles.yaml", dir + "/etc/profiles.yaml", fields);
    Instantiate("simulation.yaml", dir + "/etc/simulation.yaml", fields);
    Instantiate("index.json", dir + "/hub/.index.json", fields);
    WriteFile(dir + "/log/empty.log", "");
  }

  // cscli against the test's own configuration, run to its end.
  RunResult Cscli(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Program("cscli"), "-c", config};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(dir + "/cscli", argv);
  }

  std::string Logs() const {
    return "\n--- crowdsec.log\n" + ReadFile(dir + "/log/crowdsec.log") +
           "\n--- crowdsec-custom-bouncer.log\n" + ReadFile(dir + "/log/crowdsec-custom-bouncer.log") +
           "\n--- our decision log\n" + ReadFile(root.at("/var/log/crowdsec-custom-bouncer.log"));
  }

  PrivateRoot root;  // removed with everything below it, on failure too
  const std::string dir = root.at("/crowdsec");
  const std::string config = dir + "/etc/config.yaml";
};

TEST_P(CrowdsecBouncerTest, DecisionReachesThenLeavesTheKernelSet) {
  const DecisionCase& c = GetParam();
  ASSERT_EQ(
      InFreshNetns([&] {
        ASSERT_EQ(Shell("ip link set lo up 2>&1"), "");
        // Both are written straight into the agent's database, before it starts.
        RunResult machine =
            Cscli({"machines", "add", "--auto", "--force", "-f", dir + "/etc/local_api_credentials.yaml"});
        ASSERT_EQ(machine.status, 0) << machine.err;
        RunResult bouncer = Cscli({"bouncers", "add", "dizidodurozava", "-o", "raw"});
        ASSERT_EQ(bouncer.status, 0) << bouncer.err;
        const std::string key = Trimmed(bouncer.out);
        ASSERT_FALSE(key.empty());

        ChildProcess agent(dir + "/agent", {Program("crowdsec"), "-c", config, "-no-capi"});
        ASSERT_TRUE(WaitUntil([&] {
          return ReadFile(dir + "/log/crowdsec.log").find("Starting processing data") != std::string::npos ||
                 !agent.Alive();
        }));
        ASSERT_TRUE(agent.Alive()) << Logs();

        Instantiate("custom-bouncer.yaml", dir + "/custom-bouncer.yaml",
                    {{"@DIR@", dir}, {"@BIN@", BinaryPath()}, {"@KEY@", key}});
        ChildProcess custom(dir + "/bouncer",
                            {Program("crowdsec-custom-bouncer"), "-c", dir + "/custom-bouncer.yaml"});

        RunResult add = Cscli({"decisions", "add", c.scopeFlag, c.value, "--duration", "1h"});
        ASSERT_EQ(add.status, 0) << add.err;
        EXPECT_TRUE(WaitUntil([&] { return SetMatches(c.set, c.probe); }, 30s))
            << c.value << " never reached " << c.set << ":\n"
            << Shell("ipset list 2>&1") << Logs();
        EXPECT_NE(SavedSet(c.set).find(std::string("family ") + c.family + " "), std::string::npos)
            << SavedSet(c.set);

        RunResult del = Cscli({"decisions", "delete", c.scopeFlag, c.value});
        ASSERT_EQ(del.status, 0) << del.err;
        EXPECT_TRUE(WaitUntil([&] { return !SetMatches(c.set, c.probe); }, 30s))
            << c.value << " never left " << c.set << ":\n"
            << Shell("ipset list 2>&1") << Logs();
        EXPECT_TRUE(custom.Alive()) << Logs();
        Stop(custom);
        Stop(agent);
      }),
      "");
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, CrowdsecBouncerTest,
    ::testing::Values(DecisionCase{"Ipv4Address", "--ip", "203.0.113.7", "dzcs", "inet", "203.0.113.7"},
                      DecisionCase{"Ipv6Address", "--ip", "2001:db8::7", "dzcs6", "inet6", "2001:db8::7"},
                      DecisionCase{"Ipv6Range", "--range", "2001:db8:7::/64", "dzcs6", "inet6",
                                   "2001:db8:7::1234"}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dz::testing
