#include "cli/option_values.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace dz::cli {
namespace {

std::optional<std::string> Refused(std::vector<std::string> args) {
  ParsedOptions p = ParseOptions("/usr/sbin/dz", args);
  EXPECT_EQ(p.outcome, flags::Outcome::Parsed) << p.text;
  return RefusedValue(p.options);
}

// A range row naming an option that does not exist, or pointing at another option's
// member, would check the wrong value.
TEST(OptionValues, EveryRangeNamesItsOwnOption) {
  for (const IntegerRange& r : IntegerRanges()) {
    bool found = false;
    for (const OptionSpec& spec : OptionTable()) {
      if (spec.name != r.name) continue;
      found = true;
      const auto* member = std::get_if<int64_t Options::*>(&spec.member);
      ASSERT_NE(member, nullptr) << r.name;
      EXPECT_EQ(*member, r.member) << r.name;
    }
    EXPECT_TRUE(found) << r.name;
  }
}

TEST(OptionValues, BoundsOfTheLimitsTheDaemonSets) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {{"-ipset-timeout", "35791"}, std::nullopt},
      {{"-ipset-timeout", "35792"},
       "-ipset-timeout 35792 refused: accepted values are 1 to 35791 (minutes, the longest time-out the "
       "kernel "
       "keeps for an ipset)"},
      {{"-http-port", "0"}, std::nullopt},
      {{"-http-port", "65535"}, std::nullopt},
      {{"-http-port", "65536"},
       "-http-port 65536 refused: accepted values are 1 to 65535 (a TCP port; 0 picks a "
       "free one)"},
      {{"-syslog-udp-port", "0"}, std::nullopt},
      {{"-syslog-udp-port", "-1"},
       "-syslog-udp-port -1 refused: accepted values are 1 to 65535 (a UDP port)"},
      {{"-dns-timeout", "3600"}, std::nullopt},
      {{"-dns-timeout", "3601"}, "-dns-timeout 3601 refused: accepted values are 1 to 3600 (seconds)"},
      {{"-limit", "-5"}, "-limit -5 refused: accepted values are 1 or more (entries; 0 is no limit)"},
      {{"-hot-cache", "-5"}, std::nullopt},  // raised to 50000 and read by nothing
      {{"-proxmox-schedule", "100"}, std::nullopt},
      {{"-ipset-object", "a"}, std::nullopt},  // one character is not taken as a name at all
      {{"-ipset-object", std::string(30, 'x')}, std::nullopt},
      {{"-ipset-object", std::string(31, 'x')},
       "-ipset-object " + std::string(31, 'x') +
           " refused: an IPSet name has 3 to 30 characters, letters, digits and - _ . : (not starting with "
           "-)"},
      {{"-ipset-object", "crowdsec-blacklists"}, std::nullopt},
      {{"-ipset-object", "x;y"},
       "-ipset-object x;y refused: an IPSet name has 3 to 30 characters, letters, "
       "digits and - _ . : (not starting with -)"},
      {{"-fortigate-timeout", "45"}, std::nullopt},
      {{"-fortigate-timeout", "0"},
       "-fortigate-timeout 0 refused: accepted values are 1 to 5256000 (minutes)"},
      {{"-fortigate-detects", "dst"}, std::nullopt},
      {{"-fortigate-dummy", "abc"}, std::nullopt},  // three characters are not stored
      {{"-geoip-except-ports", " 25,587 "}, std::nullopt},
      {{"-geoip-except-ports", "25,0"},
       "-geoip-except-ports 25,0 refused: ports 1 to 65535 separated by commas, without spaces between them"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refused(c.args), c.refused) << c.args[0] << " " << c.args[1];
}

