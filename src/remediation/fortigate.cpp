#include "remediation/fortigate.h"

#include "base/clock.h"

#include <atomic>
#include <charconv>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/fileutil.h"
#include "base/ipaddr.h"
#include "base/runflags.h"
#include "base/text.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "remediation/api_http.h"

namespace dz::remediation {
namespace {

constexpr std::string_view kObjectPrefix = "BrimtaPCAP:";
constexpr std::string_view kHostMask = " 255.255.255.255";
constexpr std::string_view kHostPrefix6 = "/128";
constexpr int64_t kDefaultTTLMinutes = 30;
constexpr const char* kDefaultPlaceholder = "10.1.254.254";
// Documentation range, so the placeholder never matches real traffic.
constexpr const char* kPlaceholder6 = "2001:db8:fe::fe";
constexpr int64_t kObjectColor = 6;

// The addresses believed to be on the firewall. Every operation takes the one lock briefly;
// a listing replaces the whole set.
class KnownAddresses {
 public:
  bool Contains(const std::string& ip) {
    std::lock_guard lock(mu_);
    return set_.contains(ip);
  }
  void Insert(const std::string& ip) {
    std::lock_guard lock(mu_);
    set_.insert(ip);
  }
  void Erase(const std::string& ip) {
    std::lock_guard lock(mu_);
    set_.erase(ip);
  }
  void Replace(std::unordered_set<std::string> next) {
    std::lock_guard lock(mu_);
    set_.swap(next);
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> set_;
};

// IPv4 objects live in firewall/address and the group DizidoDUrozavaFortigateIPset; IPv6
// ones in firewall/address6 and DizidoDUrozavaFortigateIPset6. Each family has its own
// known set, since each listing only sees its own objects.
struct Family {
  bool v6;
  std::string_view addressPath;
  std::string_view groupPath;
  KnownAddresses& known;
};

const Family& V4() {
  static KnownAddresses known;
  static const Family family{false, "cmdb/firewall/address", "cmdb/firewall/addrgrp/", known};
  return family;
}

const Family& V6() {
  static KnownAddresses known;
  static const Family family{true, "cmdb/firewall/address6", "cmdb/firewall/addrgrp6/", known};
  return family;
}

bool IPv6On() { return settings::Current()->DizidoDUrozavaIPv6 == 1; }

// IPv6 text goes to the IPv6 objects only while the switch is on.
const Family& FamilyOf(std::string_view ip) {
  return IPv6On() && ip.find(':') != std::string_view::npos ? V6() : V4();
}

int64_t Now() { return clock::Now(); }

int64_t TTLMinutes() {
  const int64_t ttl = settings::Current()->DizidoDUrozavaFortigateTTL;
  return ttl == 0 ? kDefaultTTLMinutes : ttl;
}

std::string Placeholder(const Family& f) {
  if (f.v6) return kPlaceholder6;
  const std::string dummy = settings::Current()->DizidoDUrozavaFortigateDummy;
  return dummy.empty() ? kDefaultPlaceholder : dummy;
}

std::string GroupName(const Family& f) {
  const auto cfg = settings::Current();
  return f.v6 ? cfg->DizidoDUrozavaFortigateIPset6 : cfg->DizidoDUrozavaFortigateIPset;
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

void DefaultVdom() {
  if (!settings::Current()->DizidoDUrozavaFortigateVdom.empty()) return;
  settings::Update([](settings::Config& c) {
    if (c.DizidoDUrozavaFortigateVdom.empty()) c.DizidoDUrozavaFortigateVdom = "root";
  });
}

Result<FortiListing> ListIPv4() {
  V4().known.Replace({});
  Result<std::string> body = FortiAPIGetAddresses();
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
  V4().known.Replace(std::move(known));
  return listing;
}

// Keys are "<canonical address>/<length>", whatever spelling the firewall returns.
Result<FortiListing> ListIPv6() {
  V6().known.Replace({});
  Result<std::string> body = FortiAPIGetAddresses6();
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
  V6().known.Replace(std::move(known));
  return listing;
}

Result<FortiListing> List(const Family& f) { return f.v6 ? ListIPv6() : ListIPv4(); }

Status AddAddress(const Family& f, const std::string& ip);

// With nothing to put in the group, the placeholder keeps it from being empty. Inside the
// placeholder's own add, a listing that still shows nothing ends the attempt instead of
// adding again without end.
Status KeepGroupOn(const Family& f, bool insidePlaceholderAdd) {
  const std::string dummy = Placeholder(f);
  log::Debug().Msgf("Add the IP {} for keep the group ON", dummy);
  if (insidePlaceholderAdd) {
    return Error{fmt::format("Fortigate: the placeholder {} is not listed after its creation", dummy)};
  }
  return AddAddress(f, dummy);
}

Status PutGroup(const Family& f, const std::string& leaveOut, bool insidePlaceholderAdd) {
  Result<FortiListing> listing = List(f);
  if (!listing) return listing.error();
  const std::string skip = ToLower(leaveOut);
  PostIPs members;
  for (const auto& entry : listing.value()) {
    std::string name = NameOf(entry.second);
    if (!leaveOut.empty() && ToLower(name) == skip) continue;
    members.Member.push_back({std::move(name)});
  }
  log::Debug().Msgf("Update Group with {} elements", members.Member.size());
  if (members.Member.empty()) return KeepGroupOn(f, insidePlaceholderAdd);
  const std::string group = GroupName(f);
  if (group.empty()) return GroupNotSet(f);
  Result<std::string> body = EncodePostIPs(members);
  if (!body) return Error{"Error PUT Group, marshaling JSON: " + body.error().text};
  Result<std::string> put = FortiAPIPUT(std::string(f.groupPath) + group, body.value());
  if (!put) return put.error();
  return {};
}

Result<std::string> EncodeObject(const Family& f, const std::string& address) {
  if (f.v6) {
    return EncodeAddress6(
        {ObjectName(f, address), address + std::string(kHostPrefix6), FortigateComment(), kObjectColor});
  }
  return EncodeAddress({ObjectName(f, address), address + "/32", FortigateComment(), kObjectColor});
}

Status AddAddress(const Family& f, const std::string& ip) {
  DefaultVdom();
  const std::optional<std::string> address = Canonical(f, ip);
  if (!address) return Error{ip + (f.v6 ? " is not a valid IPv6 address" : " is not a valid IPv4 address")};
  if (f.known.Contains(*address)) return {};
  Result<std::string> body = EncodeObject(f, *address);
  if (!body) return Error{"Error POST, marshaling JSON: " + body.error().text};
  Result<std::string> posted = FortiAPIPOST(std::string(f.addressPath), body.value());
  if (!posted) return Error{fmt::format("Error POSTING address: {} {}", ip, posted.error().text)};
  const std::optional<std::string> placeholder = Canonical(f, Placeholder(f));
  if (Status s = PutGroup(f, "", placeholder == address); !s) return s;
  f.known.Insert(*address);
  return {};
}

Status Del(const Family& f, const std::string& name) {
  // The group must no longer reference the object; whether that worked, the firewall
  // decides when it answers the DELETE.
  [[maybe_unused]] const Status rewritten = PutGroup(f, name, false);
  Result<std::string> deleted = FortiAPIDEL(std::string(f.addressPath) + "/" + EscapePathSegment(name));
  if (!deleted) return deleted.error();
  // Forget the address so that, found bad again, it is posted again.
  if (const std::string address = AddressOfObject(f, name); !address.empty()) f.known.Erase(address);
  return {};
}

void Scan(const Family& f) {
  Result<FortiListing> listing = List(f);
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
    if (Status s = Del(f, name); !s) log::Error().Err(s.error().text).Msgf("Error while remove {}", name);
  }
}

Status ListHuman(const Family& f, std::ostream& out) {
  Result<FortiListing> listing = List(f);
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

Result<Response> GetGroupJson(const Family& f) {
  const std::string group = GroupName(f);
  if (group.empty()) return GroupNotSet(f);
  Result<std::string> body = FortiAPIGet(std::string(f.groupPath) + group);
  if (!body) {
    if (run::Trace()) std::cout << "Error Parsing JSON\n";
    return Error{"Error Parsing JSON " + body.error().text};
  }
  if (run::Trace()) {
    std::cout << "******************** FortiAPIGet(JSON) *******************\n" << body.value() << "\n";
  }
  return DecodeResponse(body.value());
}

int64_t MemberCount(const Response& group) {
  int64_t members = 0;
  for (const GroupResult& result : group.Results) members += static_cast<int64_t>(result.Member.size());
  return members;
}

}  // namespace

Status FortiAddAddress(const std::string& ip) { return AddAddress(FamilyOf(ip), ip); }

Status FortiPutGroup(const std::string& leaveOut) { return PutGroup(V4(), leaveOut, false); }

Result<FortiListing> FortiListAddresses() { return ListIPv4(); }

Result<FortiListing> FortiListAddresses6() { return ListIPv6(); }

Status FortiDelAddress(const std::string& ip) {
  const Family& f = FamilyOf(ip);
  Result<FortiListing> listing = List(f);
  if (!listing) return listing.error();
  const std::string address = Canonical(f, ip).value_or(ip);
  const std::string subnet = address + std::string(f.v6 ? kHostPrefix6 : kHostMask);
  const auto it = listing->find(subnet);
  const std::string value = it == listing->end() ? std::string() : it->second;
  log::Debug().Msgf("Subnet: {} = <{}>", subnet, value);
  if (value.size() > 4) return Del(f, NameOf(value));
  return Error{ip + " is not found inside the list"};
}

Status FortiDel(const std::string& name) { return Del(V4(), name); }

void FortiListScan() {
  // FortiGate remediation off: nothing of ours to clean, and no key to complain about.
  if (settings::Current()->DizidoDUrozavaFortigateAPI != 1) return;
  Scan(V4());
  if (IPv6On()) Scan(V6());
}

Status FortiListAddressesHuman(std::ostream& out) {
  if (Status s = ListHuman(V4(), out); !s) return s;
  if (IPv6On()) return ListHuman(V6(), out);
  return {};
}

Result<Response> FortiGetGroupJson() { return GetGroupJson(V4()); }

Result<FortiCount> FortiAPICountAddresses() {
  Result<Response> group = FortiGetGroupJson();
  if (!group) return group.error();
  if (run::Trace()) {
    std::cout << "HTTP Method: " << group->HTTPMethod << "\nRevision: " << group->Revision << "\n";
  }
  FortiCount figures;
  figures.members = MemberCount(*group);
  if (group->Vdom.size() > 1 && settings::Current()->DizidoDUrozavaFortigateVdom.empty()) {
    settings::SET_INFO_STR("DizidoDUrozavaFortigateVdom", group->Vdom);
  }
  figures.version = fmt::format("{} Build {} Vdom {}", group->Version, group->Build, group->Vdom);
  return figures;
}

Result<int64_t> FortiCountAddresses6() {
  Result<Response> group = GetGroupJson(V6());
  if (!group) return group.error();
  return MemberCount(*group);
}

std::string FortigatePlaceholder6() { return kPlaceholder6; }

std::string FortigateComment() {
  const int64_t now = Now();
  return fmt::format("Added:{} | TTL:{}", TimeStampToDate(now), now + TTLMinutes() * 60);
}

bool FortiKnownAddress(const std::string& ip) {
  if (const std::optional<std::string> v6 = CanonicalIPv6(ip)) return V6().known.Contains(*v6);
  return V4().known.Contains(Canonical(V4(), ip).value_or(ip));
}

void ResetFortiKnownAddressesForTesting() {
  V4().known.Replace({});
  V6().known.Replace({});
}

}  // namespace dz::remediation
