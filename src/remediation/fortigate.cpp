#include "remediation/fortigate.h"

#include <charconv>
#include <iostream>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/fileutil.h"
#include "base/ipaddr.h"
#include "base/text.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "remediation/api_http.h"

namespace dz::remediation {

// IPv4 objects live in firewall/address and the group DizidoDUrozavaFortigateIPset; IPv6
// ones in firewall/address6 and DizidoDUrozavaFortigateIPset6. Each family has its own
// known set, since each listing only sees its own objects.
struct FortiFamily {
  bool v6;
  std::string_view addressPath;
  std::string_view groupPath;
};

namespace {

constexpr std::string_view kObjectPrefix = "BrimtaPCAP:";
constexpr std::string_view kHostMask = " 255.255.255.255";
constexpr std::string_view kHostPrefix6 = "/128";
constexpr int64_t kDefaultTTLMinutes = 30;
constexpr const char* kDefaultPlaceholder = "10.1.254.254";
// Documentation range, so the placeholder never matches real traffic.
constexpr const char* kPlaceholder6 = "2001:db8:fe::fe";
constexpr int64_t kObjectColor = 6;

using Family = FortiFamily;

constexpr Family kV4{false, "cmdb/firewall/address", "cmdb/firewall/addrgrp/"};
constexpr Family kV6{true, "cmdb/firewall/address6", "cmdb/firewall/addrgrp6/"};

bool IPv6On(const settings::Config& cfg) { return cfg.DizidoDUrozavaIPv6 == 1; }

// IPv6 text goes to the IPv6 objects only while the switch is on.
const Family& FamilyOf(const settings::Config& cfg, std::string_view ip) {
  return IPv6On(cfg) && ip.find(':') != std::string_view::npos ? kV6 : kV4;
}

int64_t Now() { return clock::Now(); }

int64_t TTLMinutes(const settings::Config& cfg) {
  const int64_t ttl = cfg.DizidoDUrozavaFortigateTTL;
  return ttl == 0 ? kDefaultTTLMinutes : ttl;
}

std::string Comment(const settings::Config& cfg) {
  const int64_t now = Now();
  return fmt::format("Added:{} | TTL:{}", TimeStampToDate(now), now + TTLMinutes(cfg) * 60);
}

std::string Placeholder(const settings::Config& cfg, const Family& f) {
  if (f.v6) return kPlaceholder6;
  const std::string& dummy = cfg.DizidoDUrozavaFortigateDummy;
  return dummy.empty() ? kDefaultPlaceholder : dummy;
}

std::string GroupName(const settings::Config& cfg, const Family& f) {
  return f.v6 ? cfg.DizidoDUrozavaFortigateIPset6 : cfg.DizidoDUrozavaFortigateIPset;
}

Error GroupNotSet(const Family& f) {
  return Error{f.v6 ? "IPv6 addresses group not set" : "IP addresses group not set"};
}

// The form the firewall lists ("010.0.0.1" becomes "10.0.0.1", "2001:DB8::1" becomes
// "2001:db8::1"); nullopt when the text is not an address of the family.
std::optional<std::string> Canonical(const Family& f, const std::string& ip) {
  if (f.v6) return ip.find('/') == std::string::npos ? CanonicalIPv6(ip) : std::nullopt;
  if (!isValidIP(ip)) return std::nullopt;
  return intToIP(ipToInt(ip));
}

// "BrimtaPCAP:<number>" for IPv4, "BrimtaPCAP:<address>" for IPv6 (128 bits make a long
// number and the canonical text is unique as well).
std::string ObjectName(const Family& f, const std::string& address) {
  return std::string(kObjectPrefix) + (f.v6 ? address : std::to_string(ipToInt(address)));
}

// Piece `index` of the text split at sep (as a split into all pieces would give it);
// nullopt when there are fewer pieces.
std::optional<std::string_view> Piece(std::string_view text, char sep, size_t index) {
  for (size_t i = 0; i < index; ++i) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + 1);
  }
  return text.substr(0, text.find(sep));
}

// A listing value is "name||comment".
std::string NameOf(std::string_view value) {
  return std::string(TrimSpace(value.substr(0, value.find("||"))));
}

std::string_view CommentOf(std::string_view value) {
  const size_t at = value.find("||");
  return at == std::string_view::npos ? std::string_view() : value.substr(at + 2);
}

