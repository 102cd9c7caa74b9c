#include "cli/options.h"

#include <iterator>
#include <type_traits>
#include <utility>

namespace dz::cli {

namespace {

// Definition order matters only for the first error met; the listing sorts by name.
const OptionSpec kTable[] = {
    {"help", &Options::help, "Show help"},
    {"version", &Options::version, "Show Current version"},
    {"interface", &Options::interface, "Set the interface to listen on (eth0 or eth1 or ens33..)"},
    {"hot-cache", &Options::hotCache, "Set the size of records of the Hot cache (minimal of 50 000)"},
    {"add-source", &Options::addSource, "Add an http/https/rbl source"},
    {"list-sources", &Options::listSources, "List remote sources"},
    {"delete-source", &Options::deleteSource, "Delete a remote source by providing the id of the source"},
    {"disable-source", &Options::disableSource, "Disable a remote source by providing the id of the source"},
    {"enable-source", &Options::enableSource, "Enable a remote source by providing the id of the source"},
    {"enable-ipv6-source", &Options::enableIpv6Source,
     "Ask a DNS blocklist source about IPv6 addresses too, by providing the id of the source"},
    {"disable-ipv6-source", &Options::disableIpv6Source,
     "Ask a DNS blocklist source about IPv4 addresses only (default), by providing the id of the source"},
    {"current-config", &Options::currentConfig, "Display Current Config"},
    {"status", &Options::status, "Display Current Config"},
    {"update-sources", &Options::updateSources, "Update all enabled source"},
    {"daemon", &Options::daemon, "Set the program in Daemon mode"},
    {"disable-daemon", &Options::disableDaemon, "Set the program in foreground mode"},
    {"debug-headers", &Options::debugHeaders, "Output HTTP remote headers response when downloading a file"},
    {"load-data", &Options::loadData, "Simulate the loading sources into memory"},
    {"test-ip", &Options::testIp, "Test giving IP address"},
    {"resolvconf", &Options::resolvconf, "Set and alternate resolv.conf file"},
    {"dns-timeout", &Options::dnsTimeout, "Set the DNS time out ( in seconds)"},
    {"packets-timeout", &Options::packetsTimeout, "Set the Interval between packets ( default 4 in seconds)"},
    {"debug", &Options::debug, "Verbose mode"},
    {"trace", &Options::trace, "Full debugging"},
    {"disable-pcap", &Options::disablePcap, "Disable capture"},
    {"enable-pcap", &Options::enablePcap, "Enable capture"},
    {"enable-ipv6", &Options::enableIpv6, "Capture, check and block IPv6 sources too"},
    {"disable-ipv6", &Options::disableIpv6, "Pass IPv6 sources over (default)"},
    {"update-schedule", &Options::updateSchedule, "Change the update schedule ( available 60,10,15,5)"},
    {"reload", &Options::reload, "Send signal to reload databases"},
    {"enable-ipset", &Options::enableIpset, "Enable IPSet remediation method"},
    {"disable-ipset", &Options::disableIpset, "Disable IPSet remediation method"},
    {"ipset-object", &Options::ipsetObject, "Set the IPSet object name"},
    {"ipset-timeout", &Options::ipsetTimeout, "Set the IPSet records timeout ( in minutes )"},
    {"ipset-add", &Options::ipsetAdd, "Add a record inside the IPSet object"},
    {"enable-nft", &Options::enableNft, "Enable nftables remediation method"},
    {"disable-nft", &Options::disableNft, "Disable nftables remediation method"},
    {"nft-table", &Options::nftTable, "Set the nftables table name, family inet (dizidodurozava when unset)"},
    {"nft-set", &Options::nftSet, "Set the nftables set name (blocklist when unset)"},
    {"enable-xdp", &Options::enableXdp,
     "Enable XDP remediation method: our XDP program drops bad sources on the capture interface"},
    {"disable-xdp", &Options::disableXdp,
     "Disable XDP remediation method, detach our XDP program and remove its pinned maps"},
    {"xdp-mode", &Options::xdpMode,
     "Set how the XDP program runs: auto, native (in the driver) or generic (auto when unset)"},
    {"enable-crowdsec", &Options::enableCrowdsec,
     "Block the decisions of a CrowdSec local API (needs -crowdsec-key or a client certificate)"},
    {"disable-crowdsec", &Options::disableCrowdsec, "Stop following the CrowdSec local API"},
    {"crowdsec-url", &Options::crowdsecUrl,
     "Set the CrowdSec local API address, http or https (http://127.0.0.1:8080/ when unset)"},
    {"crowdsec-key", &Options::crowdsecKey, "Set the CrowdSec bouncer API key (given by cscli bouncers add)"},
    {"crowdsec-poll", &Options::crowdsecPoll,
     "Set the seconds between two questions to the CrowdSec local API, 1 to 3600 (10 when unset)"},
    {"crowdsec-ca", &Options::crowdsecCa,
     "Set the CA file that signs the CrowdSec local API certificate (the host's authorities when unset)"},
    {"crowdsec-cert", &Options::crowdsecCert,
     "Set the client certificate file that logs in to the CrowdSec local API instead of the key"},
    {"crowdsec-cert-key", &Options::crowdsecCertKey,
     "Set the private key file of the CrowdSec client certificate"},
    {"crowdsec-origins", &Options::crowdsecOrigins,
     "Comma-separated CrowdSec decision origins to block, eg crowdsec,cscli (all when unset)"},
    {"crowdsec-scenarios-containing", &Options::crowdsecScenariosContaining,
     "Comma-separated texts: block only CrowdSec decisions whose scenario contains one of them"},
    {"crowdsec-scenarios-not-containing", &Options::crowdsecScenariosNotContaining,
     "Comma-separated texts: pass over CrowdSec decisions whose scenario contains one of them"},
    {"crowdsec-push-on", &Options::crowdsecPushOn,
     "Push this host's detections to the CrowdSec local API as alerts (needs -crowdsec-machine and "
     "-crowdsec-password)"},
    {"crowdsec-push-off", &Options::crowdsecPushOff, "Stop pushing alerts to the CrowdSec local API"},
    {"crowdsec-machine", &Options::crowdsecMachine,
     "Set the CrowdSec machine id that pushes the alerts (given to cscli machines add)"},
    {"crowdsec-password", &Options::crowdsecPassword,
     "Set the CrowdSec machine password; - reads it from the first line of standard input, so it is not "
     "seen in the process list"},
    {"whitelist-add", &Options::whitelistAdd,
     "Add a record inside the Whitelist object (you can also specify a path to a file"},
    {"whitelist-del", &Options::whitelistDel,
     "Remove a record inside the Whitelist object (you can also specify a path to a file"},
    {"whitelist-list", &Options::whitelistList, "List whitelisted records"},
    {"quick-setup-ipset", &Options::quickSetupIpset, "Add a predefined configuration with IPSet remediation"},
    {"proxy-disable", &Options::proxyDisable, "Force to NOT use any proxy configuration"},
    {"proxy-enable", &Options::proxyEnable, "Force to use any proxy configuration"},
    {"proxmox-enable", &Options::proxmoxEnable, "Activate remediation via the ProxMox Firewall"},
    {"proxmox-disable", &Options::proxmoxDisable, "Disable remediation via the ProxMox Firewall"},
    {"proxmox-host", &Options::proxmoxHost, "Set the ProxMox address and port ( eg 10.1.1.1:8600)"},
    {"proxmox-user", &Options::proxmoxUser, "Set the ProxMox username"},
    {"proxmox-password", &Options::proxmoxPassword, "Set the ProxMox password"},
    {"proxmox-ipset", &Options::proxmoxIpset, "Set the ProxMox IPset to fill"},
    {"proxmox-timeout", &Options::proxmoxTimeout,
     "Set the maximal time to live (in minutes) in the proxmox IPSet object same behavior as -ipset-timeout"},
    {"proxmox-schedule", &Options::proxmoxSchedule,
     "Set scan period to parse IPSet object in order to clean old addresses max 59, min 5"},
    {"proxmox-list", &Options::proxmoxList, "List objects inside the ProxMox IPSet object"},
    {"proxmox-add", &Options::proxmoxAdd, "Add a new IP address inside the Proxmox IPSet object"},
    {"proxmox-del", &Options::proxmoxDel, "Delete an IP address stored inside the Proxmox IPSet object"},
    {"proxmox-bulk", &Options::proxmoxBulk,
     "Bulk import from a file inside a Proxmox IPSet object use the saved IPSet or use the -proxmox-ipset to "
     "define an another one"},
    {"proxmox-scan", &Options::proxmoxScan, "Parse the IPSet object in order to clean expired records"},
    {"proxmox-status", &Options::proxmoxStatus, "Print the ProxMox configuration"},
    {"syslog-enable", &Options::syslogEnable, "Enable syslog Service to receive Fortigate syslog messages"},
    {"syslog-udp-port", &Options::syslogUdpPort, "Syslog port default 5514"},
    {"fortigate-method", &Options::fortigateMethod, "Enable Scan Fortigate events received by syslog"},
    {"fortigate-disable", &Options::fortigateDisable, "Disable Scan Fortigate events received by syslog"},
    {"fortigate-remediation-on", &Options::fortigateRemediationOn, "Enable Fortigate remediation"},
    {"fortigate-remediation-off", &Options::fortigateRemediationOff, "Disable Fortigate remediation"},
    {"fortigate-address", &Options::fortigateAddress,
     "Address and port of the fortigate API (eg 10.1.1.1:443)"},
    {"fortigate-key", &Options::fortigateKey, "Fortigate API KEY for the API Access"},
    {"fortigate-ipset", &Options::fortigateIpset, "Fortigate group name to store ip addresses"},
    {"fortigate-ipset6", &Options::fortigateIpset6, "Fortigate group name to store IPv6 addresses"},
    {"fortigate-vdom", &Options::fortigateVdom, "Fortigate vdom"},
    {"fortigate-timeout", &Options::fortigateTimeout,
     "Max time to live (in minutes) for an IP address added in the Fortigate group"},
    {"fortigate-add", &Options::fortigateAdd, "Add new IP address to the Fortigate Group"},
    {"fortigate-del", &Options::fortigateDel, "Delete an IP address from the Fortigate Group"},
    {"fortigate-list", &Options::fortigateList, "List IP addresses added by Brimta PCAP"},
    {"fortigate-clean", &Options::fortigateClean, "Remove the exipred addresses"},
    {"fortigate-dummy", &Options::fortigateDummy,
     "Dummy address to keep the group alive ( default 10.1.254.254 )"},
    {"fortigate-schedule", &Options::fortigateSchedule,
     "Set scan period to parse group in order to clean old addresses max 59, min 5"},
    {"stop", &Options::stop, "Stop the daemon"},
    {"fortigate-verbose", &Options::fortigateVerbose, "Verbose the Fortigate methods"},
    {"fortigate-status", &Options::fortigateStatus,
     "Get Current configuration of the Fortigate remediation method"},
    {"fortigate-detects", &Options::fortigateDetects,
     "Check IP using source address or destination address ? ( src or dst - default src)"},
    {"geoip-status", &Options::geoipStatus, "Ouput GeoIP config"},
    {"geoip-on", &Options::geoipOn, "Enable the GeoIP resolution"},
    {"geoip-off", &Options::geoipOff, "Disable the GeoIP resolution"},
    {"geoip-db", &Options::geoipDb, "Set the path to the GeoIP database ( default /usr/local/share/GeoIP )"},
    {"geoip-account", &Options::geoipAccount, "Set your MaxMind Account ID ( a numeric value)"},
    {"geoip-key", &Options::geoipKey, "Set the MaxMind License key"},
    {"geoip-update", &Options::geoipUpdate, "Launch MaxMind geoip databases update"},
    {"geoip-schedule", &Options::geoipSchedule,
     "Set the update schedule period in hour ( default each 2 hours)"},
    {"geoip-test", &Options::geoipTest, "Test a localization of an IP address "},
    {"geoip-allow", &Options::geoipAllow,
     "Separate all allowed countries by their Iso Codes by a comma ( default all)"},
    {"geoip-deny", &Options::geoipDeny,
     "Separate all denied countries by their Iso Codes by a comma ( default none - use \"all\" to deny all "
     "countries)"},
    {"geoip-except-ports", &Options::geoipExceptPorts,
     "A List of ports with a comma that will disable the GeoIP detection. useful for a mail server for "
     "example and you did not want to remediate everything comming to 25 port"},
    {"max-logsize", &Options::maxLogsize, "Set max log size in Mb before rotate ( default 100Mb)"},
    {"whitelist-add-domain", &Options::whitelistAddDomain, "do not detect an ip that resolve to a domain"},
    {"whitelist-del-domain", &Options::whitelistDelDomain, "Remove a whitelisted domain with its id number"},
    {"whitelist-list-domain", &Options::whitelistListDomain, "List whitelisted domains with id number"},
    {"quick-defaults", &Options::quickDefaults, "Add predefined whitelists and sources databases"},
    {"syslog-on", &Options::syslogOn, "Enable Log to syslog ( iptables format)"},
    {"syslog-off", &Options::syslogOff, "Disable Log to syslog"},
    {"log-status", &Options::logStatus, "Get logging configuration"},
    {"postgres-status", &Options::postgresStatus, "Get PostgreSQL status"},
    {"flowlogging-on", &Options::flowloggingOn, "Enable logging the flow"},
    {"flowlogging-off", &Options::flowloggingOff, "Enable logging the flow"},
    {"flowlogging-path", &Options::flowloggingPath, "Set the logging flow file path"},
    {"http-on", &Options::httpOn, "Enable the REST API service"},
    {"http-off", &Options::httpOff, "Disable the REST API service"},
    {"http-port", &Options::httpPort, "Set the REST API service listen port"},
    {"http-interface", &Options::httpInterface, "Set the REST API service listen interface"},
    {"http-key", &Options::httpKey, "Set the REST API Key"},
    {"http-nokey", &Options::httpNokey,
     "Set of comma-separated source IP addresses exempt from API key verification"},
    {"buffer-max-records", &Options::bufferMaxRecords, "Maximum entries in temporay buffer"},
    {"buffer-ttl", &Options::bufferTtl, "Packets TTL for a record stored in temporary buffer"},
    {"buffer-record-ttl", &Options::bufferRecordTtl, "Buffer record lifetime"},
    {"pfsense-enable", &Options::pfsenseEnable, "Enable remediation on pfSense Firewall"},
    {"pfsense-disable", &Options::pfsenseDisable, "Disable remediation on pfSense Firewall"},
    {"pfsense-alias", &Options::pfsenseAlias, "Set the alias object for storing IP addresses"},
    {"pfsense-apitoken", &Options::pfsenseApitoken, "Set API Client Token"},
    {"pfsense-ttl", &Options::pfsenseTtl, "Set the TTL of an IP addresse inside the Alias group"},
    {"pfsense-address", &Options::pfsenseAddress,
     "Set the address to the pfSense Firewall (eg https://192.168.1.1)"},
    {"pfsense-apiclient", &Options::pfsenseApiclient, "Set the API Client ID"},
    {"pfsense-status", &Options::pfsenseStatus, "Get pfSense remedation status"},
    {"pfsense-add", &Options::pfsenseAdd, "Add a new [address|file] inside your defined alias"},
    {"pfsense-del", &Options::pfsenseDel, "Delete [IP] from your defined alias"},
    {"pfsense-list", &Options::pfsenseList, "List stored IP"},
    {"pfsense-reset", &Options::pfsenseReset, "Reset the alias"},
    {"limit", &Options::limit, "Use a limit... ( see docs)"},
    {"pfsense-clean", &Options::pfsenseClean,
     "Clean expired records ( done automatically when running as daemon)"},
};

flags::Kind KindOf(const OptionSpec& spec) {
  switch (spec.member.index()) {
    case 0:
      return flags::Kind::Switch;
    case 1:
      return flags::Kind::Integer;
    default:
      return flags::Kind::Text;
  }
}

flags::Value ValueOf(const Options& options, const OptionSpec& spec) {
  flags::Value value;
  std::visit(
      [&](auto member) {
        const auto& field = options.*member;
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, bool>) value.on = field;
        if constexpr (std::is_same_v<Field, int64_t>) value.number = field;
        if constexpr (std::is_same_v<Field, std::string>) value.text = field;
      },
      spec.member);
  return value;
}

void Store(Options& options, const OptionSpec& spec, const flags::Value& value) {
  std::visit(
      [&](auto member) {
        auto& field = options.*member;
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, bool>) field = value.on;
        if constexpr (std::is_same_v<Field, int64_t>) field = value.number;
        if constexpr (std::is_same_v<Field, std::string>) field = value.text;
      },
      spec.member);
}

}  // namespace

