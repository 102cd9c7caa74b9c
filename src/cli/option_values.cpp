#include "cli/option_values.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/fileutil.h"
#include "base/ipaddr.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/crowdsec_settings.h"
#include "platform/xdp.h"

namespace dz::cli {

namespace {

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
// The kernel keeps an ipset time-out of at most (UINT_MAX >> 1) / 1000 seconds and cuts a
// longer one silently; the start refuses what does not fit 32 bits at all.
constexpr int64_t kIpsetTimeoutMinutes = 2147483 / 60;
// Ten years: far past any use, and far below where the time arithmetic of the daemon
// (seconds and nanoseconds in 64 bits) could overflow.
constexpr int64_t kTenYearsMinutes = 10 * 365 * 24 * 60;
constexpr int64_t kTenYearsSeconds = kTenYearsMinutes * 60;
// The kernel's set name holds 31 characters; the IPv6 companion set appends "6".
constexpr size_t kIpsetNameMax = 30;

const IntegerRange kRanges[] = {
    {"delete-source", &Options::deleteSource, 1, kNoLimit, "a source id"},
    {"disable-source", &Options::disableSource, 1, kNoLimit, "a source id"},
    {"enable-source", &Options::enableSource, 1, kNoLimit, "a source id"},
    {"enable-ipv6-source", &Options::enableIpv6Source, 1, kNoLimit, "a source id"},
    {"disable-ipv6-source", &Options::disableIpv6Source, 1, kNoLimit, "a source id"},
    // The wait for one DNS answer; longer than an hour holds a check for nothing.
    {"dns-timeout", &Options::dnsTimeout, 1, 3600, "seconds"},
    {"packets-timeout", &Options::packetsTimeout, 1, 3600, "seconds"},
    {"update-schedule", &Options::updateSchedule, 1, kNoLimit, "minutes"},
    {"ipset-timeout", &Options::ipsetTimeout, 1, kIpsetTimeoutMinutes,
     "minutes, the longest time-out the kernel keeps for an ipset"},
    {"proxmox-timeout", &Options::proxmoxTimeout, 1, kTenYearsMinutes, "minutes"},
    {"proxmox-schedule", &Options::proxmoxSchedule, 1, kNoLimit, "minutes, kept within 5 to 59"},
    {"syslog-udp-port", &Options::syslogUdpPort, 1, 65535, "a UDP port"},
    {"fortigate-schedule", &Options::fortigateSchedule, 1, kNoLimit, "minutes"},
    {"geoip-account", &Options::geoipAccount, 1, kNoLimit, "a MaxMind account id"},
    {"geoip-schedule", &Options::geoipSchedule, 1, kNoLimit, "hours"},
    // The size is compared in bytes: a tebibyte is far past any log and far from overflow.
    {"max-logsize", &Options::maxLogsize, 1, 1024 * 1024, "megabytes"},
    {"whitelist-del-domain", &Options::whitelistDelDomain, 1, kNoLimit, "a domain id"},
    {"http-port", &Options::httpPort, 1, 65535, "a TCP port; 0 picks a free one"},
    {"buffer-max-records", &Options::bufferMaxRecords, 1, kNoLimit, "entries"},
    {"buffer-ttl", &Options::bufferTtl, 1, kTenYearsSeconds, "seconds"},
    {"buffer-record-ttl", &Options::bufferRecordTtl, 1, kTenYearsMinutes, "minutes"},
    {"pfsense-ttl", &Options::pfsenseTtl, 1, kTenYearsMinutes, "minutes"},
    {"limit", &Options::limit, 1, kNoLimit, "entries; 0 is no limit"},
    {"crowdsec-poll", &Options::crowdsecPoll, 1, settings::kCrowdSecMaxPoll,
     "seconds between two questions to the local API"},
};

// A bouncer key goes into a request header: printable, without spaces, of a sane length.
constexpr size_t kCrowdSecKeyMax = 1024;
// The machine login goes into a JSON body; cscli makes ids and passwords far shorter.
constexpr size_t kCrowdSecMachineMax = 128;
constexpr size_t kCrowdSecPasswordMax = 256;
// A first line of standard input longer than this is no password: stop reading there.
constexpr size_t kInputLineMax = 4096;

std::string Accepted(const IntegerRange& r) {
  if (r.max == kNoLimit) return fmt::format("accepted values are {} or more ({})", r.min, r.why);
  return fmt::format("accepted values are {} to {} ({})", r.min, r.max, r.why);
}

std::optional<std::string> RefusedInteger(const Options& o) {
  for (const IntegerRange& r : kRanges) {
    const int64_t value = o.*r.member;
    if (value == 0 || (value >= r.min && value <= r.max)) continue;
    return fmt::format("-{} {} refused: {}", r.name, value, Accepted(r));
  }
  return std::nullopt;
}

// Decimal digits only, as a number within the bounds.
std::optional<int64_t> DecimalIn(std::string_view text, int64_t min, int64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

bool IpsetNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// The set name is stored and used as given, in kernel requests and in the operator's own
// iptables rules: plain characters only, and room for the IPv6 companion's "6". Names of
// fewer than 3 characters are refused by every add.
bool UsableIpsetName(std::string_view name) {
  return name.size() >= 3 && name.size() <= kIpsetNameMax && name.front() != '-' &&
         std::all_of(name.begin(), name.end(), IpsetNameChar);
}

// The stored form (trimmed, lower case) is read item by item, each item whole.
bool UsablePortList(std::string_view ports) {
  std::string_view rest = TrimSpace(ports);
  while (true) {
    const size_t comma = rest.find(',');
    if (!DecimalIn(rest.substr(0, comma), 1, 65535)) return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<std::string> RefusedText(const Options& o) {
  if (CharCount(o.ipsetObject) > 1 && !UsableIpsetName(o.ipsetObject)) {
    return fmt::format(
        "-ipset-object {} refused: an IPSet name has 3 to {} characters, letters, digits and - _ . : "
        "(not starting with -)",
        o.ipsetObject, kIpsetNameMax);
  }
  if (!o.fortigateTimeout.empty() && !DecimalIn(o.fortigateTimeout, 1, kTenYearsMinutes)) {
    return fmt::format("-fortigate-timeout {} refused: accepted values are 1 to {} (minutes)",
                       o.fortigateTimeout, kTenYearsMinutes);
  }
  if (!o.fortigateDetects.empty() && o.fortigateDetects != "src" && o.fortigateDetects != "dst") {
    return fmt::format("-fortigate-detects {} refused: accepted values are src and dst", o.fortigateDetects);
  }
  if (CharCount(o.fortigateDummy) > 3 && !isValidIP(o.fortigateDummy)) {
    return fmt::format("-fortigate-dummy {} refused: an IPv4 address is needed", o.fortigateDummy);
  }
  // The daemon start hands the stored mode to the loader as it is.
  if (!o.xdpMode.empty() && !xdp::ParseMode(o.xdpMode)) {
    return fmt::format("-xdp-mode {} refused: accepted values are auto, native and generic", o.xdpMode);
  }
  if (!o.geoipExceptPorts.empty() && !UsablePortList(o.geoipExceptPorts)) {
    return fmt::format(
        "-geoip-except-ports {} refused: ports 1 to 65535 separated by commas, without spaces between them",
        o.geoipExceptPorts);
  }
  return std::nullopt;
}

// ---- CrowdSec ----

bool PrintableWithoutSpace(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// What keeps the text from being the local API's base address, or nothing. curl parses it
// here as the client will: what passes here is what the client asks.
std::optional<std::string> UnusableApiUrl(const std::string& url) {
  constexpr std::string_view kNeeded =
      "an http or https address with a host is needed (eg http://127.0.0.1:8080/)";
  // curl takes "http:///x" for the host x; the operator meant something else.
  const size_t slashes = url.find("://");
  if (!PrintableWithoutSpace(url) || slashes == std::string::npos || url.compare(slashes + 3, 1, "/") == 0)
    return std::string(kNeeded);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::string(kNeeded);
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string value = text;
    curl_free(text);
    return value;
  };
  const std::string scheme = ToLower(part(CURLUPART_SCHEME).value_or(""));
  if ((scheme != "http" && scheme != "https") || part(CURLUPART_HOST).value_or("").empty())
    return std::string(kNeeded);
  // A password in the address would sit in a plain settings file and in every report.
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD))
    return "no user or password in the address: the bouncer key has -crowdsec-key";
  if (part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT))
    return "the base address of the local API has no query or fragment";
  return std::nullopt;
}

// A file the daemon reads at each connection: named absolutely, since the daemon runs from
// another directory, and readable now.
std::optional<std::string> UnreadableFile(const std::string& path) {
  if (path.front() != '/') return "an absolute path is needed";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fmt::format("cannot read it: {}", std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
  return std::nullopt;
}

// Spaces inside are kept; at either end the settings file would lose them on reading.
bool UsablePassword(std::string_view password) {
  if (password.size() > kCrowdSecPasswordMax || password.front() == ' ' || password.back() == ' ')
    return false;
  return std::all_of(password.begin(), password.end(), [](char c) { return c >= ' ' && c < 0x7f; });
}

bool UsableNameList(std::string_view list) {
  const std::vector<std::string> items = settings::SplitCommaList(list);
  return !items.empty() && std::all_of(items.begin(), items.end(), PrintableWithoutSpace);
}

std::optional<std::string> RefusedCrowdSec(const Options& o) {
  if (!o.crowdsecUrl.empty()) {
    if (auto why = UnusableApiUrl(o.crowdsecUrl))
      return fmt::format("-crowdsec-url {} refused: {}", o.crowdsecUrl, *why);
  }
  // The key itself is never echoed, not even in part.
  if (!o.crowdsecKey.empty() &&
      (o.crowdsecKey.size() > kCrowdSecKeyMax || !PrintableWithoutSpace(o.crowdsecKey))) {
    return fmt::format("-crowdsec-key refused: a bouncer key is 1 to {} printable characters without spaces",
                       kCrowdSecKeyMax);
  }
  if (!o.crowdsecMachine.empty() &&
      (o.crowdsecMachine.size() > kCrowdSecMachineMax || !PrintableWithoutSpace(o.crowdsecMachine))) {
    return fmt::format(
        "-crowdsec-machine {} refused: a machine id is 1 to {} printable characters without spaces",
        o.crowdsecMachine, kCrowdSecMachineMax);
  }
  if (!o.crowdsecPassword.empty() && !UsablePassword(o.crowdsecPassword)) {
    return fmt::format(
        "-crowdsec-password refused: a machine password is 1 to {} printable characters, without "
        "control characters or spaces at either end",
        kCrowdSecPasswordMax);
  }
  const std::pair<std::string_view, const std::string*> files[] = {{"crowdsec-ca", &o.crowdsecCa},
                                                                   {"crowdsec-cert", &o.crowdsecCert},
                                                                   {"crowdsec-cert-key", &o.crowdsecCertKey}};
  for (const auto& [name, path] : files) {
    if (path->empty()) continue;
    if (auto why = UnreadableFile(*path)) return fmt::format("-{} {} refused: {}", name, *path, *why);
  }
  const std::pair<std::string_view, const std::string*> lists[] = {
      {"crowdsec-origins", &o.crowdsecOrigins},
      {"crowdsec-scenarios-containing", &o.crowdsecScenariosContaining},
      {"crowdsec-scenarios-not-containing", &o.crowdsecScenariosNotContaining}};
  for (const auto& [name, list] : lists) {
    if (list->empty() || UsableNameList(*list)) continue;
    return fmt::format("-{} {} refused: names separated by commas, printable characters without spaces", name,
                       *list);
  }
  return std::nullopt;
}

// ---- whitelist networks ----

// Prefix lengths as "/8, /16, /17 to /24 and /32": runs of three or more are joined.
std::string LengthList(const std::vector<int>& lengths) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < lengths.size();) {
    size_t j = i;
    while (j + 1 < lengths.size() && lengths[j + 1] == lengths[j] + 1) ++j;
    if (j - i >= 2) {
      parts.push_back(fmt::format("/{} to /{}", lengths[i], lengths[j]));
    } else {
      for (size_t k = i; k <= j; ++k) parts.push_back(fmt::format("/{}", lengths[k]));
    }
    i = j + 1;
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    text += i == 0 ? "" : (i + 1 == parts.size() ? " and " : ", ");
    text += parts[i];
  }
  return text;
}

// The walk's lengths, taken from the walk itself so this stays true when it changes.
std::vector<int> IPv4Lengths() {
  std::vector<int> lengths;
  ForEachNetworkKey("192.0.2.1", [&](int length, std::string_view) {
    lengths.push_back(length);
    return false;
  });
  std::sort(lengths.begin(), lengths.end());
  return lengths;
}

std::vector<int> IPv6Lengths() {
  std::vector<int> lengths(kIPv6KeyLengths.begin(), kIPv6KeyLengths.end());
  std::sort(lengths.begin(), lengths.end());
  return lengths;
}

// The key the walk makes at this length for the network's own address, or nothing.
std::optional<std::string> IPv4KeyAt(std::string_view address, int length) {
  std::optional<std::string> found;
  ForEachNetworkKey(address, [&](int l, std::string_view key) {
    if (l == length) found = std::string(key);
    return l == length;
  });
  return found;
}

std::optional<std::string> UnfindableIPv4(std::string_view entry, std::string_view address, int length) {
  const std::optional<std::string> key = IPv4KeyAt(address, length);
  if (!key) {
    return fmt::format(
        "Whitelist network {} refused: the check looks IPv4 networks up only by the prefix lengths {}", entry,
        LengthList(IPv4Lengths()));
  }
  if (*key != entry) {
    return fmt::format("Whitelist network {} refused: the check finds it only written as {}", entry, *key);
  }
  return std::nullopt;
}

std::optional<std::string> UnfindableEntry(std::string_view entry) {
  const size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = entry.substr(0, slash);
  const std::optional<int64_t> length = DecimalIn(entry.substr(slash + 1), 0, 128);
  if (!length) return std::nullopt;
  if (isValidCIDR(entry)) return UnfindableIPv4(entry, address, static_cast<int>(*length));
  if (!ParseIPv6(address)) return std::nullopt;
  const auto& lengths = kIPv6KeyLengths;
  if (std::find(lengths.begin(), lengths.end(), *length) != lengths.end()) return std::nullopt;
  return fmt::format(
      "Whitelist network {} refused: the check looks IPv6 networks up only by the prefix lengths {}", entry,
      LengthList(IPv6Lengths()));
}

}  // namespace

std::span<const IntegerRange> IntegerRanges() { return kRanges; }

std::optional<std::string> RefusedValue(const Options& o) {
  if (auto refused = RefusedInteger(o)) return refused;
  if (auto refused = RefusedText(o)) return refused;
  return RefusedCrowdSec(o);
}

std::optional<std::string> ReadInputValues(Options& o, int fd) {
  if (o.crowdsecPassword != "-") return std::nullopt;
  // One byte at a time: nothing past the first line is taken from the input.
  std::string line;
  while (line.size() < kInputLineMax) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fmt::format("-crowdsec-password - refused: cannot read standard input: {}",
                         std::strerror(errno));
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return "-crowdsec-password - refused: no password on the first line of standard input";
  o.crowdsecPassword = std::move(line);
  return std::nullopt;
}

std::optional<std::string> UnfindableWhitelist(const std::string& value) {
  if (!file_exists(value)) return UnfindableEntry(value);
  std::ifstream in(value);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (auto refused = UnfindableEntry(TrimSpace(line))) {
      return fmt::format("{} (line {} of {}): nothing imported", *refused, number, value);
    }
  }
  return std::nullopt;
}

}  // namespace dz::cli
