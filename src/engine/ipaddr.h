// Address operations of the engine: parsing and validating IPv4/IPv6 addresses and CIDR
// networks, the network keys of the mask walk, address numbers, private networks and
// the first IPv4 address of an interface. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace dz::engine {

// An IPv4 or IPv6 address or CIDR network (dotted IPv4 or IPv6 text, no leading zeros).
bool isIPAddress(std::string_view text);
// Not starting with "#" and an address or a CIDR network.
bool isIPOrCDIR(std::string_view text);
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
bool IsIPInCdir(std::string_view address, std::string_view cidr);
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

// First non-loopback IPv4 address of the interface; "127.0.0.1" for "lo" or when none.
std::string InterfaceToIPv4(const std::string& name);

}  // namespace dz::engine
