#include "remediation/ipset.h"

#include <cstdint>
#include <limits>
#include <string>

#include "base/ipaddr.h"
#include "platform/ipset_client.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace dz::remediation {

namespace {

constexpr std::string_view kNameCorrupted = "IPSet name corrupted or not defined";

// The set name in force: with the CrowdSec feed on, the in-memory name becomes its set.
std::string SetName() {
  auto cfg = settings::Current();
  if (cfg->CrowdSecCyberCrimeIPfeed != 1) return cfg->DizidoDUrozavaIpSetObject;
  if (cfg->DizidoDUrozavaIpSetObject != kCrowdSecIpSet) {
    settings::Update([](settings::Config& c) { c.DizidoDUrozavaIpSetObject = kCrowdSecIpSet; });
  }
  return std::string(kCrowdSecIpSet);
}

// The 4 bytes of an IPv4 address, also when written in IPv6 form.
Result<ipset::Ipv4Bytes> ToIpv4Bytes(std::string_view address) {
  if (!isIPAddress(address) || IsIPv6(address)) {
    return Error{"IPSet address is not a valid IPv4 address"};
  }
  const uint32_t n = ipToInt(address);
  return ipset::Ipv4Bytes{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// The set's default timeout in seconds, from the timeout setting in minutes.
Result<uint32_t> TimeoutSeconds() {
  const int64_t minutes = settings::Current()->DizidoDUrozavaIpSetTimeout;
  // A negative or huge value would wrap into a nonsense kernel timeout.
  if (minutes < 0 || minutes > std::numeric_limits<uint32_t>::max() / 60) {
    return Error{"IPSet timeout out of range: " + std::to_string(minutes) + " minutes"};
  }
  return static_cast<uint32_t>(minutes * 60);
}

}  // namespace

Status initIpset() {
  Result<uint32_t> timeout = TimeoutSeconds();
  const std::string name = SetName();
  if (name.empty()) {
    log::Error().Msg("IPSet object was not defined");
    return {};
  }
  ipset::IpsetClient& client = ipset::IpsetClient::Shared();
  if (client.Exists(name)) return {};
  if (!timeout) return timeout.error();
  return client.Create(name, "hash:ip", ipset::IpsetFamily::Inet, *timeout);
}

Result<IpSetAdded> IpSetAddOrRenew(std::string_view address) {
  if (IsIPv6(address)) return IpSetAdded::Added;
  const std::string name = SetName();
  if (name.size() < 3) return Error{std::string(kNameCorrupted)};
  Result<ipset::Ipv4Bytes> bytes = ToIpv4Bytes(address);
  if (!bytes) return bytes.error();
  ipset::IpsetClient& client = ipset::IpsetClient::Shared();
  // The exclusive add tells a new entry from a present one; only a present one is renewed.
  Status added = client.Add(name, *bytes);
  if (added) return IpSetAdded::Added;
  if (added.error().kind != ErrorKind::Exists) return added.error();
  if (Status renewed = client.Renew(name, *bytes); !renewed) return renewed.error();
  return IpSetAdded::Renewed;
}

Status IpSetAdd(std::string_view address) {
  Result<IpSetAdded> added = IpSetAddOrRenew(address);
  if (!added) return added.error();
  return {};
}

Status DelIPSetIP(std::string_view address) {
  if (IsIPv6(address)) return {};
  const std::string name = SetName();
  Result<ipset::Ipv4Bytes> bytes = ToIpv4Bytes(address);
  Status status = bytes ? ipset::IpsetClient::Shared().Del(name, *bytes) : Status(bytes.error());
  if (status || status.error().kind == ErrorKind::Exists) return {};
  log::Debug().Msgf("DelIPSetIP object: {} from {} \"{}\"", address, name, status.error().text);
  return status;
}

Status RemoveIPset(std::string_view name) {
  log::Debug().Msgf("RemoveIPset( {} )", name);
  return ipset::IpsetClient::Shared().Destroy(name);
}

void IpSetUseName(std::string_view name) {
  const std::string current = settings::Current()->DizidoDUrozavaIpSetObject;
  if (!current.empty()) {
    if (current == name) return;
    // The old set goes whatever happens: a failure is the kernel's to report.
    (void)RemoveIPset(current);
  }
  if (!settings::SET_INFO_STR("DizidoDUrozavaIpSetObject", name)) {
    log::Error().Msgf("IpSetUseName: unable to save DizidoDUrozavaIpSetObject {}", name);
  }
  settings::Update([&](settings::Config& c) { c.DizidoDUrozavaIpSetObject = std::string(name); });
}

}  // namespace dz::remediation
