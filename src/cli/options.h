// The program's options: the table of names, kinds, defaults and help texts, the Options
// value holding one member per option, and the parse of an argument list into it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/flags.h"

namespace dz::cli {

// One member per option; the initialisers are the options' defaults.
struct Options {
  bool help = false;
  bool version = false;
  std::string interface;
  int64_t hotCache = 50000;
  std::string addSource;
  bool listSources = false;
  int64_t deleteSource = 0;
  int64_t disableSource = 0;
  int64_t enableSource = 0;
  int64_t enableIpv6Source = 0;
  int64_t disableIpv6Source = 0;
  bool currentConfig = false;
  bool status = false;
  bool updateSources = false;
  bool daemon = false;
  bool disableDaemon = false;
  bool debugHeaders = false;
  bool loadData = false;
  std::string testIp;
  std::string resolvconf;
  int64_t dnsTimeout = 0;
  int64_t packetsTimeout = 0;
  bool debug = false;
  bool trace = false;
  bool disablePcap = false;
  bool enablePcap = false;
  bool enableIpv6 = false;
  bool disableIpv6 = false;
  int64_t updateSchedule = 0;
  bool reload = false;
  bool enableIpset = false;
  bool disableIpset = false;
  std::string ipsetObject;
  int64_t ipsetTimeout = 0;
  std::string ipsetAdd;
  bool enableNft = false;
  bool disableNft = false;
  std::string nftTable;
  std::string nftSet;
  bool enableXdp = false;
  bool disableXdp = false;
  std::string xdpMode;
  bool enableCrowdsec = false;
  bool disableCrowdsec = false;
  std::string crowdsecUrl;
  std::string crowdsecKey;
  int64_t crowdsecPoll = 0;
  std::string crowdsecCa;
  std::string crowdsecCert;
  std::string crowdsecCertKey;
  std::string crowdsecOrigins;
  std::string crowdsecScenariosContaining;
  std::string crowdsecScenariosNotContaining;
  bool crowdsecPushOn = false;
  bool crowdsecPushOff = false;
  std::string crowdsecMachine;
  std::string crowdsecPassword;
  std::string whitelistAdd;
  std::string whitelistDel;
  bool whitelistList = false;
  bool quickSetupIpset = false;
  bool proxyDisable = false;
  bool proxyEnable = false;
  bool proxmoxEnable = false;
  bool proxmoxDisable = false;
  std::string proxmoxHost;
  std::string proxmoxUser;
  std::string proxmoxPassword;
  std::string proxmoxIpset;
  int64_t proxmoxTimeout = 0;
  int64_t proxmoxSchedule = 0;
  bool proxmoxList = false;
  std::string proxmoxAdd;
  std::string proxmoxDel;
  std::string proxmoxBulk;
  bool proxmoxScan = false;
  bool proxmoxStatus = false;
  bool syslogEnable = false;
  int64_t syslogUdpPort = 5514;
  bool fortigateMethod = false;
  bool fortigateDisable = false;
  bool fortigateRemediationOn = false;
  bool fortigateRemediationOff = false;
  std::string fortigateAddress;
  std::string fortigateKey;
  std::string fortigateIpset;
  std::string fortigateIpset6;
  std::string fortigateVdom;
  std::string fortigateTimeout;  // a text option, stored as text
  std::string fortigateAdd;
  std::string fortigateDel;
  bool fortigateList = false;
  bool fortigateClean = false;
  std::string fortigateDummy;
  int64_t fortigateSchedule = 0;
  bool stop = false;
  bool fortigateVerbose = false;
  bool fortigateStatus = false;
  std::string fortigateDetects;
  bool geoipStatus = false;
  bool geoipOn = false;
  bool geoipOff = false;
  std::string geoipDb;
  int64_t geoipAccount = 0;
  std::string geoipKey;
  bool geoipUpdate = false;
  int64_t geoipSchedule = 0;
  std::string geoipTest;
  std::string geoipAllow;
  std::string geoipDeny;
  std::string geoipExceptPorts;
  int64_t maxLogsize = 0;
  std::string whitelistAddDomain;
  int64_t whitelistDelDomain = 0;
  bool whitelistListDomain = false;
  bool quickDefaults = false;
  bool syslogOn = false;
  bool syslogOff = false;
  bool logStatus = false;
  bool postgresStatus = false;
  bool flowloggingOn = false;
  bool flowloggingOff = false;
  std::string flowloggingPath;
  bool httpOn = false;
  bool httpOff = false;
  int64_t httpPort = 0;
  std::string httpInterface;
  std::string httpKey;
  std::string httpNokey;
  int64_t bufferMaxRecords = 0;
  int64_t bufferTtl = 0;
  int64_t bufferRecordTtl = 0;
  bool pfsenseEnable = false;
  bool pfsenseDisable = false;
  std::string pfsenseAlias;
  std::string pfsenseApitoken;
  int64_t pfsenseTtl = 0;
  std::string pfsenseAddress;
  std::string pfsenseApiclient;
  bool pfsenseStatus = false;
  std::string pfsenseAdd;
  std::string pfsenseDel;
  bool pfsenseList = false;
  bool pfsenseReset = false;
  int64_t limit = 0;
  bool pfsenseClean = false;

  std::vector<std::string> rest;  // arguments after the last option
};

// One row of the option table: the kind follows from the member's type.
struct OptionSpec {
  std::string_view name;  // without the dash
  std::variant<bool Options::*, int64_t Options::*, std::string Options::*> member;
  std::string_view help;
};

// Every option in definition order.
std::span<const OptionSpec> OptionTable();
// The table as flag definitions, defaults taken from a default Options.
std::vector<flags::Definition> OptionDefinitions();

struct ParsedOptions {
  flags::Outcome outcome = flags::Outcome::Parsed;
  Options options;
  // For Help and Failed: the text to write to standard error (the error line, then
  // "Usage of <program>:" and the option listing).
  std::string text;
};

// Parses the arguments that follow the program name; program is the path as called.
ParsedOptions ParseOptions(std::string_view program, std::span<const std::string> args);

// Writes what a Help or Failed outcome calls for and returns the exit status (0 or 2);
// nullopt when the options parsed and the run goes on.
std::optional<int> FinishParse(const ParsedOptions& parsed, std::ostream& err);

// Characters of an option value (UTF-8 code points), as the conditions on text options count.
size_t CharCount(std::string_view text);

}  // namespace dz::cli