// The expiry in "Added:... | TTL:<seconds>"; 0 when the number does not read, nullopt when
// the comment lacks the pieces.
std::optional<int64_t> ExpiryOf(std::string_view comment) {
  const auto ttlPart = Piece(comment, '|', 1);
  if (!ttlPart) return std::nullopt;
  const auto number = Piece(*ttlPart, ':', 1);
  if (!number) return std::nullopt;
  return settings::StrToInt64(*number);
}

// The address behind one of the program's object names, or "".
std::string AddressOfObject(const Family& f, std::string_view name) {
  if (!name.starts_with(kObjectPrefix)) return {};
  name.remove_prefix(kObjectPrefix.size());
  if (f.v6) return CanonicalIPv6(name).value_or("");
  uint32_t number = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return {};
  return intToIP(number);
}

Result<std::string> EncodeObject(const settings::Config& cfg, const Family& f, const std::string& address) {
  if (f.v6) {
    return EncodeAddress6(
        {ObjectName(f, address), address + std::string(kHostPrefix6), Comment(cfg), kObjectColor});
  }
  return EncodeAddress({ObjectName(f, address), address + "/32", Comment(cfg), kObjectColor});
}

int64_t MemberCount(const Response& group) {
  int64_t members = 0;
  for (const GroupResult& result : group.Results) members += static_cast<int64_t>(result.Member.size());
  return members;
}

}  // namespace

bool FortiGate::KnownAddresses::Contains(const std::string& ip) const {
  std::lock_guard lock(mu_);
  return set_.contains(ip);
}

void FortiGate::KnownAddresses::Insert(const std::string& ip) {
  std::lock_guard lock(mu_);
  set_.insert(ip);
}

void FortiGate::KnownAddresses::Erase(const std::string& ip) {
  std::lock_guard lock(mu_);
  set_.erase(ip);
}

void FortiGate::KnownAddresses::Replace(std::unordered_set<std::string> next) {
  std::lock_guard lock(mu_);
  set_.swap(next);
}

FortiGate::FortiGate(settings::Store& settings, ApiLimits limits) : settings_(settings), limits_(limits) {}

FortiGate::KnownAddresses& FortiGate::Known(const Family& f) { return f.v6 ? known6_ : known4_; }

void FortiGate::DefaultVdom() {
  if (!settings_.Current()->DizidoDUrozavaFortigateVdom.empty()) return;
  settings_.Update([](settings::Config& c) {
    if (c.DizidoDUrozavaFortigateVdom.empty()) c.DizidoDUrozavaFortigateVdom = "root";
  });
}

Result<FortiListing> FortiGate::ListIPv4(const settings::Config& cfg) {
  known4_.Replace({});
  Result<std::string> body = FortiAPIGetAddresses(cfg, limits_);
  if (!body) return body.error();
  Result<AddressList> list = DecodeAddressList(body.value());
  if (!list) return Error{"Error FortiListAddresses() Unmarshal : " + list.error().text};
  FortiListing listing;
  std::unordered_set<std::string> known;
  for (const AddressRow& row : list->Results) {
    std::string first = row.Subnet.substr(0, row.Subnet.find(' '));
    if (!first.empty()) known.insert(std::move(first));
    listing[row.Subnet] = row.Name + "||" + row.Comment;
  }
  known4_.Replace(std::move(known));
  return listing;
}

// Keys are "<canonical address>/<length>", whatever spelling the firewall returns.
Result<FortiListing> FortiGate::ListIPv6(const settings::Config& cfg) {
  known6_.Replace({});
  Result<std::string> body = FortiAPIGetAddresses6(cfg, limits_);
  if (!body) return body.error();
  Result<Address6List> list = DecodeAddress6List(body.value());
  if (!list) return Error{"Error FortiListAddresses() Unmarshal : " + list.error().text};
  FortiListing listing;
  std::unordered_set<std::string> known;
  for (const Address6Row& row : list->Results) {
    const std::string subnet = CanonicalIPv6(row.IP6).value_or(row.IP6);
    if (subnet.ends_with(kHostPrefix6)) known.insert(subnet.substr(0, subnet.size() - kHostPrefix6.size()));
    listing[subnet] = row.Name + "||" + row.Comment;
  }
  known6_.Replace(std::move(known));
  return listing;
}

Result<FortiListing> FortiGate::List(const settings::Config& cfg, const Family& f) {
  return f.v6 ? ListIPv6(cfg) : ListIPv4(cfg);
}

