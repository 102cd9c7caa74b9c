#include "remediation/ipset.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/ipaddr.h"
#include "platform/log.h"

namespace dz::remediation {

namespace {

constexpr std::string_view kNameCorrupted = "IPSet name corrupted or not defined";

// The 4 bytes of an IPv4 address, also when written in IPv6 form.
Result<ipset::Ipv4Bytes> ToIpv4Bytes(std::string_view address) {
  if (!isIPAddress(address) || IsIPv6(address)) {
    return Error{"IPSet address is not a valid IPv4 address"};
  }
  const uint32_t n = ipToInt(address);
  return ipset::Ipv4Bytes{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// The bytes and prefix length of an IPv6 address (a /128) or network, host bits cleared.
Result<ipset::Ipv6Net> ToIpv6Net(std::string_view address) {
  const std::optional<std::string> canonical = CanonicalIPv6(address);
  if (!canonical) return Error{"IPSet address is not a valid IPv6 address or network"};
  const size_t slash = canonical->find('/');
  const std::optional<IPv6Bytes> bytes = ParseIPv6(std::string_view(*canonical).substr(0, slash));
  if (!bytes) return Error{"IPSet address is not a valid IPv6 address or network"};
  ipset::Ipv6Net network{*bytes, 128};
  if (slash != std::string::npos) {
    network.prefix = static_cast<uint8_t>(settings::StrToInt64(canonical->substr(slash + 1)));
  }
  return network;
}

bool IPv6On(const settings::Config& cfg) { return cfg.DizidoDUrozavaIPv6 == 1; }

// The set's default timeout in seconds, from the timeout setting in minutes.
Result<uint32_t> TimeoutSeconds(const settings::Config& cfg) {
  const int64_t minutes = cfg.DizidoDUrozavaIpSetTimeout;
  // A negative or huge value would wrap into a nonsense kernel timeout.
  if (minutes < 0 || minutes > std::numeric_limits<uint32_t>::max() / 60) {
    return Error{"IPSet timeout out of range: " + std::to_string(minutes) + " minutes"};
  }
  return static_cast<uint32_t>(minutes * 60);
}

// An existing set is kept as it is: only a missing one needs a valid timeout.
Status EnsureSet(ipset::IpsetClient& client, const std::string& name, std::string_view type,
                 ipset::IpsetFamily family, const Result<uint32_t>& timeout) {
  if (client.Exists(name)) return {};
  if (!timeout) return timeout.error();
  return client.Create(name, type, family, *timeout);
}

// The exclusive add tells a new entry from a present one; only a present one is renewed.
template <class Entry>
Result<IpSetAdded> AddOrRenew(ipset::IpsetClient& client, const std::string& name, const Entry& entry,
                              uint32_t timeoutSeconds) {
  Status added = client.Add(name, entry, timeoutSeconds);
  if (added) return IpSetAdded::Added;
  if (added.error().kind != ErrorKind::Exists) return added.error();
  if (Status renewed = client.Renew(name, entry, timeoutSeconds); !renewed) return renewed.error();
  return IpSetAdded::Renewed;
}

// The kernel's longest entry timeout: a longer decision stays that long.
constexpr int64_t kLongestEntryTimeout = 2'147'483;

// An entry's own timeout for a decision of that many seconds: none (the set's default)
// without a duration, or when the set is made without timeouts.
uint32_t EntryTimeout(const settings::Config& cfg, int64_t durationSeconds) {
  if (durationSeconds <= 0 || cfg.DizidoDUrozavaIpSetTimeout <= 0) return 0;
  return static_cast<uint32_t>(std::min(durationSeconds, kLongestEntryTimeout));
}

Status Delete(ipset::IpsetClient& client, const std::string& name, std::string_view address, bool ipv6) {
  if (ipv6) {
    Result<ipset::Ipv6Net> network = ToIpv6Net(address);
    return network ? client.Del(name, *network) : Status(network.error());
  }
  Result<ipset::Ipv4Bytes> bytes = ToIpv4Bytes(address);
  return bytes ? client.Del(name, *bytes) : Status(bytes.error());
}

}  // namespace

std::string IPv6SetName(std::string_view name) { return std::string(name) + "6"; }

bool IsIPv6Entry(std::string_view address) { return CanonicalIPv6(address).has_value(); }

LocalIpset::LocalIpset(settings::Store& settings, ipset::IpsetClient& client)
    : settings_(settings), client_(client) {}

std::string LocalIpset::SetName(const settings::Config& cfg) {
  if (cfg.CrowdSecCyberCrimeIPfeed != 1) return cfg.DizidoDUrozavaIpSetObject;
  if (cfg.DizidoDUrozavaIpSetObject != kCrowdSecIpSet) {
    settings_.Update([](settings::Config& c) { c.DizidoDUrozavaIpSetObject = kCrowdSecIpSet; });
  }
  return std::string(kCrowdSecIpSet);
}

std::string LocalIpset::IpSetNameFor(std::string_view address) const {
  auto cfg = settings_.Current();
  const std::string& name = cfg->DizidoDUrozavaIpSetObject;
  return IPv6On(*cfg) && IsIPv6Entry(address) ? IPv6SetName(name) : name;
}

Status LocalIpset::initIpset() {
  auto cfg = settings_.Current();
  Result<uint32_t> timeout = TimeoutSeconds(*cfg);
  const std::string name = SetName(*cfg);
  if (name.empty()) {
    log::Error().Msg("IPSet object was not defined");
    return {};
  }
  if (Status ready = EnsureSet(client_, name, "hash:ip", ipset::IpsetFamily::Inet, timeout); !ready) {
    return ready;
  }
  if (!IPv6On(*cfg)) return {};
  // hash:net, not hash:ip: a CrowdSec decision may name a whole range; one address is
  // stored as a /128.
  return EnsureSet(client_, IPv6SetName(name), "hash:net", ipset::IpsetFamily::Inet6, timeout);
}

Result<IpSetAdded> LocalIpset::IpSetAddOrRenew(std::string_view address, int64_t durationSeconds) {
  auto cfg = settings_.Current();
  const uint32_t timeout = EntryTimeout(*cfg, durationSeconds);
  const bool ipv6On = IPv6On(*cfg);
  if (!ipv6On && IsIPv6(address)) return IpSetAdded::Added;
  const std::string name = SetName(*cfg);
  if (name.size() < 3) return Error{std::string(kNameCorrupted)};
  if (ipv6On && IsIPv6Entry(address)) {
    Result<ipset::Ipv6Net> network = ToIpv6Net(address);
    if (!network) return network.error();
    return AddOrRenew(client_, IPv6SetName(name), *network, timeout);
  }
  Result<ipset::Ipv4Bytes> bytes = ToIpv4Bytes(address);
  if (!bytes) return bytes.error();
  return AddOrRenew(client_, name, *bytes, timeout);
}

Status LocalIpset::IpSetAdd(std::string_view address) {
  Result<IpSetAdded> added = IpSetAddOrRenew(address);
  if (!added) return added.error();
  return {};
}

Status LocalIpset::DelIPSetIP(std::string_view address) {
  auto cfg = settings_.Current();
  const bool ipv6On = IPv6On(*cfg);
  if (!ipv6On && IsIPv6(address)) return {};
  const bool ipv6 = ipv6On && IsIPv6Entry(address);
  const std::string name = ipv6 ? IPv6SetName(SetName(*cfg)) : SetName(*cfg);
  Status status = Delete(client_, name, address, ipv6);
  if (status || status.error().kind == ErrorKind::Exists) return {};
  log::Debug().Msgf("DelIPSetIP object: {} from {} \"{}\"", address, name, status.error().text);
  return status;
}

Status LocalIpset::RemoveIPset(std::string_view name) {
  log::Debug().Msgf("RemoveIPset( {} )", name);
  return client_.Destroy(name);
}

void LocalIpset::IpSetUseName(std::string_view name) {
  auto cfg = settings_.Current();
  const std::string& current = cfg->DizidoDUrozavaIpSetObject;
  if (!current.empty()) {
    if (current == name) return;
    // The old sets go whatever happens: a failure is the kernel's to report.
    (void)RemoveIPset(current);
    if (IPv6On(*cfg)) (void)RemoveIPset(IPv6SetName(current));
  }
  if (!settings_.SET_INFO_STR("DizidoDUrozavaIpSetObject", name)) {
    log::Error().Msgf("IpSetUseName: unable to save DizidoDUrozavaIpSetObject {}", name);
  }
  settings_.Update([&](settings::Config& c) { c.DizidoDUrozavaIpSetObject = std::string(name); });
}

}  // namespace dz::remediation
