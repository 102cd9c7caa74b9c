#include "cli/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/usage.h"
#include "testutil.h"

namespace dz::cli {
namespace {

ParsedOptions Parse(std::vector<std::string> args) { return ParseOptions("/usr/sbin/dz", args); }

TEST(OptionTable, NamesAreUniqueAndDefaultsComeFromOptions) {
  std::set<std::string_view> names;
  for (const OptionSpec& spec : OptionTable()) EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
  EXPECT_EQ(names.size(), 146u);
  const Options defaults;
  EXPECT_EQ(defaults.hotCache, 50000);
  EXPECT_EQ(defaults.syslogUdpPort, 5514);
  EXPECT_EQ(OptionTable().front().name, "help");
  EXPECT_EQ(OptionTable().back().name, "pfsense-clean");
}

TEST(OptionParse, FillsMembersOfEveryKind) {
  // Mixes one and two dashes with both ways of giving a value. Hexadecimal 0x10 becomes 16, "-5"
  // is taken as the value of -limit although it starts with a dash, and "add" ends the options.
  ParsedOptions p = Parse({"-pfsense-enable", "--hot-cache=0x10", "-fortigate-timeout", "30", "-proxmox-user",
                           "root@pam", "-geoip-allow=FR", "-limit", "-5", "add"});
  ASSERT_EQ(p.outcome, flags::Outcome::Parsed) << p.text;
  EXPECT_TRUE(p.options.pfsenseEnable);
  EXPECT_EQ(p.options.hotCache, 16);
  // This option is text, so the 30 is kept as a string and not converted.
  EXPECT_EQ(p.options.fortigateTimeout, "30");
  EXPECT_EQ(p.options.proxmoxUser, "root@pam");
  EXPECT_EQ(p.options.geoipAllow, "FR");
  EXPECT_EQ(p.options.limit, -5);
  // Not on the command line, so the default from Options must survive the parse.
  EXPECT_EQ(p.options.syslogUdpPort, 5514);
  EXPECT_FALSE(p.options.help);
  EXPECT_EQ(p.options.rest, std::vector<std::string>{"add"});
  EXPECT_TRUE(p.text.empty());
}

TEST(OptionParse, HelpIsAnOrdinarySwitch) {
  // help is in the table, so this parses normally; -h is not, and gives the Help outcome instead.
  ParsedOptions p = Parse({"-help"});
  ASSERT_EQ(p.outcome, flags::Outcome::Parsed);
  EXPECT_TRUE(p.options.help);
}

TEST(OptionParse, ErrorPrintsMessageThenUsageAndEndsWithStatusTwo) {
  ParsedOptions p = Parse({"-debug", "-hot-cache", "abc"});
  ASSERT_EQ(p.outcome, flags::Outcome::Failed);
  std::ostringstream err;
  EXPECT_EQ(FinishParse(p, err), 2);
  EXPECT_EQ(err.str(),
            "invalid value \"abc\" for flag -hot-cache: parse error\n"
            "Usage of /usr/sbin/dz:\n" +
                OptionListing());
}

TEST(OptionParse, LaterDashHPrintsOnlyTheListingWithStatusZero) {
  // The -h is recognised after another option too. The usage then stands without an error message
  // in front of it.
  ParsedOptions p = Parse({"-debug", "-h"});
  ASSERT_EQ(p.outcome, flags::Outcome::Help);
  std::ostringstream err;
  EXPECT_EQ(FinishParse(p, err), 0);
  EXPECT_EQ(err.str(), "Usage of /usr/sbin/dz:\n" + OptionListing());
}

TEST(OptionParse, ParsedOutcomeLetsTheRunGoOn) {
  std::ostringstream err;
  EXPECT_EQ(FinishParse(Parse({"-status"}), err), std::nullopt);
  EXPECT_EQ(err.str(), "");
}

TEST(OptionListing, IsSortedAndShowsOnlyTheTwoDefaults) {
  const std::string listing = OptionListing();
  std::vector<std::string> names;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  -", 0) != 0) {
      EXPECT_EQ(line.rfind("    \t", 0), 0u) << line;
      continue;
    }
    names.push_back(line.substr(3, line.find(' ', 3) - 3));
  }
  EXPECT_EQ(names.size(), 146u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(
      listing.find("  -hot-cache int\n    \tSet the size of records of the Hot cache (minimal of 50 000)"
                   " (default 50000)\n"),
      std::string::npos);
  EXPECT_NE(listing.find("  -syslog-udp-port int\n    \tSyslog port default 5514 (default 5514)\n"),
            std::string::npos);
  EXPECT_NE(listing.find("  -fortigate-timeout string\n"), std::string::npos);
  EXPECT_NE(listing.find("  -help\n    \tShow help\n"), std::string::npos);
  EXPECT_NE(listing.find("(eg https://192.168.1.1)"), std::string::npos);
  size_t defaults = 0;
  for (size_t at = listing.find("(default "); at != std::string::npos;
       at = listing.find("(default ", at + 1)) {
    ++defaults;
  }
  EXPECT_EQ(defaults, 2u);
}

TEST(CustomUsage, WritesTheBannerListingAndExamples) {
  // The banner names the data directory, so the root must be in place before customUsage runs and
  // still exist when the expected text is built.
  dz::testing::PrivateRoot root;
  std::ostringstream err;
  customUsage("./dizidodurozava", err);
  const std::string text = err.str();
  const std::string head =
      "Brimta PCAP Sniffer reputation checker version 1.0.42\n"
      "This tool is a part of Brimta Appliance ( /usr/share/doc/dizidodurozava/README.md )\n"
      "It can be used in standalone mode or with Brimta Core and it's Web console\n"
      "Data is stored in " +
      root.at("/home/brimta/sniffer/sources") +
      " directory\n"
      "For more information, refer to Brimta wiki on\n"
      "/usr/share/doc/dizidodurozava/README.md#command-line\n\n"
      "Usage: ./dizidodurozava [flags]\n"
      "Flags:\n" +
      OptionListing();
  // Head and tail are compared separately, so a failure shows which half of the text differs.
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(head.size()),
            "\nAdditional Information:\n"
            "\nNote that this process can use an HTTP proxy as standalone mode.\n"
            "HTTP Proxy is only supported with the Brimta core systems\n"
            "  Some more details about the usage of this program.\n\n\n"
            "\n\nTo add flat file source retrieved by HTTP:\n"
            "./dizidodurozava -add-source https://www.spamhaus.org/drop/drop.txt\n"
            "  The process will download the source periodically an refresh content.\n\n"
            "\n\nTo add an RBL service that matches 127.0.0.2 as denid address:\n"
            "./dizidodurozava -add-source rbl://zen.spamhaus.org/127.0.0.2"
            "\n\nCheck an IP address:\n"
            "./dizidodurozava -test-ip 5.42.199.0\n"
            "./dizidodurozava -trace -test-ip 5.42.199.0\n");
}

TEST(CharCount, CountsCharactersNotBytes) {
  EXPECT_EQ(CharCount(""), 0u);
  EXPECT_EQ(CharCount("abc"), 3u);
  // Each accented letter takes two bytes, so these five bytes are three characters.
  EXPECT_EQ(CharCount("\xc3\xa9t\xc3\xa9"), 3u);
}

}  // namespace
}  // namespace dz::cli