std::span<const OptionSpec> OptionTable() { return kTable; }

std::vector<flags::Definition> OptionDefinitions() {
  const Options defaults;
  std::vector<flags::Definition> defs;
  defs.reserve(std::size(kTable));
  for (const OptionSpec& spec : kTable) {
    defs.push_back({std::string(spec.name), KindOf(spec), std::string(spec.help), ValueOf(defaults, spec)});
  }
  return defs;
}

ParsedOptions ParseOptions(std::string_view program, std::span<const std::string> args) {
  const std::vector<flags::Definition> defs = OptionDefinitions();
  flags::Parsed parsed = flags::Parse(defs, args);
  ParsedOptions result;
  result.outcome = parsed.outcome;
  if (parsed.outcome == flags::Outcome::Failed) result.text = parsed.error + "\n";
  if (parsed.outcome != flags::Outcome::Parsed) {
    result.text += "Usage of " + std::string(program) + ":\n" + flags::Listing(defs);
    return result;
  }
  for (size_t i = 0; i < defs.size(); ++i) Store(result.options, kTable[i], parsed.values[i]);
  result.options.rest = std::move(parsed.rest);
  return result;
}

std::optional<int> FinishParse(const ParsedOptions& parsed, std::ostream& err) {
  if (parsed.outcome == flags::Outcome::Parsed) return std::nullopt;
  err << parsed.text;
  err.flush();
  return parsed.outcome == flags::Outcome::Help ? 0 : 2;
}

size_t CharCount(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace dz::cli
