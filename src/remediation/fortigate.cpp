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
constexpr std::string_view kAddressPath = "cmdb/firewall/address";
constexpr std::string_view kGroupPath = "cmdb/firewall/addrgrp/";
constexpr int64_t kDefaultTTLMinutes = 30;
constexpr const char* kDefaultPlaceholder = "10.1.254.254";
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

KnownAddresses& Known() {
  static KnownAddresses known;
  return known;
}

int64_t Now() { return clock::Now(); }

int64_t TTLMinutes() {
  const int64_t ttl = settings::Current()->DizidoDUrozavaFortigateTTL;
  return ttl == 0 ? kDefaultTTLMinutes : ttl;
}

std::string Placeholder() {
  const std::string dummy = settings::Current()->DizidoDUrozavaFortigateDummy;
  return dummy.empty() ? kDefaultPlaceholder : dummy;
}

std::string GroupName() { return settings::Current()->DizidoDUrozavaFortigateIPset; }

// The dotted form the firewall lists ("010.0.0.1" becomes "10.0.0.1"); nullopt when the
// text is not an IPv4 address.
std::optional<std::string> Canonical(const std::string& ip) {
  if (!isValidIP(ip)) return std::nullopt;
  return intToIP(ipToInt(ip));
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

// The dotted address behind one of the program's object names, or "".
std::string AddressOfObject(std::string_view name) {
  if (!name.starts_with(kObjectPrefix)) return {};
  name.remove_prefix(kObjectPrefix.size());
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

Status AddAddress(const std::string& ip);

// With nothing to put in the group, the placeholder keeps it from being empty. Inside the
// placeholder's own add, a listing that still shows nothing ends the attempt instead of
// adding again without end.
Status KeepGroupOn(bool insidePlaceholderAdd) {
  const std::string dummy = Placeholder();
  log::Debug().Msgf("Add the IP {} for keep the group ON", dummy);
  if (insidePlaceholderAdd) {
    return Error{fmt::format("Fortigate: the placeholder {} is not listed after its creation", dummy)};
  }
  return AddAddress(dummy);
}

Status PutGroup(const std::string& leaveOut, bool insidePlaceholderAdd) {
  Result<FortiListing> listing = FortiListAddresses();
  if (!listing) return listing.error();
  const std::string skip = ToLower(leaveOut);
  PostIPs members;
  for (const auto& entry : listing.value()) {
    std::string name = NameOf(entry.second);
    if (!leaveOut.empty() && ToLower(name) == skip) continue;
    members.Member.push_back({std::move(name)});
  }
  log::Debug().Msgf("Update Group with {} elements", members.Member.size());
  if (members.Member.empty()) return KeepGroupOn(insidePlaceholderAdd);
  const std::string group = GroupName();
  if (group.empty()) return Error{"IP addresses group not set"};
  Result<std::string> body = EncodePostIPs(members);
  if (!body) return Error{"Error PUT Group, marshaling JSON: " + body.error().text};
  Result<std::string> put = FortiAPIPUT(std::string(kGroupPath) + group, body.value());
  if (!put) return put.error();
  return {};
}

Status AddAddress(const std::string& ip) {
  DefaultVdom();
  const std::optional<std::string> address = Canonical(ip);
  if (!address) return Error{ip + " is not a valid IPv4 address"};
  if (Known().Contains(*address)) return {};
  const Address object{std::string(kObjectPrefix) + std::to_string(ipToInt(*address)), *address + "/32",
                       FortigateComment(), kObjectColor};
  Result<std::string> body = EncodeAddress(object);
  if (!body) return Error{"Error POST, marshaling JSON: " + body.error().text};
  Result<std::string> posted = FortiAPIPOST(std::string(kAddressPath), body.value());
  if (!posted) return Error{fmt::format("Error POSTING address: {} {}", ip, posted.error().text)};
  const std::optional<std::string> placeholder = Canonical(Placeholder());
  if (Status s = PutGroup("", placeholder == address); !s) return s;
  Known().Insert(*address);
  return {};
}

}  // namespace

Status FortiAddAddress(const std::string& ip) { return AddAddress(ip); }

Status FortiPutGroup(const std::string& leaveOut) { return PutGroup(leaveOut, false); }

Result<FortiListing> FortiListAddresses() {
  Known().Replace({});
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
  Known().Replace(std::move(known));
  return listing;
}

Status FortiDelAddress(const std::string& ip) {
  Result<FortiListing> listing = FortiListAddresses();
  if (!listing) return listing.error();
  const std::string subnet = Canonical(ip).value_or(ip) + std::string(kHostMask);
  const auto it = listing->find(subnet);
  const std::string value = it == listing->end() ? std::string() : it->second;
  log::Debug().Msgf("Subnet: {} = <{}>", subnet, value);
  if (value.size() > 4) return FortiDel(NameOf(value));
  return Error{ip + " is not found inside the list"};
}

Status FortiDel(const std::string& name) {
  // The group must no longer reference the object; whether that worked, the firewall
  // decides when it answers the DELETE.
  [[maybe_unused]] const Status rewritten = FortiPutGroup(name);
  Result<std::string> deleted = FortiAPIDEL(std::string(kAddressPath) + "/" + EscapePathSegment(name));
  if (!deleted) return deleted.error();
  // Forget the address so that, found bad again, it is posted again.
  if (const std::string address = AddressOfObject(name); !address.empty()) Known().Erase(address);
  return {};
}

void FortiListScan() {
  Result<FortiListing> listing = FortiListAddresses();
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
    if (Status s = FortiDel(name); !s) log::Error().Err(s.error().text).Msgf("Error while remove {}", name);
  }
}

Status FortiListAddressesHuman(std::ostream& out) {
  Result<FortiListing> listing = FortiListAddresses();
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

Result<Response> FortiGetGroupJson() {
  const std::string group = GroupName();
  if (group.empty()) return Error{"IP addresses group not set"};
  Result<std::string> body = FortiAPIGet(std::string(kGroupPath) + group);
  if (!body) {
    if (run::Trace()) std::cout << "Error Parsing JSON\n";
    return Error{"Error Parsing JSON " + body.error().text};
  }
  if (run::Trace()) {
    std::cout << "******************** FortiAPIGet(JSON) *******************\n" << body.value() << "\n";
  }
  return DecodeResponse(body.value());
}

Result<FortiCount> FortiAPICountAddresses() {
  Result<Response> group = FortiGetGroupJson();
  if (!group) return group.error();
  if (run::Trace()) {
    std::cout << "HTTP Method: " << group->HTTPMethod << "\nRevision: " << group->Revision << "\n";
  }
  FortiCount figures;
  for (const GroupResult& result : group->Results)
    figures.members += static_cast<int64_t>(result.Member.size());
  if (group->Vdom.size() > 1 && settings::Current()->DizidoDUrozavaFortigateVdom.empty()) {
    settings::SET_INFO_STR("DizidoDUrozavaFortigateVdom", group->Vdom);
  }
  figures.version = fmt::format("{} Build {} Vdom {}", group->Version, group->Build, group->Vdom);
  return figures;
}

std::string FortigateComment() {
  const int64_t now = Now();
  return fmt::format("Added:{} | TTL:{}", TimeStampToDate(now), now + TTLMinutes() * 60);
}

bool FortiKnownAddress(const std::string& ip) { return Known().Contains(Canonical(ip).value_or(ip)); }

void ResetFortiKnownAddressesForTesting() { Known().Replace({}); }

}  // namespace dz::remediation
