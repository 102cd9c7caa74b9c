// The command line as a whole, black-box: one table of runs of the built executable, each
// under a fresh private root with its own settings and files, checked for what it prints,
// its exit status and the settings it leaves behind. Runs that reach the daemon start
// have no capture interface configured, so they stop there with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "fakes/fortigate_server.h"
#include "fakes/pfsense_server.h"
#include "fakes/proxmox_server.h"
#include "fakes/test_ca.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kFortiKey[] = "fortikey-0123456789abcdef";
constexpr char kPfId[] = "client61";
constexpr char kPfToken[] = "pftoken-0123456789abcdef";
constexpr char kPmxPassword[] = "pmx-secret-passw0rd";
constexpr char kCrowdSecKey[] = "crowdsec-bouncer-key-0123456789";
constexpr char kCrowdSecPassword[] = "crowdsec machine passw0rd-9876";

// What a stream must hold: the whole text, or fragments that must each appear (for texts
// holding times, or too long to spell out).
struct Text {
  // Unset means that only the fragments count. A set but empty string is a real demand: the stream
  // must be silent.
  std::optional<std::string> exact;
  // Each is searched from the start of the stream on its own, so their order isn't checked and
  // they may overlap. Text that must be adjacent belongs in one fragment, as with kBannerEnd and
  // the panic header joined in one string.
  std::vector<std::string> fragments;
};
// Leaves the fragments empty, so Expect makes one comparison of the whole stream.
Text Exactly(std::string text) { return {std::move(text), {}}; }
// Leaves exact unset, which keeps Expect from comparing whole texts; whatever stands around the
// fragments goes unchecked.
Text Containing(std::vector<std::string> fragments) { return {std::nullopt, std::move(fragments)}; }
// Demands silence on the stream; leaving a stream unchecked would take Containing with an empty
// list instead.
const Text kEmpty = Exactly("");

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decides whether Prepare builds the database. Fresh is what brings out the messages about missing
// tables, and it lets dbAfter show that the run itself made them.
enum class Root {
  Installed,  // local database created and /var/log present, as on an installed host
  Fresh,      // nothing but etc/resolv.conf
};

// One row of the table. Rows are written as positional initialisers, so the member order is part
// of the table: a new member belongs at the end with a default, or the values of existing rows
// shift. A row may stop early at a defaulted member, but to reach a late one, such as dbAfter, it
// spells out the ones before it.
struct Case {
  // Used as the trace text, so a failure in the loop names its row.
  std::string name;
  // The command-line order often runs against the program's own order: -pfsense-disable followed
  // by -pfsense-enable still stores 0, and -status with -version prints just the version. Parsing
  // stops at the first non-option, so in -buffer-ttl=0x10 extra -http-on the last word is ignored,
  // and the hexadecimal value is stored as 16.
  std::vector<std::string> args;
  // Values may hold placeholders such as {forti}; keys may not. A value can lie outside what the
  // program accepts: a stored packet timeout of 1 is reported as 2s while the store keeps 1, so
  // the limit is applied on reading.
  Pairs settings;  // settings files written before the run
  // Absolute paths, placed below the private root, with placeholders allowed in the content. A
  // file one level deeper turns its parent into a directory: /tmp/dizidodurozava.panic/trace makes
  // the panic report unreadable that way.
  Pairs files;     // other files under the root
  // 0 when a report, a help text or a settings change ends the run, 1 when it reaches the daemon
  // start without an interface or the sources can't be listed, 2 for a command line that doesn't
  // parse.
  int status;
  // Reports go here, and so do the Panic lines about the sources and the interface.
  Text out;
  // Takes the help and usage texts and confirmations such as the new log size. The FortiGate, log
  // and GeoIP status options also leave one empty line here, which is why their rows expect a
  // single newline.
  Text err;
  // A key expected to be missing is how a row shows that a later group never ran. The syslog port
  // serves as such a marker: group S stores 5514 even when not asked, so finding it means the run
  // got that far, and its absence after a help listing means it didn't. A stored 6000 is likewise
  // overwritten with 5514 when the option isn't given.
  Pairs after = {};  // settings files afterwards; "<missing>" for none
  // Written out in a row only when Fresh is wanted or a later member follows.
  Root root = Root::Installed;
  // Go with an installed root, where CreateDB has made the tables. They are added in row order, so
  // the RBL address given first gets id 1 and the https one id 2, although the expected listing
  // has the HTTP source on top.
  std::vector<std::string> sources = {};  // sources added to the local database first
  // Looked at after the run and from the test process, so with Root::Fresh it proves that the
  // command created the tables, even one as small as -v.
  bool dbAfter = false;                   // the local database must hold its tables afterwards
};

// The run stopped at the daemon start for want of a capture interface.
const Text kNoInterface = Exactly(
    "Panic: Please, set the network interface to use\n"
    "Unable to set configuration: Listen interface [] does not exists\n");

// Settings that stay secret: mode 0600 whenever the command line wrote them.
bool IsSecret(const std::string& key) {
  for (const char* secret :
       {"DizidoDUrozavaProxMoxPass", "DizidoDUrozavaFortigateUser", "DizidoDUrozavaPfSenseAPIKEY", "GeoIPKey",
        "DizidoDUrozavaHTTPApi", "DizidoDUrozavaCrowdSecKey", "DizidoDUrozavaCrowdSecPassword"}) {
    if (key == secret) return true;
  }
  return false;
}

// Replaces from left to right; the caller's text is untouched because it comes in by value. With
// from as {x} and to as bb, a{x}{x} becomes abb{x}, the search goes on at index 3 and the result
// is abbbb. An empty from would match at every position and never end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // Continuing behind the inserted text keeps a replacement that contains the search text from
  // being replaced again without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The buffer section with default settings, shown twice by the full report.
const std::string kBufferDefaults =
    "\nMemory Buffer\n"
    "\tMax records......: 1000000\n"
    "\tRecord TTL.......: 5 seconds\n"
    "\tRecord lifetime..: 15 minutes\n"
    "\tOnline help......: /usr/share/doc/dizidodurozava/README.md#memory-buffer\n";