// With nothing to put in the group, the placeholder keeps it from being empty. Inside the
// placeholder's own add, a listing that still shows nothing ends the attempt instead of
// adding again without end.
Status FortiGate::KeepGroupOn(const settings::Config& cfg, const Family& f, bool insidePlaceholderAdd) {
  const std::string dummy = Placeholder(cfg, f);
  log::Debug().Msgf("Add the IP {} for keep the group ON", dummy);
  if (insidePlaceholderAdd) {
    return Error{fmt::format("Fortigate: the placeholder {} is not listed after its creation", dummy)};
  }
  return AddAddress(cfg, f, dummy);
}

Status FortiGate::PutGroup(const settings::Config& cfg, const Family& f, const std::string& leaveOut,
                           bool insidePlaceholderAdd) {
  Result<FortiListing> listing = List(cfg, f);
  if (!listing) return listing.error();
  const std::string skip = ToLower(leaveOut);
  PostIPs members;
  for (const auto& entry : listing.value()) {
    std::string name = NameOf(entry.second);
    if (!leaveOut.empty() && ToLower(name) == skip) continue;
    members.Member.push_back({std::move(name)});
  }
  log::Debug().Msgf("Update Group with {} elements", members.Member.size());
  if (members.Member.empty()) return KeepGroupOn(cfg, f, insidePlaceholderAdd);
  const std::string group = GroupName(cfg, f);
  if (group.empty()) return GroupNotSet(f);
  Result<std::string> body = EncodePostIPs(members);
  if (!body) return Error{"Error PUT Group, marshaling JSON: " + body.error().text};
  Result<std::string> put = FortiAPIPUT(cfg, limits_, std::string(f.groupPath) + group, body.value());
  if (!put) return put.error();
  return {};
}

Status FortiGate::AddAddress(const settings::Config& cfg, const Family& f, const std::string& ip) {
  DefaultVdom();
  const std::optional<std::string> address = Canonical(f, ip);
  if (!address) return Error{ip + (f.v6 ? " is not a valid IPv6 address" : " is not a valid IPv4 address")};
  if (Known(f).Contains(*address)) return {};
  Result<std::string> body = EncodeObject(cfg, f, *address);
  if (!body) return Error{"Error POST, marshaling JSON: " + body.error().text};
  Result<std::string> posted = FortiAPIPOST(cfg, limits_, std::string(f.addressPath), body.value());
  if (!posted) return Error{fmt::format("Error POSTING address: {} {}", ip, posted.error().text)};
  const std::optional<std::string> placeholder = Canonical(f, Placeholder(cfg, f));
  if (Status s = PutGroup(cfg, f, "", placeholder == address); !s) return s;
  Known(f).Insert(*address);
  return {};
}

Status FortiGate::Del(const settings::Config& cfg, const Family& f, const std::string& name) {
  // The group must no longer reference the object; whether that worked, the firewall
  // decides when it answers the DELETE.
  [[maybe_unused]] const Status rewritten = PutGroup(cfg, f, name, false);
  Result<std::string> deleted =
      FortiAPIDEL(cfg, limits_, std::string(f.addressPath) + "/" + EscapePathSegment(name));
  if (!deleted) return deleted.error();
  // Forget the address so that, found bad again, it is posted again.
  if (const std::string address = AddressOfObject(f, name); !address.empty()) Known(f).Erase(address);
  return {};
}

void FortiGate::Scan(const settings::Config& cfg, const Family& f) {
  Result<FortiListing> listing = List(cfg, f);
  if (!listing) {
    log::Error().Err(listing.error().text).Msg("Error on FortiListScan()");
    return;
  }
  const int64_t now = Now();
  for (const auto& [subnet, value] : listing.value()) {
    const std::optional<int64_t> expiry = ExpiryOf(CommentOf(value));
    if (!expiry || now < *expiry) continue;
    const std::string name = NameOf(value);
    log::Info().Msgf("Remove stored ip {}/{} from Fortigate", name, subnet);
    if (Status s = Del(cfg, f, name); !s)
      log::Error().Err(s.error().text).Msgf("Error while remove {}", name);
  }
}

Status FortiGate::ListHuman(const settings::Config& cfg, const Family& f, std::ostream& out) {
  Result<FortiListing> listing = List(cfg, f);
  if (!listing) return listing.error();
  const int64_t now = Now();
  for (const auto& [subnet, value] : listing.value()) {
    const std::string_view comment = CommentOf(value);
    const std::string_view added = comment.substr(0, comment.find('|'));
    std::string state;
    if (const std::optional<int64_t> expiry = ExpiryOf(comment)) {
      state = *expiry >= now ? fmt::format("Expire in {}mn", (*expiry - now) / 60) : "Expired";
    }
    out << subnet << '\t' << NameOf(value) << '\t' << added << '\t' << state << '\n';
  }
  return {};
}

