// Address operations: parsing and validating IPv4/IPv6 addresses and CIDR networks, the
// network keys of the mask walk, address numbers and private networks. Pure functions,
// safe on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dz {

// An IPv4 or IPv6 address or CIDR network (dotted IPv4 or IPv6 text, no leading zeros).
bool isIPAddress(std::string_view text);
// Not starting with "#" and an address or a CIDR network.
bool isIPOrCIDR(std::string_view text);
// Dotted IPv4, each part 0-255 in one to three digits, leading zeros allowed.
bool isValidIP(std::string_view text);
// isValidIP text, "/" and a prefix length 0-32.
bool isValidCIDR(std::string_view text);
bool isValidIPOrCIDR(std::string_view text);
// An address that is not IPv4 (an IPv4-mapped IPv6 address counts as IPv4).
bool IsIPv6(std::string_view text);
// IPv4 (also IPv4-mapped) as a number, first part most significant; 0 otherwise.
uint32_t ipToInt(std::string_view text);
std::string intToIP(uint32_t number);
// The network parses, the address parses and lies in it.
bool IsIPInCIDR(std::string_view address, std::string_view cidr);
// In 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool isIPisLocal(std::string_view address);

// Classful prefix length of an IPv4 address (8, 16 or 24); 0 when not IPv4.
int getMaskSize(std::string_view address);
// The network key of one prefix length (8, 16, 17-24, 32); "" otherwise or unparsable.
std::string transformIPWithMask(std::string_view address, int length);
// Fourth dot-separated part replaced by "0".
std::string transformIPWithZero(std::string_view address);
// Third and fourth dot-separated parts replaced by "0".
std::string transformIPMask16(std::string_view address);
// The eleven network keys of an IPv4 address by prefix length; empty otherwise.
std::map<int, std::string> getCIDRsFromIP(std::string_view address);

// Calls visit(length, key) for each of the eleven network keys, in ascending length,
// without allocating; the key view is valid only during the call. visit returns true to
// stop early. Nothing is visited for an address that is not IPv4.
template <class Visit>
void ForEachNetworkKey(std::string_view address, Visit&& visit);

// IPv6: addresses that are not IPv4 (nor IPv4-mapped). Canonical text is RFC 5952's
// (lower case, longest zero run as "::"), the form inet_ntop writes and list files use.
using IPv6Bytes = std::array<uint8_t, 16>;
// The 16 bytes of an IPv6 address; nothing for IPv4, IPv4-mapped or no address.
std::optional<IPv6Bytes> ParseIPv6(std::string_view text);
// The canonical text of an IPv6 address, or of an IPv6 network with its host bits
// cleared ("2001:DB8::5/64" -> "2001:db8::/64"); nothing for anything else.
std::optional<std::string> CanonicalIPv6(std::string_view text);
// The canonical text of an IPv6 address; any other text as it is.
std::string CanonicalAddress(std::string_view text);
// The key a list or whitelist entry is stored under: with canonicalIPv6, an IPv6 address
// or network in canonical form; any other text as it is.
std::string ListEntryKey(std::string_view text, bool canonicalIPv6);
// Loopback, unspecified, link-local (fe80::/10), site-local (fec0::/10), unique-local
// (fc00::/7) and multicast (ff00::/8): ranges that never carry an outside attacker.
bool isIPv6Local(std::string_view address);
// The 32 nibbles of an IPv6 address, lowest first, dot-separated ("1.0.0.0...8.b.d.0.1.0.0.2"),
// as blocklists are asked (RFC 5782); empty for anything else.
std::string ReverseIPv6Nibbles(std::string_view address);
// Writes the canonical text of the address into out (at least 46 bytes, no NUL), as
// inet_ntop would; its size.
size_t FormatIPv6(const IPv6Bytes& address, char* out);
// Why an address or network must never be blocked: it is, lies in or overlaps loopback
// (127.0.0.0/8, ::1), "this network" (0.0.0.0/8, ::), the limited broadcast
// 255.255.255.255 or multicast (224.0.0.0/4, ff00::/8). Nothing for any other text, text
// that is no address included. IPv4 may be dotted with leading zeros, or IPv4-mapped.
std::optional<std::string_view> ReservedRangeOf(std::string_view entry);
// An address ("/32" or "/128" implied) or network lies in or overlaps the other; false
// when either is no address.
bool NetworksOverlap(std::string_view a, std::string_view b);

// The prefix lengths of the IPv6 mask walk, narrowest first.
inline constexpr std::array<int, 5> kIPv6KeyLengths = {128, 64, 56, 48, 32};

// Calls visit(length, key) for each IPv6 network key of the address (canonical network
// and "/length", kIPv6KeyLengths in order) without allocating; the key view is valid only
// during the call. visit returns true to stop early. Nothing is visited for an address
// that is not IPv6.
template <class Visit>
void ForEachIPv6NetworkKey(std::string_view address, Visit&& visit);
// The same for an address already parsed.
template <class Visit>
void ForEachIPv6NetworkKey(const IPv6Bytes& address, Visit&& visit);

namespace detail {
// Writes the canonical "network/length" key into out (at least 56 bytes); its size.
size_t IPv6Key(const IPv6Bytes& address, int length, char* out);
// Dot positions of an IPv4 text for the key forms; false when it is not IPv4.
bool KeyParts(std::string_view address, size_t& lastDot, size_t& secondLastDot);
}  // namespace detail

template <class Visit>
void ForEachNetworkKey(std::string_view address, Visit&& visit) {
  size_t last = 0, second = 0;
  if (!detail::KeyParts(address, last, second)) return;
  char buf[64];
  auto emit = [&](int length, std::string_view head, std::string_view zeros) {
    // KeyParts bounds the address to 45 characters; the guard keeps that visible here.
    if (head.size() > 45 || zeros.size() > 3) return true;
    char* out = std::copy(head.begin(), head.end(), buf);
    out = std::copy(zeros.begin(), zeros.end(), out);
    *out++ = '/';
    if (length >= 10) *out++ = static_cast<char>('0' + length / 10);
    *out++ = static_cast<char>('0' + length % 10);
    return visit(length, std::string_view(buf, static_cast<size_t>(out - buf)));
  };
  if (emit(8, address.substr(0, second + 1), "0.0")) return;
  if (emit(16, address.substr(0, second + 1), "0.0")) return;
  for (int length = 17; length <= 24; ++length) {
    if (emit(length, address.substr(0, last + 1), "0")) return;
  }
  emit(32, address, "");
}

template <class Visit>
void ForEachIPv6NetworkKey(const IPv6Bytes& address, Visit&& visit) {
  char buf[56];
  for (int length : kIPv6KeyLengths) {
    if (visit(length, std::string_view(buf, detail::IPv6Key(address, length, buf)))) return;
  }
}

template <class Visit>
void ForEachIPv6NetworkKey(std::string_view address, Visit&& visit) {
  if (auto bytes = ParseIPv6(address)) ForEachIPv6NetworkKey(*bytes, visit);
}

}  // namespace dz
