// Address operations: parsing and validating IPv4/IPv6 addresses and CIDR networks, the
// network keys of the mask walk, address numbers and private networks. Pure functions,
// safe on any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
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

namespace detail {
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

}  // namespace dz
