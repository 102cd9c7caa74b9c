#include "base/ipaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace dz {
namespace {

// An address in 16-byte form; IPv4 (and IPv4-mapped) addresses are flagged.
struct Ip {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<Ip> ParseIp(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would hide what follows it.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Copied to the stack: this runs several times for every address checked.
  char s[46];
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  Ip ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, s, ip.bytes.data() + 12) != 1) return std::nullopt;
    std::memcpy(ip.bytes.data(), kMappedPrefix, 12);
    ip.v4 = true;
    return ip;
  }
  // A zone ("%eth0") is not an address here.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  if (inet_pton(AF_INET6, s, ip.bytes.data()) != 1) return std::nullopt;
  ip.v4 = std::memcmp(ip.bytes.data(), kMappedPrefix, 12) == 0;
  return ip;
}

struct Net {
  Ip ip;
  int bits = 0;  // prefix length over the address's own width
};

std::optional<Net> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // An IPv4-mapped address written in IPv6 form keeps the IPv6 width for its prefix.
  bool dotted = text.substr(0, slash).find(':') == std::string_view::npos;
  int width = dotted ? 32 : 128;
  if (bits > width) return std::nullopt;
  return Net{*ip, dotted ? bits + 96 : bits};
}

bool Contains(const Net& net, const Ip& ip) {
  if (net.ip.v4 != ip.v4) return false;
  int bits = net.bits;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((net.ip.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

bool ValidOctet(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// The text with its last `count` dot-separated parts replaced by "0".
std::string ReplaceParts(std::string_view address, size_t count) {
  size_t cut = address.size();
  for (size_t i = 0; i < count; ++i) {
    size_t dot = cut == 0 ? std::string_view::npos : address.rfind('.', cut - 1);
    if (dot == std::string_view::npos) return std::string(address);
    cut = dot;
  }
  std::string out(address.substr(0, cut));
  for (size_t i = 0; i < count; ++i) out.append(".0");
  return out;
}

// Dotted IPv4 as isValidIP reads it (leading zeros allowed), in mapped form.
std::optional<Ip> ParseDotted(std::string_view text) {
  Ip ip;
  std::memcpy(ip.bytes.data(), kMappedPrefix, 12);
  ip.v4 = true;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    if ((part == 3) != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view octet = text.substr(0, dot);
    if (!ValidOctet(octet)) return std::nullopt;
    int value = 0;
    for (char c : octet) value = value * 10 + (c - '0');
    ip.bytes[12 + part] = static_cast<uint8_t>(value);
    text = part == 3 ? std::string_view() : text.substr(dot + 1);
  }
  return ip;
}

// An address (a network of its full width) or a network, its prefix over 128 bits;
// every spelling some enforcement point could take, so none slips past a range test.
std::optional<Net> ParseEntry(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  std::optional<Ip> ip = ParseIp(address);
  if (!ip && address.find(':') == std::string_view::npos) ip = ParseDotted(address);
  if (!ip) return std::nullopt;
  const bool dotted = address.find(':') == std::string_view::npos;
  const int width = dotted ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    if (len.empty() || len.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > width) return std::nullopt;
  }
  return Net{*ip, dotted ? bits + 96 : bits};
}

// Two networks overlap when the shorter prefix holds the other's first address.
bool Overlap(const Net& a, const Net& b) {
  const Net& wider = a.bits <= b.bits ? a : b;
  const Net& other = a.bits <= b.bits ? b : a;
  int bits = wider.bits;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((wider.ip.bytes[i] & mask) != (other.ip.bytes[i] & mask)) return false;
  }
  return true;
}

struct ReservedRange {
  std::string_view network;
  std::string_view name;
};

constexpr ReservedRange kReservedRanges[] = {
    {"127.0.0.0/8", "loopback (127.0.0.0/8)"},
    {"::1/128", "loopback (::1)"},
    {"0.0.0.0/8", "this network (0.0.0.0/8)"},
    {"::/128", "unspecified address (::)"},
    {"255.255.255.255/32", "limited broadcast (255.255.255.255)"},
    {"224.0.0.0/4", "multicast (224.0.0.0/4)"},
    {"ff00::/8", "multicast (ff00::/8)"},
};

}  // namespace

bool isIPAddress(std::string_view text) { return ParseIp(text).has_value(); }

bool isIPOrCIDR(std::string_view text) {
  if (!text.empty() && text.front() == '#') return false;
  return isIPAddress(text) || ParseCidr(text).has_value();
}

bool isValidIP(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.');
    if ((part == 3) != (dot == std::string_view::npos)) return false;
    if (!ValidOctet(text.substr(0, dot))) return false;
    text = part == 3 ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

bool isValidCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || !isValidIP(text.substr(0, slash))) return false;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 2 || (len.size() == 2 && len[0] == '0')) return false;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  return bits <= 32;
}