Result<Response> FortiGate::GetGroupJson(const settings::Config& cfg, const Family& f) const {
  const std::string group = GroupName(cfg, f);
  if (group.empty()) return GroupNotSet(f);
  Result<std::string> body = FortiAPIGet(cfg, limits_, std::string(f.groupPath) + group);
  if (!body) {
    if (log::TraceOn()) std::cout << "Error Parsing JSON\n";
    return Error{"Error Parsing JSON " + body.error().text};
  }
  if (log::TraceOn()) {
    std::cout << "******************** FortiAPIGet(JSON) *******************\n" << body.value() << "\n";
  }
  return DecodeResponse(body.value());
}

Status FortiGate::FortiAddAddress(const std::string& ip) {
  const auto cfg = settings_.Current();
  return AddAddress(*cfg, FamilyOf(*cfg, ip), ip);
}

Status FortiGate::FortiPutGroup(const std::string& leaveOut) {
  return PutGroup(*settings_.Current(), kV4, leaveOut, false);
}

Result<FortiListing> FortiGate::FortiListAddresses() { return ListIPv4(*settings_.Current()); }

Result<FortiListing> FortiGate::FortiListAddresses6() { return ListIPv6(*settings_.Current()); }

Status FortiGate::FortiDelAddress(const std::string& ip) {
  const auto cfg = settings_.Current();
  const Family& f = FamilyOf(*cfg, ip);
  Result<FortiListing> listing = List(*cfg, f);
  if (!listing) return listing.error();
  const std::string address = Canonical(f, ip).value_or(ip);
  const std::string subnet = address + std::string(f.v6 ? kHostPrefix6 : kHostMask);
  const auto it = listing->find(subnet);
  const std::string value = it == listing->end() ? std::string() : it->second;
  log::Debug().Msgf("Subnet: {} = <{}>", subnet, value);
  if (value.size() > 4) return Del(*cfg, f, NameOf(value));
  return Error{ip + " is not found inside the list"};
}

Status FortiGate::FortiDel(const std::string& name) { return Del(*settings_.Current(), kV4, name); }

void FortiGate::FortiListScan() {
  const auto cfg = settings_.Current();
  // FortiGate remediation off: nothing of ours to clean, and no key to complain about.
  if (cfg->DizidoDUrozavaFortigateAPI != 1) return;
  Scan(*cfg, kV4);
  if (IPv6On(*cfg)) Scan(*cfg, kV6);
}

Status FortiGate::FortiListAddressesHuman(std::ostream& out) {
  const auto cfg = settings_.Current();
  if (Status s = ListHuman(*cfg, kV4, out); !s) return s;
  if (IPv6On(*cfg)) return ListHuman(*cfg, kV6, out);
  return {};
}

Result<Response> FortiGate::FortiGetGroupJson() const { return GetGroupJson(*settings_.Current(), kV4); }

Result<FortiCount> FortiGate::FortiAPICountAddresses() {
  const auto cfg = settings_.Current();
  Result<Response> group = GetGroupJson(*cfg, kV4);
  if (!group) return group.error();
  if (log::TraceOn()) {
    std::cout << "HTTP Method: " << group->HTTPMethod << "\nRevision: " << group->Revision << "\n";
  }
  FortiCount figures;
  figures.members = MemberCount(*group);
  if (group->Vdom.size() > 1 && cfg->DizidoDUrozavaFortigateVdom.empty()) {
    settings_.SET_INFO_STR("DizidoDUrozavaFortigateVdom", group->Vdom);
  }
  figures.version = fmt::format("{} Build {} Vdom {}", group->Version, group->Build, group->Vdom);
  return figures;
}

Result<int64_t> FortiGate::FortiCountAddresses6() const {
  Result<Response> group = GetGroupJson(*settings_.Current(), kV6);
  if (!group) return group.error();
  return MemberCount(*group);
}

std::string FortiGate::FortigateComment() const { return Comment(*settings_.Current()); }

bool FortiGate::FortiKnownAddress(const std::string& ip) const {
  if (const std::optional<std::string> v6 = CanonicalIPv6(ip)) return known6_.Contains(*v6);
  return known4_.Contains(Canonical(kV4, ip).value_or(ip));
}

std::string FortigatePlaceholder6() { return kPlaceholder6; }

}  // namespace dz::remediation
