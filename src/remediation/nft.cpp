#include "remediation/nft.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/ipaddr.h"
#include "platform/log.h"

namespace dz::remediation {

namespace {

bool IPv6On(const settings::Config& cfg) { return cfg.DizidoDUrozavaIPv6 == 1; }

// The table and set names in force, checked again: the stored files may have been edited.
struct SetNames {
  std::string table;
  std::string set;
};

Result<SetNames> Names(const settings::Config& cfg, bool ipv6) {
  if (!IsValidNftTable(cfg.DizidoDUrozavaNftTable) || !IsValidNftSet(cfg.DizidoDUrozavaNftSet)) {
    return Error{"nftables table or set name is not valid", ErrorKind::Parse};
  }
  return SetNames{cfg.DizidoDUrozavaNftTable, cfg.DizidoDUrozavaNftSet + (ipv6 ? "6" : "")};
}

// An IPv4 network's prefix length: one or two digits, 1 to 32.
std::optional<int> Prefix(std::string_view text) {
  int length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size() || text.size() > 2) return std::nullopt;
  if (length < 1 || length > 32) return std::nullopt;
  return length;
}

Result<std::string> IPv4EntryText(std::string_view address) {
  const size_t slash = address.find('/');
  const std::string_view host = address.substr(0, slash);
  if (!isValidIP(host)) return Error{"nftables: not a valid IP address or network", ErrorKind::Parse};
  int length = 32;
  if (slash != std::string_view::npos) {
    const std::optional<int> prefix = Prefix(address.substr(slash + 1));
    if (!prefix) return Error{"nftables: not a valid IP address or network", ErrorKind::Parse};
    length = *prefix;
  }
  const uint32_t mask = length == 32 ? 0xffffffffu : ~(0xffffffffu >> length);
  const std::string network = intToIP(ipToInt(host) & mask);
  return length == 32 ? network : fmt::format("{}/{}", network, length);
}

// The set's default timeout in seconds, from the ipset timeout setting in minutes.
Result<int64_t> SetTimeoutSeconds(const settings::Config& cfg) {
  const int64_t minutes = cfg.DizidoDUrozavaIpSetTimeout;
  if (minutes < 0 || minutes > std::numeric_limits<uint32_t>::max() / 60) {
    return Error{fmt::format("nftables timeout out of range: {} minutes", minutes)};
  }
  return minutes * 60;
}

// Interval, so that a CrowdSec range fits beside single addresses.
std::string SetDefinition(const SetNames& names, bool ipv6, int64_t timeoutSeconds) {
  const std::string timeout = timeoutSeconds > 0 ? fmt::format(" timeout {}s;", timeoutSeconds) : "";
  return fmt::format("add set inet {} {} {{ type {}; flags interval, timeout;{} }}", names.table, names.set,
                     ipv6 ? "ipv6_addr" : "ipv4_addr", timeout);
}

// An existing table is never added to again: "add table" on it could change its flags.
Status EnsureSet(nft::NftClient& client, const settings::Config& cfg, bool ipv6,
                 const Result<int64_t>& timeout) {
  Result<SetNames> names = Names(cfg, ipv6);
  if (!names) return names.error();
  if (client.RunTerse(fmt::format("list set inet {} {}", names->table, names->set))) return {};
  if (!timeout) return timeout.error();
  Result<std::string> table = client.RunTerse(fmt::format("list table inet {}", names->table));
  if (!table && table.error().kind != ErrorKind::NotFound) return table.error();
  if (!table) {
    if (Result<std::string> added = client.Run("add table inet " + names->table); !added) {
      return added.error();
    }
  }
  Result<std::string> set = client.Run(SetDefinition(*names, ipv6, *timeout));
  if (!set) return set.error();
  log::Info().Msgf("nftables set {} {} created", names->table, names->set);
  return {};
}

// The longest element timeout nft takes (about three years): a longer decision, such as
// a "permanent" ban of ten years, stays that long instead of being refused.
constexpr int64_t kLongestElementTimeout = 99'999'999;

std::string Element(const SetNames& names, const std::string& entry, int64_t timeoutSeconds) {
  timeoutSeconds = std::min(timeoutSeconds, kLongestElementTimeout);
  const std::string timeout = timeoutSeconds > 0 ? fmt::format(" timeout {}s", timeoutSeconds) : "";
  return fmt::format("inet {} {} {{ {}{} }}", names.table, names.set, entry, timeout);
}

}  // namespace