// The full report under a root holding nothing: the local database is missing, so the
// sources listing fails (once in the run's settings load, once in the report's own load and
// once for the blocklist zones) and every section shows its defaults.
const std::string kListFailure = "Panic: Unable to list ressources no such table: datasources\n";
// Built at start-up from kListFailure and kBufferDefaults, which must stay above it: globals of
// one source file are initialised from top to bottom, and an earlier use would read a string not
// yet constructed. Whitelisted IPs show 7 with no table at all, the same number as on an installed
// root, while domains show 0.
const std::string kFreshStatus = kListFailure + kListFailure +
                                 "\n"
                                 "* * * * * * * * * * * * * * * * * *\n"
                                 "* * * *                     * * * *\n"
                                 "* * * * Brimta PCAP Sniffer * * * *\n"
                                 "* * * *                     * * * *\n"
                                 "* * * * * * * * * * * * * * * * * *\n"
                                 "\n"
                                 "DAEMON MODE\n"
                                 "\tService status...: STOPPED\n"
                                 "\tDaemon Mode......: INACTIVE\n"
                                 "\tPID File path....: {root}/var/run/dizidodurozava.pid\n"
                                 "\tUpdate schedule..: 0mn (*/30 * * * *)\n" +
                                 kBufferDefaults +
                                 "\nLOGGING\n"
                                 "\tLog file path....: {root}/var/log/dizidodurozava.log\n"
                                 "\tMax Log size.....: 100MB (Current 0MB)\n"
                                 "\tLog the flow.....: INACTIVE\n"
                                 "\n"
                                 "\nNETWORK\n"
                                 "\tPacket Capture...: ACTIVE\n"
                                 "\tListen Interface.:  (used to monitor Network interface)\n"
                                 "\tPackets Timeout..: 4s\n"
                                 "\tIPv6.............: INACTIVE\n" +
                                 kBufferDefaults +
                                 "\nLOGGING - SYSLOG SERVICE\n"
                                 "\tLogging to disk..: {root}/var/log/dizidodurozava.log\n"
                                 "\tLogging to syslog: INACTIVE\n"
                                 "\tSyslog server....: INACTIVE\n"
                                 "\n"
                                 "\n"
                                 "SOURCES DATABASES\n"
                                 "\tCybercrime IP....: INACTIVE\n"
                                 "\tNumber of sources: 0 source(s)\n"
                                 "\tWhitelisted IP(s): 7 record(s)\n"
                                 "\tWhitelisted domai: 0 record(s)\n" +
                                 kListFailure +
                                 "\nGeoIP SERVICE\n"
                                 "\tUse GeoIP Bases..: INACTIVE\n"
                                 "\n"
                                 "\n"
                                 "REMEDIATION MODE\n"
                                 "\tIPSet Mode.......: INACTIVE\n"
                                 "\tpfSense Mode.....: INACTIVE\n"
                                 "\tProxMox Mode.....: INACTIVE\n"
                                 "\tFortigate Mode...: INACTIVE\n"
                                 "\n"
                                 "DNS SETTINGS\n"
                                 "\tresolv.conf......: {root}/etc/resolv.conf\n"
                                 "\tDNS Timeout......: 5 seconds (Used for RBL queries)\n"
                                 "\tDNS Server.......: 127.53.0.254 (Use for RBL query)\n"
                                 "\n"
                                 "HTTP Rest API SERVICE\n"
                                 "\tHTTP engine......: INACTIVE\n"
                                 "\n"
                                 "\n";

// The banner's last line and the empty line after it.
const std::string kBannerEnd =
    "* * * * * * * * * * * * * * * * * *\n"
    "\n";

// Reports of the three firewalls, reachable on the fakes with the settings below.
const std::string kFortiReport =
    "\n"
    "\tFortigate Mode...: ACTIVE\n"
    "\tFortigate API....: https://{forti}/api/v2\n"
    "\tFortigate API KEY: *********************cdef\n"
    "\tFortigate Group..: dzgroup\n"
    "\tDummy IP Group...: 10.1.254.254\n"
    "\tFortigate Vdom...: root\n"
    "\tIP addresses TTL.: 30mn\n"
    "\tFortigate Version.: v7.2.5 Build 1517 Vdom root\n"
    "\tFortigate Records.: 2\n"
    "\n";
// {pf} already includes the scheme, as it comes from BaseUrl, while the FortiGate report writes
// the scheme before a bare host and port. The two stored addresses are those of dzalias in SetUp,
// and 30mn is the default, since kPf stores no TTL.
const std::string kPfReport =
    "\n"
    "\tpfSense Mode.....: ACTIVE\n"
    "\tpfSense Address..: {pf}/api/v1\n"
    "\tpfSense API KEY..: ********************cdef\n"
    "\tpfSense Client ID: client61\n"
    "\tIP addresses TTL.: 30mn\n"
    "\tpfSense Alias....: dzalias\n"
    "\tStored Addresses.: 2\n"
    "\n";
// The one record is the entry SetUp puts in dzset. 60mn comes from kPmx, whereas the 15-minute
// schedule is the default: the row for a fresh root finds 15 in the store after -status.
const std::string kPmxReport =
    "\n"
    "\tProxMox Mode.....: ACTIVE\n"
    "\tProxMox Address..: dzuser@{pmx}\n"
    "\tProxMox IPSet....: dzset\n"
    "\tProxMox Timeout..: 60mn\n"
    "\tProxMox Schedule.: 15mn (*/15 * * * *)\n"
    "\tProxMox Connect..: Success\n"
    "\tProxMox Records..: 1\n";

// Remediation is switched by DizidoDUrozavaFortigateAPI; DizidoDUrozavaFortigateEnable is the
// separate switch behind the Fortigate Analyze line of the syslog report. TTL and dummy address
// are left out, so kFortiReport shows their defaults, 30mn and 10.1.254.254.
const Pairs kForti = {{"DizidoDUrozavaFortigateAPI", "1"},
                      {"DizidoDUrozavaFortigateAddr", "{forti}"},
                      {"DizidoDUrozavaFortigateUser", kFortiKey},
                      {"DizidoDUrozavaFortigateIPset", "dzgroup"},
                      {"DizidoDUrozavaFortigateVdom", "root"}};
// The ID and token have to equal those the fake is built with in CliTable.
const Pairs kPf = {{"DizidoDUrozavaPfSenseEnable", "1"},
                   {"DizidoDUrozavaPfSenseAddr", "{pf}"},
                   {"DizidoDUrozavaPfSenseID", kPfId},
                   {"DizidoDUrozavaPfSenseAPIKEY", kPfToken},
                   {"DizidoDUrozavaPfSenseIPset", "dzalias"}};
// The user is stored without a realm although the fake knows it as dzuser@pam, so the reachable
// rows also cover the program's handling of a bare name.
const Pairs kPmx = {{"DizidoDUrozavaProxMoxEnabled", "1"},   {"DizidoDUrozavaProxMoxServer", "{pmx}"},
                    {"DizidoDUrozavaProxMoxuser", "dzuser"}, {"DizidoDUrozavaProxMoxPass", kPmxPassword},
                    {"DizidoDUrozavaProxMoxIpSet", "dzset"}, {"DizidoDUrozavaProxMoxTTL", "60"}};