bool isValidIPOrCIDR(std::string_view text) { return isValidIP(text) || isValidCIDR(text); }

bool IsIPv6(std::string_view text) {
  auto ip = ParseIp(text);
  return ip && !ip->v4;
}

uint32_t ipToInt(std::string_view text) {
  auto ip = ParseIp(text);
  if (!ip || !ip->v4) return 0;
  const auto& b = ip->bytes;
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
}

std::string intToIP(uint32_t n) {
  return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xff) + "." +
         std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
}

bool IsIPInCIDR(std::string_view address, std::string_view cidr) {
  auto net = ParseCidr(cidr);
  auto ip = ParseIp(address);
  return net && ip && Contains(*net, *ip);
}

bool isIPisLocal(std::string_view address) {
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 as numbers: the address is parsed once.
  constexpr struct {
    uint32_t net, mask;
  } kPrivate[] = {{0x0a000000, 0xff000000}, {0xac100000, 0xfff00000}, {0xc0a80000, 0xffff0000}};
  uint32_t n = ipToInt(address);
  for (const auto& p : kPrivate) {
    if ((n & p.mask) == p.net) return true;
  }
  return false;
}

int getMaskSize(std::string_view address) {
  auto ip = ParseIp(address);
  if (!ip || !ip->v4) return 0;
  uint8_t first = ip->bytes[12];
  if (first < 128) return 8;
  if (first < 192) return 16;
  return 24;
}

std::string transformIPWithZero(std::string_view address) { return ReplaceParts(address, 1); }
std::string transformIPMask16(std::string_view address) { return ReplaceParts(address, 2); }

std::string transformIPWithMask(std::string_view address, int length) {
  if (!ParseIp(address)) return "";
  if (length == 32) return std::string(address) + "/32";
  if (length == 16 || length == 8) return transformIPMask16(address) + "/" + std::to_string(length);
  if (length >= 17 && length <= 24) return transformIPWithZero(address) + "/" + std::to_string(length);
  return "";
}

std::map<int, std::string> getCIDRsFromIP(std::string_view address) {
  std::map<int, std::string> keys;
  ForEachNetworkKey(address, [&](int length, std::string_view key) {
    keys.emplace(length, key);
    return false;
  });
  return keys;
}

std::optional<IPv6Bytes> ParseIPv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(text);
  if (!ip || ip->v4) return std::nullopt;
  return ip->bytes;
}