Result<std::string> NftEntryText(std::string_view address) {
  if (std::optional<std::string> ipv6 = CanonicalIPv6(address)) {
    if (ipv6->ends_with("/0")) return Error{"nftables: a /0 network is refused", ErrorKind::Parse};
    if (ipv6->ends_with("/128")) ipv6->resize(ipv6->size() - 4);
    return *ipv6;
  }
  return IPv4EntryText(address);
}

bool IsValidNftTable(std::string_view name) { return nft::IsValidName(name); }

bool IsValidNftSet(std::string_view name) {
  return nft::IsValidName(name) && name.size() < nft::kMaxNameLength;
}

Nft::Nft(settings::Store& settings, nft::NftContexts& contexts) : settings_(settings), contexts_(contexts) {}

std::string Nft::NftSetNameFor(std::string_view address) const {
  auto cfg = settings_.Current();
  const bool ipv6 = IPv6On(*cfg) && CanonicalIPv6(address).has_value();
  return fmt::format("{} {}{}", cfg->DizidoDUrozavaNftTable, cfg->DizidoDUrozavaNftSet, ipv6 ? "6" : "");
}

Status Nft::NftInit() {
  auto cfg = settings_.Current();
  nft::NftClient client(contexts_);
  const Result<int64_t> timeout = SetTimeoutSeconds(*cfg);
  if (Status ready = EnsureSet(client, *cfg, /*ipv6=*/false, timeout); !ready) return ready;
  if (!IPv6On(*cfg)) return {};
  return EnsureSet(client, *cfg, /*ipv6=*/true, timeout);
}

Result<NftAdded> Nft::NftAddOrRenew(std::string_view address, int64_t timeoutSeconds) {
  auto cfg = settings_.Current();
  const bool ipv6 = CanonicalIPv6(address).has_value();
  if (ipv6 && !IPv6On(*cfg)) return NftAdded::Added;
  Result<std::string> entry = NftEntryText(address);
  if (!entry) return entry.error();
  Result<SetNames> names = Names(*cfg, ipv6);
  if (!names) return names.error();
  nft::NftClient client(contexts_);
  // A present element would keep its old expiry: it is replaced in one transaction, so
  // the address is never out of the set meanwhile.
  if (client.Run("get element " + Element(*names, *entry, 0))) {
    (void)client.Run(fmt::format("delete element {}\nadd element {}", Element(*names, *entry, 0),
                                 Element(*names, *entry, timeoutSeconds)));
    // A failure here means a range holds the address: it stays blocked by that range.
    return NftAdded::Present;
  }
  Result<std::string> added = client.Run("add element " + Element(*names, *entry, timeoutSeconds));
  if (!added) return added.error();
  return NftAdded::Added;
}

Status Nft::NftDel(std::string_view address) {
  auto cfg = settings_.Current();
  const bool ipv6 = CanonicalIPv6(address).has_value();
  if (ipv6 && !IPv6On(*cfg)) return {};
  Result<std::string> entry = NftEntryText(address);
  if (!entry) return entry.error();
  Result<SetNames> names = Names(*cfg, ipv6);
  if (!names) return names.error();
  Result<std::string> deleted = nft::NftClient(contexts_).Run("delete element " + Element(*names, *entry, 0));
  if (deleted || deleted.error().kind == ErrorKind::NotFound) return {};
  return deleted.error();
}

}  // namespace dz::remediation