// Appends the parts in order and keeps repeated keys. Prepare writes the pairs one after another,
// so the later value stays: kForti joined with a second DizidoDUrozavaFortigateIPset pair turns
// dzgroup into nogroup. An override therefore has to follow the list it changes.
Pairs Join(std::initializer_list<Pairs> parts) {
  Pairs all;
  for (const Pairs& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::string kListingHead =
    "Usage of {prog}:\n  -add-source string\n    \tAdd an http/https/rbl source\n";
const std::string kListingTail =
    "  -xdp-mode string\n"
    "    \tSet how the XDP program runs: auto, native (in the driver) or generic (auto when unset)\n";

std::vector<Case> Cases() {
  return {
      // --- version, help and option errors -------------------------------------------
      {"version positional on a fresh root creates the database",
       {"-v"},
       {},
       {},
       0,
       Exactly(kListFailure + "Version: 1.0.42\n"),
       Containing({"Error loading whitelisted domains no such table: whitedoms"}),
       {},
       Root::Fresh,
       {},
       true},
      {"version option on a fresh root creates the database",
       {"-version"},
       {},
       {},
       0,
       Exactly(kListFailure + "Version: 1.0.42\n"),
       Containing({"Error loading whitelisted domains no such table: whitedoms"}),
       {{"DizidoDUrozavaSyslogUDPPort", "<missing>"}},
       Root::Fresh,
       {},
       true},
      {"version wins over every later check",
       {"-status", "-geoip-on", "-version"},
       {},
       {},
       0,
       Exactly("Version: 1.0.42\n"),
       kEmpty,
       {{"DizidoDUrozavaGeoIPEnable", "<missing>"}}},
      {"usage text",
       {"--help"},
       {},
       {},
       0,
       kEmpty,
       Containing({"Brimta PCAP Sniffer reputation checker version 1.0.42\n"
                   "This tool is a part of Brimta Appliance ( ",
                   " )\nIt can be used in standalone mode or with Brimta Core and it's Web console\n"
                   "Data is stored in {root}/home/brimta/sniffer/sources directory\n"
                   "For more information, refer to Brimta wiki on\n",
                   "\n\nUsage: {prog} [flags]\nFlags:\n  -add-source string\n",
                   kListingTail + "\nAdditional Information:\n"
                                  "\nNote that this process can use an HTTP proxy as standalone mode.\n"
                                  "HTTP Proxy is only supported with the Brimta core systems\n"
                                  "  Some more details about the usage of this program.\n\n\n"
                                  "\n\nTo add flat file source retrieved by HTTP:\n{prog} -add-source ",
                   "\n  The process will download the source periodically an refresh content.\n\n"
                   "\n\nTo add an RBL service that matches 127.0.0.2 as denid address:\n"
                   "{prog} -add-source rbl://",
                   "/127.0.0.2\n\nCheck an IP address:\n{prog} -test-ip 5.42.199.0\n"
                   "{prog} -trace -test-ip 5.42.199.0\n"}),
       {},
       Root::Installed,
       {},
       true},
      {"later -h prints the listing only",
       {"-debug", "-h"},
       {},
       {},
       0,
       kEmpty,
       Containing({kListingHead, kListingTail,
                   "  -hot-cache int\n"
                   "    \tSet the size of records of the Hot cache (minimal of 50 000) (default 50000)\n",
                   "  -syslog-udp-port int\n    \tSyslog port default 5514 (default 5514)\n",
                   "  -geoip-deny string\n    \tSeparate all denied countries by their Iso Codes by a comma "
                   "( default none - use \"all\" to deny all countries)\n",
                   "  -debug\n    \tVerbose mode\n  -debug-headers\n"}),
       {{"DizidoDUrozavaSyslogUDPPort", "<missing>"}}},
      {"force word alone is no option",
       {"--force"},
       {},
       {},
       2,
       kEmpty,
       Containing({"Force mode...\nflag provided but not defined: -force\n" + kListingHead})},
      {"text option without its value",
       {"-http-on", "-interface"},
       {},
       {},
       2,
       kEmpty,
       Containing({"flag needs an argument: -interface\n" + kListingHead}),
       {{"DizidoDUrozavaEnableHTTP", "<missing>"}, {"DizidoDUrozavaSyslogUDPPort", "<missing>"}}},
      {"integer out of range",
       {"-buffer-ttl=99999999999999999999"},
       {},
       {},
       2,
       kEmpty,
       Containing({"invalid value \"99999999999999999999\" for flag -buffer-ttl: value out of range\n" +
                   kListingHead}),
       {{"DizidoDUrozavaMaxBufferTTL", "<missing>"}}},
      {"bad switch value",
       {"-http-on=yes"},
       {},
       {},
       2,
       kEmpty,
       Containing({"invalid boolean value \"yes\" for -http-on: parse error\n" + kListingHead})},
      {"bad flag syntax",
       {"---buffer-ttl", "3"},
       {},
       {},
       2,
       kEmpty,
       Containing({"bad flag syntax: ---buffer-ttl\n" + kListingHead})},
      {"parsing stops at the first non-option",
       {"-buffer-ttl=0x10", "extra", "-http-on"},
       {},
       {},
       0,
       Exactly("\nMemory Buffer\n"
               "\tMax records......: 1000000\n"
               "\tRecord TTL.......: 16 seconds\n"
               "\tRecord lifetime..: 15 minutes\n"
               "\tOnline help......: /usr/share/doc/dizidodurozava/README.md#memory-buffer\n"),
       kEmpty,
       {{"DizidoDUrozavaMaxBufferTTL", "16"}, {"DizidoDUrozavaEnableHTTP", "<missing>"}}},

      // --- the order of the checks ----------------------------------------------------
      {"group P ends the run before group H",
       {"-pfsense-enable", "-http-on"},
       {},
       {},
       0,
       Exactly("\n"
               "\tpfSense Mode.....: ACTIVE\n"
               "\tpfSense Address..: /api/v1\n"
               "\tpfSense API KEY..: \n"
               "\tpfSense Client ID: \n"
               "\tIP addresses TTL.: 30mn\n"
               "\tpfSense Alias....: \n"
               "\t * * * * * Error URL using bad/illegal format or missing URL * * * * *\n"
               "\n"),
       kEmpty,
       {{"DizidoDUrozavaPfSenseEnable", "1"}, {"DizidoDUrozavaEnableHTTP", "<missing>"}}},
      {"group P before group B, INACTIVE single line",
       {"-buffer-ttl", "3", "-pfsense-ttl", "9"},
       {},
       {},
       0,
       Exactly("\tpfSense Mode.....: INACTIVE\n"),
       kEmpty,
       {{"DizidoDUrozavaPfSenseTTL", "9"}, {"DizidoDUrozavaMaxBufferTTL", "<missing>"}}},
      {"group B before group H",
       {"-http-interface", "eth0", "-buffer-max-records", "10", "-buffer-record-ttl", "4"},
       {},
       {},
       0,
       Exactly("\nMemory Buffer\n"
               "\tMax records......: 10\n"
               "\tRecord TTL.......: 5 seconds\n"
               "\tRecord lifetime..: 4 minutes\n"
               "\tOnline help......: /usr/share/doc/dizidodurozava/README.md#memory-buffer\n"),
       kEmpty,
       {{"DizidoDUrozavaMaxBufferRecords", "10"},
        {"DizidoDUrozavaMaxBufferLife", "4"},
        {"DizidoDUrozavaHTTPInterface", "<missing>"}}},
      {"group H before group L",
       {"-flowlogging-on", "-http-off"},
       {},
       {},
       0,
       Exactly("\nHTTP Rest API SERVICE\n\tHTTP engine......: INACTIVE\n\n"),
       kEmpty,
       {{"DizidoDUrozavaEnableHTTP", "0"}, {"DizidoDUrozavaLogFlow", "<missing>"}}},
      {"group L before group S",
       {"-syslog-enable", "-max-logsize", "50", "-flowlogging-on", "-flowlogging-path", "/srv/flow.log"},
       {},
       {},
       0,
       Exactly("\nLOGGING\n"
               "\tLog file path....: {root}/var/log/dizidodurozava.log\n"
               "\tMax Log size.....: 50MB (Current 0MB)\n"
               "\tLog the flow.....: ACTIVE\n"
               "\tLog path.........: /srv/flow.log\n"
               "\n"),
       Exactly("Max Log Size set to 50 Mb\n"),
       {{"LogsRotateDefaultSizeRotation", "50"},
        {"DizidoDUrozavaLogFlow", "1"},
        {"DizidoDUrozavaLogFlowPath", "/srv/flow.log"},
        {"DizidoDUrozavaSyslogEnabled", "<missing>"}}},
      {"group S before group G, dst method",
       {"-geoip-on", "-syslog-enable", "-fortigate-method", "-fortigate-detects", "dst", "-syslog-udp-port",
        "6000"},
       {},
       {},
       0,
       Exactly("\nLOGGING - SYSLOG SERVICE\n"
               "\tLogging to disk..: {root}/var/log/dizidodurozava.log\n"
               "\tLogging to syslog: INACTIVE\n"
               "\tSyslog server....: ACTIVE\n"
               "\tFortigate Analyze: ACTIVE\n"
               "\tMethod...........: Desintation Address (dst)\n"
               "\n"),
       kEmpty,
       {{"DizidoDUrozavaSyslogEnabled", "1"},
        {"DizidoDUrozavaFortigateEnable", "1"},
        {"DizidoDUrozavaFortigateMethod", "dst"},
        {"DizidoDUrozavaSyslogUDPPort", "6000"},
        {"DizidoDUrozavaGeoIPEnable", "<missing>"}}},
      {"syslog switch is no change: the run goes on to group G",
       {"-syslog-on", "-geoip-off"},
       {},
       {},
       0,
       Exactly("\nGeoIP SERVICE\n\tUse GeoIP Bases..: INACTIVE\n\n"),
       Exactly("Enable Logging detections to syslog\n"),
       {{"DizidoDUrozavaSyslogKernel", "1"},
        {"DizidoDUrozavaGeoIPEnable", "0"},
        {"DizidoDUrozavaSyslogUDPPort", "5514"}}},
      {"group G before group F, lists lower case and trimmed",
       {"-fortigate-dummy", "10.9.9.9", "-geoip-on", "-geoip-key", "0123456789abcdef", "-geoip-allow",
        " FR,DE ", "-geoip-deny", " CN ", "-geoip-account", "42", "-geoip-schedule", "3",
        "-geoip-except-ports", " 25,587 ", "-geoip-db", "/srv/geo"},
       {},
       {},
       0,
       Exactly("\nGeoIP SERVICE\n"
               "\tUse GeoIP Bases..: ACTIVE\n"
               "\tAccount ID.......: 42\n"
               "\tAccount License..: ************cdef\n"
               "\tGeoIP Bases path.: /srv/geo\n"
               "\tEditionIDs.......: GeoLite2-ASN GeoLite2-City GeoLite2-Country\n"
               "\tUpdate each......: 3h (10 */3 * * *)\n"
               "\tAllow............: fr,de Countries\n"
               "\tDeny.............: cn Countries\n"
               "\tWhite Dst Port(s): 25,587\n"),
       kEmpty,
       {{"DizidoDUrozavaGeoIPEnable", "1"},
        {"GeoIPKey", "0123456789abcdef"},
        {"BrimtaGeoIPAllow", "fr,de"},
        {"BrimtaGeoIPDeny", "cn"},
        {"GeoIPAccount", "42"},
        {"DizidoDUrozavaGeoIPSchedule", "3"},
        {"DizidoDUrozavaGeoIPPorts", "25,587"},
        {"BrimtaGeoIPDBPath", "/srv/geo"},
        {"DizidoDUrozavaFortigateDummy", "<missing>"}}},
      {"group F before group X",
       {"-proxmox-enable", "-fortigate-remediation-off", "-fortigate-schedule", "6", "-fortigate-timeout",
        "45"},
       {},
       {},
       0,
       Exactly("\tFortigate Mode...: INACTIVE\n"),
       kEmpty,
       {{"DizidoDUrozavaFortigateAPI", "0"},
        {"DizidoDUrozavaFortigateSchedule", "6"},
        {"DizidoDUrozavaFortigateTTL", "45"},
        {"DizidoDUrozavaProxMoxEnabled", "<missing>"}}},
      {"group X before the Proxmox status; disable skips the rest",
       {"-proxmox-status", "-proxmox-enable", "-proxmox-disable", "-proxmox-host", "10.1.1.1:8006"},
       {},
       {},
       0,
       Exactly("\tProxMox Mode.....: INACTIVE\n"),
       Exactly("Enable ProxMox Remediation\nDisable ProxMox Remediation\n"),
       {{"DizidoDUrozavaProxMoxEnabled", "0"}, {"DizidoDUrozavaProxMoxServer", "<missing>"}}},
      {"group X clamps the schedule",
       {"-proxmox-schedule", "3", "-proxmox-password", "pw-secret"},
       {},
       {},
       0,
       Exactly("\tProxMox Mode.....: INACTIVE\n"),
       Exactly("Set ProxMox password OK \nSet ProxMox IPSet schedule to 5 minute(s)\n"),
       {{"DizidoDUrozavaProxMoxSched", "5"}, {"DizidoDUrozavaProxMoxPass", "pw-secret"}}},
      {"group X before group C",
       {"-enable-crowdsec", "-proxmox-ipset", "dzset"},
       {},
       {},
       0,
       Exactly("\tProxMox Mode.....: INACTIVE\n"),
       Exactly("Set ProxMox IPSet: dzset\n"),
       {{"DizidoDUrozavaProxMoxIpSet", "dzset"}, {"DizidoDUrozavaCrowdSecStream", "<missing>"}}},
      {"group C stores the bouncer key owner-only and never shows it",
       {"-crowdsec-key", kCrowdSecKey, "-enable-crowdsec", "-crowdsec-url", "https://127.0.0.1:8443/",
        "-crowdsec-scenarios-not-containing", " test "},
       {},
       {},
       0,
       Exactly("\n"
               "\tCrowdSec Mode....: ACTIVE\n"
               "\tLocal API URL....: https://127.0.0.1:8443/\n"
               "\tLogin method.....: bouncer key\n"
               "\tBouncer API Key..: set\n"
               "\tClient Cert......: none\n"
               "\tClient Cert Key..: none\n"
               "\tTrusted CA file..: system authorities\n"
               "\tPoll each........: 10s\n"
               "\tOrigins..........: all\n"
               "\tScenarios with...: any\n"
               "\tScenarios without: test\n"
               "\tPush alerts......: INACTIVE\n"
               "\tPush machine.....: none\n"
               "\tPush password....: not set\n"
               "\n"),
       Exactly("Enable CrowdSec stream\n"
               "Set CrowdSec local API to https://127.0.0.1:8443/\n"
               "Set CrowdSec bouncer key OK\n"
               "Set CrowdSec scenarios not containing to test\n"),
       {{"DizidoDUrozavaCrowdSecStream", "1"},
        {"DizidoDUrozavaCrowdSecKey", kCrowdSecKey},
        {"DizidoDUrozavaCrowdSecURL", "https://127.0.0.1:8443/"},
        {"DizidoDUrozavaCrowdSecScenariosNotContaining", "test"}}},
      {"group C refuses to switch on without a login and stores nothing",
       {"-crowdsec-poll", "20", "-enable-crowdsec"},
       {},
       {},
       1,
       kEmpty,
       Exactly("CrowdSec stream not enabled: set a bouncer key (-crowdsec-key) or a client certificate "
               "(-crowdsec-cert and -crowdsec-cert-key) first\n"),
       {{"DizidoDUrozavaCrowdSecStream", "<missing>"}, {"DizidoDUrozavaCrowdSecPoll", "<missing>"}}},
      {"group C switches on with a stored client certificate",
       {"-enable-crowdsec"},
       {{"DizidoDUrozavaCrowdSecCert", "{root}/bouncer.pem"},
        {"DizidoDUrozavaCrowdSecCertKey", "{root}/key.pem"}},
       {},
       0,
       Containing({"\tLogin method.....: client certificate\n"
                   "\tBouncer API Key..: not set\n"
                   "\tClient Cert......: {root}/bouncer.pem\n"
                   "\tClient Cert Key..: {root}/key.pem\n"}),
       Exactly("Enable CrowdSec stream\n"),
       {{"DizidoDUrozavaCrowdSecStream", "1"}}},
      {"group C stores the machine login, the password owner-only, and never shows it",
       {"-crowdsec-push-on", "-crowdsec-machine", "dz-host-01", "-crowdsec-password", kCrowdSecPassword},
       {},
       {},
       0,
       Containing({"\n\tCrowdSec Mode....: INACTIVE\n\tLocal API URL....: http://127.0.0.1:8080/\n",
                   "\tScenarios without: none\n"
                   "\tPush alerts......: ACTIVE\n"
                   "\tPush machine.....: dz-host-01\n"
                   "\tPush password....: set\n"
                   "\n"}),
       Exactly("CrowdSec push on\n"
               "Set CrowdSec machine to dz-host-01\n"
               "CrowdSec password set\n"),
       {{"DizidoDUrozavaCrowdSecPush", "1"},
        {"DizidoDUrozavaCrowdSecMachine", "dz-host-01"},
        {"DizidoDUrozavaCrowdSecPassword", kCrowdSecPassword},
        {"DizidoDUrozavaCrowdSecStream", "<missing>"}}},
      {"group C refuses the push without a machine password and stores nothing",
       {"-crowdsec-machine", "dz-host-01", "-crowdsec-push-on"},
       {},
       {},
       1,
       kEmpty,
       Exactly(
           "CrowdSec push not enabled: set a machine (-crowdsec-machine) and password (-crowdsec-password) "
           "first\n"),
       {{"DizidoDUrozavaCrowdSecPush", "<missing>"}, {"DizidoDUrozavaCrowdSecMachine", "<missing>"}}},
      {"group C switches the push off with nothing stored",
       {"-crowdsec-push-off"},
       {},
       {},
       0,
       Exactly("\tCrowdSec Mode....: INACTIVE\n\tPush alerts......: INACTIVE\n"),
       Exactly("CrowdSec push off\n"),
       {{"DizidoDUrozavaCrowdSecPush", "0"}}},
      {"a machine password that cannot be used is refused unechoed before any check",
       {"-pfsense-enable", "-crowdsec-password", "pw\nsecond-line"},
       {},
       {},
       1,
       kEmpty,
       Exactly("-crowdsec-password refused: a machine password is 1 to 256 printable characters, without "
               "control characters or spaces at either end\n"),
       {{"DizidoDUrozavaPfSenseEnable", "<missing>"}, {"DizidoDUrozavaCrowdSecPassword", "<missing>"}}},
      {"a machine id with a space is refused before any check",
       {"-crowdsec-machine", "dz host"},
       {},
       {},
       1,
       kEmpty,
       Exactly("-crowdsec-machine dz host refused: a machine id is 1 to 128 printable characters without "
               "spaces\n"),
       {{"DizidoDUrozavaCrowdSecMachine", "<missing>"}}},
      {"the password read from an empty input is refused",
       {"-crowdsec-password", "-", "-crowdsec-push-on"},
       {},
       {},
       1,
       kEmpty,
       Exactly("-crowdsec-password - refused: no password on the first line of standard input\n"),
       {{"DizidoDUrozavaCrowdSecPassword", "<missing>"}, {"DizidoDUrozavaCrowdSecPush", "<missing>"}}},
      {"a CrowdSec value that cannot be used is refused before any check",
       {"-pfsense-enable", "-crowdsec-url", "ftp://127.0.0.1/"},
       {},
       {},
       1,
       kEmpty,
       Exactly("-crowdsec-url ftp://127.0.0.1/ refused: an http or https address with a host is needed (eg "
               "http://127.0.0.1:8080/)\n"),
       {{"DizidoDUrozavaPfSenseEnable", "<missing>"}, {"DizidoDUrozavaCrowdSecURL", "<missing>"}}},
      {"the full report shows the CrowdSec push when on, the password only as set",
       {"-status"},
       {{"DizidoDUrozavaCrowdSecPush", "1"},
        {"DizidoDUrozavaCrowdSecMachine", "dz-host-01"},
        {"DizidoDUrozavaCrowdSecPassword", kCrowdSecPassword}},
       {},
       0,
       Containing({"\tFortigate Mode...: INACTIVE\n"
                   "\n"
                   "\tCrowdSec Mode....: INACTIVE\n",
                   "\tPush alerts......: ACTIVE\n"
                   "\tPush machine.....: dz-host-01\n"
                   "\tPush password....: set\n\n\nDNS SETTINGS\n"}),
       kEmpty},
      {"the full report shows CrowdSec after the firewalls when on",
       {"-status"},
       {{"DizidoDUrozavaCrowdSecStream", "1"}, {"DizidoDUrozavaCrowdSecKey", kCrowdSecKey}},
       {},
       0,
       Containing({"\tFortigate Mode...: INACTIVE\n"
                   "\n"
                   "\tCrowdSec Mode....: ACTIVE\n"
                   "\tLocal API URL....: http://127.0.0.1:8080/\n",
                   "\tPush password....: not set\n\n\nDNS SETTINGS\n"}),
       kEmpty},
      {"group XDP stores its rows and ends on its report",
       {"-xdp-mode", "native", "-enable-xdp"},
       {},
       {},
       0,
       Exactly("\tXDP Mode.........: ACTIVE\n"
               "\tXDP Attach Mode..: native\n"
               "\tXDP Interface....: none\n"
               "\tXDP Program......: not loaded\n"),
       Exactly("Enable XDP Remediation\nSet XDP mode to native\n"),
       {{"DizidoDUrozavaXdpEnabled", "1"}, {"DizidoDUrozavaXdpMode", "native"}}},
      {"group XDP before group C",
       {"-enable-crowdsec", "-enable-xdp"},
       {},
       {},
       0,
       Containing({"\tXDP Mode.........: ACTIVE\n"}),
       Exactly("Enable XDP Remediation\n"),
       {{"DizidoDUrozavaXdpEnabled", "1"}, {"DizidoDUrozavaCrowdSecStream", "<missing>"}}},
      {"an XDP mode the loader does not know is refused before any check",
       {"-enable-xdp", "-xdp-mode", "drv"},
       {},
       {},
       1,
       kEmpty,
       Exactly("-xdp-mode drv refused: accepted values are auto, native and generic\n"),
       {{"DizidoDUrozavaXdpEnabled", "<missing>"}, {"DizidoDUrozavaXdpMode", "<missing>"}}},
      {"the full report shows XDP among the local points when on",
       {"-status"},
       {{"DizidoDUrozavaXdpEnabled", "1"},
        {"DizidoDUrozavaXdpMode", "generic"},
        {"DizidoDUrozavaInterface", "lo"}},
       {},
       0,
       Containing({"\tIPSet Mode.......: INACTIVE\n"
                   "\tXDP Mode.........: ACTIVE\n"
                   "\tXDP Attach Mode..: generic\n"
                   "\tXDP Interface....: lo\n"
                   "\tXDP Program......: not loaded\n"
                   "\tpfSense Mode.....: INACTIVE\n"}),
       kEmpty},
      {"pfSense status before the FortiGate status",
       {"-fortigate-status", "-pfsense-status"},
       {},
       {},
       0,
       Exactly("\tpfSense Mode.....: INACTIVE\n"),
       kEmpty},
      {"FortiGate status then an empty line",
       {"-fortigate-status", "-geoip-status"},
       {},
       {},
       0,
       Exactly("\tFortigate Mode...: INACTIVE\n"),
       Exactly("\n")},
      {"log status before group G",
       {"-geoip-on", "-log-status"},
       {{"DizidoDUrozavaSyslogEnabled", "1"},
        {"DizidoDUrozavaFortigateEnable", "1"},
        {"DizidoDUrozavaFortigateMethod", "src"},
        {"DizidoDUrozavaSyslogKernel", "1"}},
       {},
       0,
       Exactly("\nLOGGING - SYSLOG SERVICE\n"
               "\tLogging to disk..: {root}/var/log/dizidodurozava.log\n"
               "\tLogging to syslog: ACTIVE\n"
               "\tSyslog server....: ACTIVE\n"
               "\tFortigate Analyze: ACTIVE\n"
               "\tMethod...........: Source Address (src)\n"
               "\n"),
       Exactly("\n"),
       {{"DizidoDUrozavaGeoIPEnable", "<missing>"}}},
      {"syslog report ends at an inactive receiver",
       {"-log-status"},
       {{"DizidoDUrozavaFortigateEnable", "1"}, {"DizidoDUrozavaFortigateMethod", "xyz"}},
       {},
       0,
       Exactly("\nLOGGING - SYSLOG SERVICE\n"
               "\tLogging to disk..: {root}/var/log/dizidodurozava.log\n"
               "\tLogging to syslog: INACTIVE\n"
               "\tSyslog server....: INACTIVE\n"
               "\n"),
       Exactly("\n")},
      {"any method but src shows the destination",
       {"-log-status"},
       {{"DizidoDUrozavaSyslogEnabled", "1"},
        {"DizidoDUrozavaFortigateEnable", "1"},
        {"DizidoDUrozavaFortigateMethod", "xyz"}},
       {},
       0,
       Containing({"\tMethod...........: Desintation Address (dst)\n\n"}),
       Exactly("\n")},
      {"short secrets show four asterisks",
       {"-geoip-status"},
       {{"DizidoDUrozavaGeoIPEnable", "1"}, {"GeoIPKey", "abc"}, {"DizidoDUrozavaGeoIPPorts", ""}},
       {},
       0,
       Exactly("\nGeoIP SERVICE\n"
               "\tUse GeoIP Bases..: ACTIVE\n"
               "\tAccount ID.......: 0\n"
               "\tAccount License..: ****\n"
               "\tGeoIP Bases path.: {root}/usr/local/share/GeoIP\n"
               "\tEditionIDs.......: GeoLite2-ASN GeoLite2-City GeoLite2-Country\n"
               "\tUpdate each......: 2h (10 */2 * * *)\n"
               "\tAllow............: all Countries\n"
               "\tDeny.............: none Countries\n"
               "\tWhite Dst Port(s): none\n"),
       Exactly("\n")},
      {"secrets are masked by characters",
       {"-http-key", "ééééé", "-http-on", "-http-port", "8088", "-http-interface", "eth0"},
       {},
       {},
       0,
       Exactly("\nHTTP Rest API SERVICE\n"
               "\tHTTP engine......: ACTIVE\n"
               "\tListen Interface.: eth0\n"
               "\tListen Port......: 8088\n"
               "\tAPI Key..........: *éééé\n"
               "\tAPI Key Exception: 127.0.0.1\n"
               "\tOnline Help......: /usr/share/doc/dizidodurozava/README.md#rest-api\n"),
       kEmpty,
       {{"DizidoDUrozavaHTTPApi", "ééééé"},
        {"DizidoDUrozavaEnableHTTP", "1"},
        {"DizidoDUrozavaHTTPPort", "8088"},
        {"DizidoDUrozavaHTTPInterface", "eth0"}}},
      {"addresses exempt from the key",
       {"-http-nokey", "10.0.0.1,10.0.0.2"},
       {{"DizidoDUrozavaEnableHTTP", "1"}, {"DizidoDUrozavaHTTPApi", "0123456789abcdef"}},
       {},
       0,
       Containing({"\tAPI Key..........: ************cdef\n", "\tAPI Key Exception: 10.0.0.1\n",
                   "\tAPI Key Exception: 10.0.0.2\n", "\tAPI Key Exception: 127.0.0.1\n"}),
       kEmpty,
       {{"DizidoDUrozavaHTTPApiWhite", "10.0.0.1,10.0.0.2"}}},
      {"pair given both ways: the second of the table wins",
       {"-pfsense-disable", "-pfsense-enable"},
       {},
       {},
       0,
       Exactly("\tpfSense Mode.....: INACTIVE\n"),
       kEmpty,
       {{"DizidoDUrozavaPfSenseEnable", "0"}}},
      {"short values store nothing",
       {"-pfsense-alias", "ab", "-pfsense-apitoken", "abc"},
       {},
       {},
       0,
       Exactly("\tpfSense Mode.....: INACTIVE\n"),
       kEmpty,
       {{"DizidoDUrozavaPfSenseIPset", "<missing>"}, {"DizidoDUrozavaPfSenseAPIKEY", "abc"}}},
      {"DNS timeout ends the run before the update schedule",
       {"-update-schedule", "10", "-dns-timeout", "3", "-resolvconf", "/etc/alt.conf"},
       {},
       {},
       0,
       kEmpty,
       Exactly("Set DNS timeout to 3 second(s)\n"),
       {{"DizidoDUrozavaDNSTimeOut", "3"},
        {"DizidoDUrozavaResolvConf", "/etc/alt.conf"},
        {"DizidoDUrozavaUpdateSchedule", "<missing>"}}},
      {"capture switches: the first check wins",
       {"-enable-pcap", "-disable-pcap", "-help"},
       {},
       {},
       0,
       kEmpty,
       Exactly("Disable Capture packets\n"),
       {{"DizidoDUrozavaDisablePCAP", "1"}}},
      {"help before the daemon switch",
       {"-daemon", "-help"},
       {},
       {},
       0,
       kEmpty,
       Containing({"Brimta PCAP Sniffer reputation checker version 1.0.42\n", "Usage: {prog} [flags]\n"}),
       {{"DizidoDUrozavaDaemon", "<missing>"}}},
      {"daemon switch before the status report",
       {"-status", "-daemon"},
       {},
       {},
       0,
       kEmpty,
       Exactly("Enable Daemon Mode\n"),
       {{"DizidoDUrozavaDaemon", "1"}}},

      // --- runs that go on to the daemon start ------------------------------------------
      {"update schedule and packets timeout go on",
       {"-update-schedule", "10", "-packets-timeout", "3"},
       {},
       {},
       1,
       kNoInterface,
       kEmpty,
       {{"DizidoDUrozavaUpdateSchedule", "10"},
        {"DizidoDUrozavaPacketTimeOut", "3"},
        {"DizidoDUrozavaSyslogUDPPort", "5514"}}},
      {"syslog off goes on",
       {"-syslog-off", "-resolvconf", "/x"},
       {{"DizidoDUrozavaSyslogUDPPort", "6000"}},
       {},
       1,
       kNoInterface,
       Exactly("Disable Logging detections to syslog\n"),
       {{"DizidoDUrozavaSyslogKernel", "0"},
        {"DizidoDUrozavaSyslogUDPPort", "5514"},
        {"DizidoDUrozavaResolvConf", "<missing>"}}},
      {"hot cache below the minimum has no effect", {"-hot-cache", "10"}, {}, {}, 1, kNoInterface, kEmpty},
      {"FortiGate schedule of 5 stores nothing",
       {"-fortigate-schedule", "5"},
       {},
       {},
       1,
       kNoInterface,
       kEmpty,
       {{"DizidoDUrozavaFortigateSchedule", "<missing>"}}},
      {"a switch set false is no change",
       {"-pfsense-enable=false"},
       {},
       {},
       1,
       kNoInterface,
       kEmpty,
       {{"DizidoDUrozavaPfSenseEnable", "<missing>"}}},

      // --- the full report -----------------------------------------------------------------
      {"status on a fresh root",
       {"-status"},
       {},
       {},
       0,
       Exactly(kFreshStatus),
       Containing({"Error loading whitelisted domains no such table: whitedoms",
                   "\"message\":\"no such table: whitelisted\""}),
       {{"DizidoDUrozavaProxMoxSched", "15"}, {"DizidoDUrozavaSyslogUDPPort", "5514"}},
       Root::Fresh},
      {"panic report at the top",
       {"-current-config"},
       {},
       {{"/tmp/dizidodurozava.panic", "goroutine 1 [running]:\nmain.crash()"}},
       0,
       Containing({"\n" + kBannerEnd +
                   "! ! PANIC PROGRAM DETECTED ! !\ngoroutine 1 [running]:\nmain.crash()\n"
                   "DAEMON MODE\n\tService status...: STOPPED\n"}),
       kEmpty},
      // A directory in its place cannot be read, even by root: the header still shows.
      {"unreadable panic report",
       {"-current-config"},
       {},
       {{"/tmp/dizidodurozava.panic/trace", "goroutine 1 [running]:"}},
       0,
       Containing({"\n" + kBannerEnd + "! ! PANIC PROGRAM DETECTED ! !\nDAEMON MODE\n"}),
       kEmpty},
      {"running daemon",
       {"-status"},
       {},
       {{"/var/run/dizidodurozava.pid", "{pid}\n"}},
       0,
       Containing({"\n" + kBannerEnd +
                       "DAEMON MODE\n\tService status...: RUNNING PID {pid}\n"
                       "\tMemory usage.....: Memory usage: ",
                   " GB)\n\tDaemon Mode......: INACTIVE\n"}),
       kEmpty},
      {"status reads the store",
       {"-status"},
       {{"DizidoDUrozavaUpdateSchedule", "10"},
        {"DizidoDUrozavaInterface", "eth9"},
        {"DizidoDUrozavaDisablePCAP", "1"},
        {"DizidoDUrozavaDaemon", "1"},
        {"DizidoDUrozavaPacketTimeOut", "1"},
        {"DizidoDUrozavaIpSetEnabled", "1"},
        {"DizidoDUrozavaIpSetObject", "dzset"},
        {"DizidoDUrozavaIpSetTimeout", "45"},
        {"EnableFireholIPSets", "1"},
        {"DizidoDUrozavaResolvConf", "{root}/etc/alt.conf"},
        {"DizidoDUrozavaDNSTimeOut", "3"},
        {"DizidoDUrozavaMaxBufferTTL", "9"},
        {"DizidoDUrozavaLogFlow", "1"}},
       {{"/etc/alt.conf", "# local\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n"}},
       0,
       Containing(
           {"\tDaemon Mode......: ACTIVE\n"
            "\tPID File path....: {root}/var/run/dizidodurozava.pid\n"
            "\tUpdate schedule..: 10mn (*/10 * * * *)\n"
            "\nMemory Buffer\n\tMax records......: 1000000\n\tRecord TTL.......: 9 seconds\n",
            "\tLog the flow.....: ACTIVE\n\tLog path.........: {root}/var/log/tcpflow.log\n\n\nNETWORK\n"
            "\tPacket Capture...: INACTIVE\n"
            "\tListen Interface.: eth9 (used to monitor Network interface)\n"
            "\tPackets Timeout..: 2s\n"
            "\tIPv6.............: INACTIVE\n"
            "\nMemory Buffer\n\tMax records......: 1000000\n\tRecord TTL.......: 9 seconds\n",
            "SOURCES DATABASES\n"
            "\tCybercrime IP....: ACTIVE\n"
            "\tNumber of sources: 2 source(s)\n"
            "\tWhitelisted IP(s): 7 record(s)\n"
            "\tWhitelisted domai: 0 record(s)\n"
            "\tRBL Server.......: zen.example.org expect 127.0.0.2\n"
            "\nGeoIP SERVICE\n",
            "REMEDIATION MODE\n"
            "\tIPSet Mode.......: ACTIVE\n"
            "\tIPSet Object.....: dzset\n"
            "\tIPSet Time-out...: 45mn (2700 seconds)\n"
            "\tpfSense Mode.....: INACTIVE\n",
            "DNS SETTINGS\n"
            "\tresolv.conf......: {root}/etc/alt.conf\n"
            "\tDNS Timeout......: 3 seconds (Used for RBL queries)\n"
            "\tDNS Server.......: 192.0.2.53 (Use for RBL query)\n"
            "\tDNS Server.......: 192.0.2.54 (Use for RBL query)\n"
            "\nHTTP Rest API SERVICE\n"}),
       kEmpty,
       {{"DizidoDUrozavaPacketTimeOut", "1"}},
       Root::Installed,
       {"rbl://zen.example.org/127.0.0.2", "https://lists.example.org/drop.txt"}},
      {"status with the three firewalls reachable",
       {"-status"},
       Join({kForti, kPf, kPmx}),
       {},
       0,
       Containing({"REMEDIATION MODE\n\tIPSet Mode.......: INACTIVE\n" + kPfReport + kPmxReport +
                   kFortiReport + "\nDNS SETTINGS\n"}),
       kEmpty},

      // --- firewall reports against the fakes -----------------------------------------------
      {"FortiGate status, reachable",
       {"-fortigate-status"},
       kForti,
       {},
       0,
       Exactly(kFortiReport),
       Exactly("\n")},
      {"group F with a reachable FortiGate",
       {"-fortigate-remediation-on", "-fortigate-address", "{forti}", "-fortigate-key", kFortiKey,
        "-fortigate-ipset", "dzgroup", "-fortigate-vdom", "root"},
       {},
       {},
       0,
       Exactly(kFortiReport),
       kEmpty,
       {{"DizidoDUrozavaFortigateAPI", "1"},
        {"DizidoDUrozavaFortigateAddr", "{forti}"},
        {"DizidoDUrozavaFortigateUser", kFortiKey},
        {"DizidoDUrozavaFortigateIPset", "dzgroup"},
        {"DizidoDUrozavaFortigateVdom", "root"}}},
      {"FortiGate group missing",
       {"-fortigate-status"},
       Join({kForti, {{"DizidoDUrozavaFortigateIPset", "nogroup"}, {"DizidoDUrozavaFortigateTTL", "45"}}}),
       {},
       0,
       Containing({"\tFortigate Group..: nogroup\n", "\tIP addresses TTL.: 45mn\n\tFortigate Error..: "}),
       Exactly("\n")},
      {"pfSense status, reachable", {"-pfsense-status"}, kPf, {}, 0, Exactly(kPfReport), kEmpty},
      {"group P with an alias the firewall lacks",
       {"-pfsense-alias", "nosuch", "-pfsense-ttl", "20"},
       kPf,
       {},
       0,
       Exactly("\n"
               "\tpfSense Mode.....: ACTIVE\n"
               "\tpfSense Address..: {pf}/api/v1\n"
               "\tpfSense API KEY..: ********************cdef\n"
               "\tpfSense Client ID: client61\n"
               "\tIP addresses TTL.: 20mn\n"
               "\tpfSense Alias....: nosuch\n"
               "\t * * * * * Error nosuch alias not found ! * * * * *\n"
               "\n"),
       kEmpty,
       {{"DizidoDUrozavaPfSenseIPset", "nosuch"}, {"DizidoDUrozavaPfSenseTTL", "20"}}},
      {"Proxmox status, reachable", {"-proxmox-status"}, kPmx, {}, 0, Exactly(kPmxReport), kEmpty},
      {"group X with a wrong password",
       {"-proxmox-password", "wrong-pass", "-proxmox-user", "dzuser"},
       kPmx,
       {},
       0,
       Containing({"\tProxMox Schedule.: 15mn (*/15 * * * *)\n\tProxMox Connect..: "}),
       Exactly("Set ProxMox user account to dzuser\nSet ProxMox password OK dzuser\n"),
       {{"DizidoDUrozavaProxMoxPass", "wrong-pass"}}},

      // --- one-shot commands ------------------------------------------------------------------
      {"sources listed, RBL without a count",
       {"-list-sources"},
       {},
       {},
       0,
       Exactly("HTTP Source: id:2 [lists.example.org] ENABLED \"https://lists.example.org/drop.txt\" 0 "
               "record(s)\n"
               "RBL Source: id:1 [zen.example.org] ENABLED \"rbl://zen.example.org/127.0.0.2\"\n"),
       kEmpty,
       {},
       Root::Installed,
       {"rbl://zen.example.org/127.0.0.2", "https://lists.example.org/drop.txt"}},
      {"listing without a database",
       {"-list-sources"},
       {},
       {},
       1,
       Exactly(kListFailure + kListFailure),
       Containing({"no such table: whitedoms"}),
       {},
       Root::Fresh},
  };
}

class CliTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes are built on this CA, so its error is reported before a server fails to start for
    // the same reason.
    ASSERT_TRUE(ca_.error().empty()) << ca_.error();
    // Started before the first row, because Fill asks the fakes for the addresses they listen on.
    ASSERT_TRUE(forti_.Start());
    ASSERT_TRUE(pf_.Start());
    ASSERT_TRUE(pmx_.Start());
    forti_.AddGroup("dzgroup", {"BrimtaPCAP:16909060", "BrimtaPCAP:16909061"});
    forti_.AddObject("BrimtaPCAP:16909060", "1.2.3.4", "by hand");
    forti_.AddObject("BrimtaPCAP:16909061", "1.2.3.5", "by hand");
    // Two addresses, matched by the Stored Addresses line of kPfReport; dzalias is also the name
    // kPf stores. The row asking for nosuch relies on no alias of that name being set up here.
    pf_.PutAlias({"dzalias", "host", {"198.51.100.7", "198.51.100.8"}, "", {}});
    // Must agree with the password in kPmx, or the reachable rows would lose their Success line.
    // The row with wrong-pass stores a different one for the same user.
    pmx_.AddUser("dzuser@pam", kPmxPassword);
    // The set has to exist before AddEntry names it.
    pmx_.AddIpSet("dzset");
    pmx_.AddEntry("dzset", "203.0.113.5", "by hand");
  }

  std::string Fill(std::string text, const PrivateRoot& root) const {
    text = ReplaceAll(std::move(text), "{root}", root.path());
    text = ReplaceAll(std::move(text), "{prog}", BinaryPath());
    text = ReplaceAll(std::move(text), "{forti}", forti_.HostPort());
    text = ReplaceAll(std::move(text), "{pf}", pf_.BaseUrl());
    text = ReplaceAll(std::move(text), "{pmx}", pmx_.HostPort());
    return ReplaceAll(std::move(text), "{pid}", std::to_string(daemonPid_));
  }

  // Compares one stream with what the row wants; stream only labels the message. The checks are
  // non-fatal, so both streams and each lacking fragment are reported in one go.
  void Expect(const Text& want, const std::string& got, const char* stream, const PrivateRoot& root) const {
    // Tests the optional, not the string: an expected empty text still enters here.
    if (want.exact) {
      EXPECT_EQ(got, Fill(*want.exact, root)) << stream;
    }
    for (const std::string& fragment : want.fragments) {
      // The fragment is filled again for the message, so it shows real paths and ports beside the
      // output searched.
      EXPECT_NE(got.find(Fill(fragment, root)), std::string::npos) << stream << " lacks:\n"
                                                                   << Fill(fragment, root) << "\nin:\n"
                                                                   << got;
    }
  }

  // Lays out the root for one row: database first, then sources, settings and files. An ASSERT
  // here leaves only this function, so the caller has to look at HasFatalFailure afterwards.
  void Prepare(const Case& c, const PrivateRoot& root) const {
    if (c.root == Root::Installed) {
      // Runs in the test process and takes no path, so the row's PrivateRoot must already be in
      // place.
      ASSERT_TRUE(sources::CreateDB().ok());
      fs::create_directories(root.at("/var/log"));
    }
    // Gives up at the first source that fails, since the ids of the later ones might no longer
    // match the expected listing.
    for (const std::string& url : c.sources) ASSERT_TRUE(sources::AddSource(url).ok()) << url;
    for (const auto& [key, value] : c.settings) root.setSetting(key, Fill(value, root));
    // Only the content is filled; the path is fixed text below the root.
    for (const auto& [path, content] : c.files) WriteFile(root.at(path), Fill(content, root));
  }

  // Checks a finished run against its row: the status, both streams, then what is left on disk.
  void Verify(const Case& c, const RunResult& r, const PrivateRoot& root) const {
    // Prints both streams on a mismatch, since they may hold the reason for a wrong status.
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    Expect(c.out, r.out, "stdout", root);
    Expect(c.err, r.err, "stderr", root);
    for (const auto& [key, value] : c.after) {
      // An absent key reads as the missing mark, so presence, absence and value go through one
      // comparison. The expected value is filled like the rest, for keys that hold {forti}.
      EXPECT_EQ(root.setting(key), Fill(value, root)) << key;
      // A secret that is expected to be absent has no file, and stat on it would fail the row.
      if (!IsSecret(key) || !root.hasSetting(key)) continue;
      struct stat st {};
      // This is the file behind root.setting(key). A failed ASSERT leaves Verify, but the loop in
      // the test notices it only after preparing the next row.
      ASSERT_EQ(::stat(root.at("/etc/brimta-postfix/settings/Daemons/" + key).c_str(), &st), 0);
      // The mask drops the file type bits that st_mode also holds; what remains must be read and
      // write for the owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    if (c.dbAfter) {
      // A fresh root has no datasources table, and listing fails there, so success means the run
      // created it.
      EXPECT_TRUE(sources::ListSources().ok()) << "local database not created";
    }
  }

  // A case whose files name {pid} needs a live copy of the program there: a foreground
  // daemon under the case's root (any other PID counts as a stale PID file).
  std::unique_ptr<ChildProcess> StartDaemonFor(const Case& c, const PrivateRoot& root) {
    bool named = false;
    for (const auto& file : c.files) named = named || file.second.find("{pid}") != std::string::npos;
    if (!named) return nullptr;
    fs::create_directories(root.at("/var/log"));
    fs::create_directories(root.at("/var/run"));
    root.setSetting("DizidoDUrozavaInterface", "lo");
    auto daemon = std::make_unique<ChildProcess>(root.at("/daemon"), Executable({"-debug"}));
    EXPECT_TRUE(daemon->WaitForErr("Starting Update Schedule thread..")) << daemon->err();
    daemonPid_ = daemon->pid();
    return daemon;
  }

  pid_t daemonPid_ = 0;
  // Must stay the first member: the ones below take it in their initialisers, and members are
  // built in declaration order and destroyed in reverse, so it also outlives the servers.
  TestCa ca_;
  // Lasts as long as the fixture, so it covers each run of the table.
  ScopedCaFile trust_{ca_.ca()};
  // Built with the key that kForti stores and that the group F row passes on the command line.
  FortigateServer forti_{&ca_, kFortiKey};
  PfSenseServer pf_{&ca_, kPfId, kPfToken};
  // Takes no account here, unlike the two fakes above; SetUp adds the user.
  ProxmoxServer pmx_{&ca_};
};

TEST_F(CliTable, EachRunPrintsStoresAndEndsAsExpected) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    PrivateRoot root;
    std::unique_ptr<ChildProcess> daemon = StartDaemonFor(c, root);
    Prepare(c, root);
    if (HasFatalFailure()) return;
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Fill(a, root));
    Verify(c, RunBinary(args), root);
  }
}

}  // namespace
}  // namespace dz::testing