TEST(OptionValues, CrowdSecAddressKeyFilesAndLists) {
  testing::PrivateRoot root;
  const std::string pem = root.at("/ca.pem");
  testing::WriteFile(pem, "pem\n");
  const std::string url =
      " refused: an http or https address with a host is needed (eg http://127.0.0.1:8080/)";
  const std::string key =
      "-crowdsec-key refused: a bouncer key is 1 to 1024 printable characters without spaces";
  const std::string list = " refused: names separated by commas, printable characters without spaces";
  const std::string machine = " refused: a machine id is 1 to 128 printable characters without spaces";
  // The password itself is never echoed.
  const std::string password =
      "-crowdsec-password refused: a machine password is 1 to 256 printable characters, without control "
      "characters or spaces at either end";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {{"-crowdsec-url", "http://127.0.0.1:8080/"}, std::nullopt},
      {{"-crowdsec-url", "HTTPS://lapi.example:8443"}, std::nullopt},
      {{"-crowdsec-url", "https://[::1]:8443/"}, std::nullopt},
      {{"-crowdsec-url", "ftp://lapi.example/"}, "-crowdsec-url ftp://lapi.example/" + url},
      {{"-crowdsec-url", "127.0.0.1:8080"}, "-crowdsec-url 127.0.0.1:8080" + url},
      {{"-crowdsec-url", "http:///v1"}, "-crowdsec-url http:///v1" + url},
      {{"-crowdsec-url", "http://"}, "-crowdsec-url http://" + url},
      {{"-crowdsec-url", "http://lapi:99999/"}, "-crowdsec-url http://lapi:99999/" + url},
      {{"-crowdsec-url", "http://la pi/"}, "-crowdsec-url http://la pi/" + url},
      {{"-crowdsec-url", "http://bouncer:pw@lapi/"},
       "-crowdsec-url http://bouncer:pw@lapi/ refused: no user or password in the address: the bouncer key "
       "has -crowdsec-key"},
      {{"-crowdsec-url", "http://lapi/?startup=true"},
       "-crowdsec-url http://lapi/?startup=true refused: the base address of the local API has no query or "
       "fragment"},
      {{"-crowdsec-key", "Abc0+/=_-~"}, std::nullopt},
      {{"-crowdsec-key", std::string(1024, 'k')}, std::nullopt},
      {{"-crowdsec-key", std::string(1025, 'k')}, key},
      {{"-crowdsec-key", "two words"}, key},
      {{"-crowdsec-key", "key\r\nX-Injected: 1"}, key},
      {{"-crowdsec-key", "cl\xc3\xa9"}, key},
      {{"-crowdsec-poll", "1"}, std::nullopt},
      {{"-crowdsec-poll", "3600"}, std::nullopt},
      {{"-crowdsec-poll", "0"}, std::nullopt},  // not given, as for every integer option
      {{"-crowdsec-poll", "-1"},
       "-crowdsec-poll -1 refused: accepted values are 1 to 3600 (seconds between two questions to the local "
       "API)"},
      {{"-crowdsec-poll", "3601"},
       "-crowdsec-poll 3601 refused: accepted values are 1 to 3600 (seconds between two questions to the "
       "local API)"},
      {{"-crowdsec-ca", pem}, std::nullopt},
      {{"-crowdsec-cert", "ca.pem"}, "-crowdsec-cert ca.pem refused: an absolute path is needed"},
      {{"-crowdsec-cert-key", root.at("/missing.pem")},
       "-crowdsec-cert-key " + root.at("/missing.pem") +
           " refused: cannot read it: No such file or directory"},
      {{"-crowdsec-ca", root.path()}, "-crowdsec-ca " + root.path() + " refused: not a regular file"},
      {{"-crowdsec-origins", "cscli, crowdsec ,"}, std::nullopt},
      {{"-crowdsec-origins", " , "}, "-crowdsec-origins  , " + list},
      {{"-crowdsec-scenarios-containing", "crowdsecurity/ssh-bf,http"}, std::nullopt},
      {{"-crowdsec-scenarios-containing", "ssh bf"}, "-crowdsec-scenarios-containing ssh bf" + list},
      {{"-crowdsec-scenarios-not-containing", "a,\tb"}, std::nullopt},  // trimmed items
      {{"-crowdsec-scenarios-not-containing", "a\x01"}, "-crowdsec-scenarios-not-containing a\x01" + list},
      {{"-crowdsec-machine", "dz-host_01.example"}, std::nullopt},
      {{"-crowdsec-machine", std::string(128, 'm')}, std::nullopt},
      {{"-crowdsec-machine", std::string(129, 'm')}, "-crowdsec-machine " + std::string(129, 'm') + machine},
      {{"-crowdsec-machine", "dz host"}, "-crowdsec-machine dz host" + machine},
      {{"-crowdsec-machine", "dz\thost"}, "-crowdsec-machine dz\thost" + machine},
      {{"-crowdsec-password", "Pw with inner spaces ~!@#$%^&*()"}, std::nullopt},
      {{"-crowdsec-password", std::string(256, 'p')}, std::nullopt},
      {{"-crowdsec-password", std::string(257, 'p')}, password},
      {{"-crowdsec-password", "pw\nX-Injected: 1"}, password},
      {{"-crowdsec-password", "pw\x7f"}, password},
      {{"-crowdsec-password", " pw"}, password},  // the settings file would lose the space
      {{"-crowdsec-password", "pw "}, password},
      {{"-crowdsec-password", "pw\xc3\xa9"}, password},
  };
  for (const Case& c : cases) EXPECT_EQ(Refused(c.args), c.refused) << c.args[0] << " " << c.args[1];
}