namespace {

void ClearHostBits(IPv6Bytes& bytes, int length) {
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(length - 8 * i, 0, 8);
    bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

std::string IPv6Text(const IPv6Bytes& bytes) {
  char out[56];
  return std::string(out, FormatIPv6(bytes, out));
}

char* WriteDecimal(unsigned value, char* out) {
  if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
  if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

}  // namespace

std::optional<std::string> CanonicalIPv6(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto bytes = ParseIPv6(text);
    if (!bytes) return std::nullopt;
    return IPv6Text(*bytes);
  }
  auto bytes = ParseIPv6(text.substr(0, slash));
  auto net = ParseCidr(text);
  if (!bytes || !net) return std::nullopt;
  ClearHostBits(*bytes, net->bits);
  return IPv6Text(*bytes) + "/" + std::to_string(net->bits);
}

std::string CanonicalAddress(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return std::string(text);
  auto bytes = ParseIPv6(text);
  return bytes ? IPv6Text(*bytes) : std::string(text);
}

std::string ListEntryKey(std::string_view text, bool canonicalIPv6) {
  if (!canonicalIPv6 || text.find(':') == std::string_view::npos) return std::string(text);
  return CanonicalIPv6(text).value_or(std::string(text));
}

bool isIPv6Local(std::string_view address) {
  auto bytes = ParseIPv6(address);
  if (!bytes) return false;
  const auto& b = *bytes;
  const bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](uint8_t v) { return v == 0; });
  if (zeroHead && b[15] <= 1) return true;                 // ::, ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  return b[0] == 0xff;                                     // ff00::/8
}

std::string ReverseIPv6Nibbles(std::string_view address) {
  auto bytes = ParseIPv6(address);
  if (!bytes) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(63);
  for (int i = 15; i >= 0; --i) {
    out += kHex[(*bytes)[i] & 0x0f];
    out += '.';
    out += kHex[(*bytes)[i] >> 4];
    if (i > 0) out += '.';
  }
  return out;
}

size_t FormatIPv6(const IPv6Bytes& address, char* out) {
  // inet_ntop's text (glibc), without its sprintf per group: the longest run of two or
  // more zero groups (the first of equal runs) becomes "::", and an address whose first
  // six groups are zero, or five zero and then ffff, ends in dotted IPv4.
  uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  int bestBase = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > bestLen) bestBase = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestBase = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = out;
  for (int i = 0; i < 8; ++i) {
    if (bestBase != -1 && i >= bestBase && i < bestBase + bestLen) {
      if (i == bestBase) *p++ = ':';
      continue;
    }
    if (i != 0) *p++ = ':';
    if (i == 6 && bestBase == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xffff))) {
      for (int b = 12; b < 16; ++b) {
        p = WriteDecimal(address[b], p);
        if (b < 15) *p++ = '.';
      }
      return static_cast<size_t>(p - out);
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = words[i] >> shift & 0xf;
      if (nibble != 0 || started || shift == 0) *p++ = kHex[nibble], started = true;
    }
  }
  if (bestBase != -1 && bestBase + bestLen == 8) *p++ = ':';
  return static_cast<size_t>(p - out);
}

namespace detail {

size_t IPv6Key(const IPv6Bytes& address, int length, char* out) {
  IPv6Bytes net = address;
  ClearHostBits(net, length);
  char* p = out + FormatIPv6(net, out);
  *p++ = '/';
  p = WriteDecimal(static_cast<unsigned>(length), p);
  return static_cast<size_t>(p - out);
}

bool KeyParts(std::string_view address, size_t& lastDot, size_t& secondLastDot) {
  if (getMaskSize(address) == 0) return false;
  lastDot = address.rfind('.');
  if (lastDot == std::string_view::npos || lastDot == 0) return false;
  secondLastDot = address.rfind('.', lastDot - 1);
  return secondLastDot != std::string_view::npos && address.size() <= 45;
}

}  // namespace detail

std::optional<std::string_view> ReservedRangeOf(std::string_view entry) {
  const std::optional<Net> net = ParseEntry(entry);
  if (!net) return std::nullopt;
  for (const ReservedRange& range : kReservedRanges) {
    if (Overlap(*net, *ParseEntry(range.network))) return range.name;
  }
  return std::nullopt;
}

bool NetworksOverlap(std::string_view a, std::string_view b) {
  const std::optional<Net> first = ParseEntry(a);
  const std::optional<Net> second = ParseEntry(b);
  return first && second && Overlap(*first, *second);
}

}  // namespace dz