TEST(OptionValues, XdpModeIsOneTheLoaderKnows) {
  const std::string refused = " refused: accepted values are auto, native and generic";
  struct Case {
    std::string mode;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"auto", std::nullopt},
      {"native", std::nullopt},
      {"generic", std::nullopt},
      {"", std::nullopt},  // not given
      {"Native", "-xdp-mode Native" + refused},
      {"drv", "-xdp-mode drv" + refused},
      {"skb", "-xdp-mode skb" + refused},
      {"auto ", "-xdp-mode auto " + refused},
      {"offload", "-xdp-mode offload" + refused},
  };
  for (const Case& c : cases) EXPECT_EQ(Refused({"-xdp-mode", c.mode}), c.refused) << c.mode;
}

// "-crowdsec-password -" takes the first line of the input and nothing after it; what it
// read is judged as a password given in the arguments would be.
TEST(OptionValues, CrowdSecPasswordFromTheFirstLineOfInput) {
  const std::string tooLong =
      "-crowdsec-password refused: a machine password is 1 to 256 printable characters, without control "
      "characters or spaces at either end";
  const std::string nothing = "-crowdsec-password - refused: no password on the first line of standard input";
  struct Case {
    std::string input;
    std::optional<std::string> password;  // nullopt: refused
    std::string refusal;
    std::string left;  // what is still to be read afterwards
  };
  const Case cases[] = {
      {"s3cret pw\nnext line\n", "s3cret pw", "", "next line\n"},
      {"s3cret\r\n", "s3cret", "", ""},
      {"s3cret", "s3cret", "", ""},  // no line end before the end of the input
      {"", std::nullopt, nothing, ""},
      {"\nsecond\n", std::nullopt, nothing, "second\n"},
      {"\r\n", std::nullopt, nothing, ""},
      {std::string(5000, 'p') + "\n", std::nullopt, tooLong, std::string(904, 'p') + "\n"},
      {"tab\there\n", std::nullopt, tooLong, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    ParsedOptions p = ParseOptions("/usr/sbin/dz",
                                   std::vector<std::string>{"-crowdsec-password", "-", "-crowdsec-push-on"});
    ASSERT_EQ(p.outcome, flags::Outcome::Parsed) << p.text;
    std::optional<std::string> refused = ReadInputValues(p.options, fds[0]);
    if (!refused) refused = RefusedValue(p.options);
    if (c.password) {
      EXPECT_EQ(refused, std::nullopt);
      EXPECT_EQ(p.options.crowdsecPassword, *c.password);
    } else {
      EXPECT_EQ(refused, c.refusal);
    }
    std::string left(8192, '\0');
    const ssize_t n = ::read(fds[0], left.data(), left.size());
    ::close(fds[0]);
    EXPECT_EQ(left.substr(0, n > 0 ? static_cast<size_t>(n) : 0), c.left);
  }
}

// Any other password, or none, leaves the input alone; an input that cannot be read is
// said so.
TEST(OptionValues, CrowdSecPasswordInputReadOnlyWhenAsked) {
  for (const char* given : {"", "pw-in-args", "-x"}) {
    ParsedOptions p = ParseOptions("/usr/sbin/dz", std::vector<std::string>{"-crowdsec-password", given});
    ASSERT_EQ(p.outcome, flags::Outcome::Parsed) << p.text;
    EXPECT_EQ(ReadInputValues(p.options, -1), std::nullopt) << given;
    EXPECT_EQ(p.options.crowdsecPassword, given);
  }
  ParsedOptions p = ParseOptions("/usr/sbin/dz", std::vector<std::string>{"-crowdsec-password", "-"});
  EXPECT_EQ(ReadInputValues(p.options, -1),
            "-crowdsec-password - refused: cannot read standard input: Bad file descriptor");
}

// A FIFO opens (without waiting for a writer) and is still no certificate file.
TEST(OptionValues, CrowdSecFileOpenedNotMerelyPresent) {
  testing::PrivateRoot root;
  const std::string fifo = root.at("/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Refused({"-crowdsec-ca", fifo}), "-crowdsec-ca " + fifo + " refused: not a regular file");
}

TEST(OptionValues, WhitelistNetworksTheWalkFinds) {
  const std::string v4 =
      " refused: the check looks IPv4 networks up only by the prefix lengths /8, /16 to /24 and /32";
  const std::string v6 =
      " refused: the check looks IPv6 networks up only by the prefix lengths /32, /48, /56, "
      "/64 and /128";
  struct Case {
    std::string value;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"100.64.1.128/25", "Whitelist network 100.64.1.128/25" + v4},
      {"100.64.0.0/10", "Whitelist network 100.64.0.0/10" + v4},
      {"0.0.0.0/0", "Whitelist network 0.0.0.0/0" + v4},
      {"10.1.2.5/24",
       "Whitelist network 10.1.2.5/24 refused: the check finds it only written as 10.1.2.0/24"},
      {"10.1.0.0/8", std::nullopt},  // the walk's own /8 key keeps the second part
      {"10.1.0.0/16", std::nullopt},
      {"10.1.2.0/20", std::nullopt},
      {"10.1.2.3/32", std::nullopt},
      {"10.1.2.3", std::nullopt},
      {"2001:db8::/60", "Whitelist network 2001:db8::/60" + v6},
      {"2001:db8::/48", std::nullopt},
      {"2001:db8::5", std::nullopt},
      {"not an address", std::nullopt},  // the store refuses it with its own message
  };
  for (const Case& c : cases) EXPECT_EQ(UnfindableWhitelist(c.value), c.refused) << c.value;
}

TEST(OptionValues, WhitelistFileIsJudgedLineByLine) {
  testing::PrivateRoot root;
  const std::string path = root.at("/white.txt");
  testing::WriteFile(path, "# office\n10.1.2.0/24\n  100.64.1.128/25  \n");
  EXPECT_EQ(UnfindableWhitelist(path),
            "Whitelist network 100.64.1.128/25 refused: the check looks IPv4 networks "
            "up only by the prefix lengths /8, /16 to /24 and /32 (line 3 of " +
                path + "): nothing imported");
  testing::WriteFile(path, "10.1.2.0/24\n10.9.0.0/16\n");
  EXPECT_EQ(UnfindableWhitelist(path), std::nullopt);
}

}  // namespace
}  // namespace dz::cli
