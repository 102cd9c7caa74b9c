// Address operations: validation forms, network keys of the mask walk, address numbers,
// private networks and the interface address.
#include "base/ipaddr.h"
#include "platform/interface_addr.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace dz::engine {
namespace {

TEST(IpAddr, Validation) {
  struct Case {
    const char* text;
    bool ip, cidr, ipOrCidr, address, record, v6;
  };
  const Case cases[] = {
      // text              isValidIP isValidCIDR isValidIPOrCIDR isIPAddress isIPOrCIDR IsIPv6
      {"10.0.0.1", true, false, true, true, true, false},
      {"010.0.0.1", true, false, true, false, false, false},
      {"10.0.0.256", false, false, false, false, false, false},
      {"10.0.0.1/32", false, true, true, false, true, false},
      {"10.0.0.0/8", false, true, true, false, true, false},
      {"10.0.0.0/33", false, false, false, false, false, false},
      {"10.0.0.0/08", false, false, false, false, true, false},
      {"2001:db8::1", false, false, false, true, true, true},
      {"2001:db8::/32", false, false, false, false, true, false},
      {"::ffff:10.0.0.1", false, false, false, true, true, false},
      {"#10.0.0.1", false, false, false, false, false, false},
      {"host.example", false, false, false, false, false, false},
      {"1.2.3.4-1.2.3.9", false, false, false, false, false, false},
      {"", false, false, false, false, false, false},
      {"1.2.3", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidIP(c.text), c.ip) << c.text;
    EXPECT_EQ(isValidCIDR(c.text), c.cidr) << c.text;
    EXPECT_EQ(isValidIPOrCIDR(c.text), c.ipOrCidr) << c.text;
    EXPECT_EQ(isIPAddress(c.text), c.address) << c.text;
    EXPECT_EQ(isIPOrCIDR(c.text), c.record) << c.text;
    EXPECT_EQ(IsIPv6(c.text), c.v6) << c.text;
  }
}

// The sv suffix keeps the zero byte in the view; a plain C string would end before it. Parsers
// such as inet_pton stop at a zero byte, so text beyond it could slip through unless the length is
// checked too.
TEST(IpAddr, EmbeddedNulIsNoAddress) {
  using namespace std::string_view_literals;
  EXPECT_FALSE(isIPOrCIDR("1.2.3.4\0x"sv));
  EXPECT_FALSE(isIPAddress("1.2.3.4\0"sv));
  EXPECT_EQ(ipToInt("10.0.0.1\0"sv), 0u);
}

TEST(IpAddr, Numbers) {
  // The first octet is the most significant: 10 * 16777216 + 1 = 167772161.
  EXPECT_EQ(ipToInt("10.0.0.1"), 167772161u);
  EXPECT_EQ(ipToInt("::ffff:10.0.0.1"), 167772161u);
  // 0 is the answer for what has no IPv4 number, so callers can't tell a bad text from an IPv6
  // address by it.
  EXPECT_EQ(ipToInt("::1"), 0u);
  EXPECT_EQ(ipToInt("garbage"), 0u);
  EXPECT_EQ(intToIP(167772161u), "10.0.0.1");
  EXPECT_EQ(intToIP(0xffffffffu), "255.255.255.255");
}

TEST(IpAddr, PrivateNetworksAndMembership) {
  EXPECT_TRUE(isIPisLocal("192.168.1.10"));
  EXPECT_TRUE(isIPisLocal("172.31.255.255"));
  EXPECT_TRUE(isIPisLocal("10.1.2.3"));
  EXPECT_FALSE(isIPisLocal("172.32.0.1"));
  EXPECT_FALSE(isIPisLocal("2001:db8::1"));
  EXPECT_TRUE(IsIPInCIDR("10.20.30.40", "10.20.0.0/15"));
  EXPECT_FALSE(IsIPInCIDR("10.22.0.1", "10.20.0.0/15"));
  EXPECT_TRUE(IsIPInCIDR("2001:db8::5", "2001:db8::/32"));
  // Text that can't be parsed, on either side, means no membership rather than an error.
  EXPECT_FALSE(IsIPInCIDR("10.0.0.1", "not-a-net"));
  EXPECT_FALSE(IsIPInCIDR("nope", "10.0.0.0/8"));
}

// Keys are looked up by mask length, and their text is made by zeroing whole octets, not single
// bits. That is why /17 keeps the 100 and /8 keeps the 51. Code that stores or looks up such keys
// must use the same text form, or equal networks won't match.
TEST(IpAddr, MaskWalkKeys) {
  auto keys = getCIDRsFromIP("198.51.100.7");
  ASSERT_EQ(keys.size(), 11u);
  EXPECT_EQ(keys[32], "198.51.100.7/32");
  EXPECT_EQ(keys[24], "198.51.100.0/24");
  EXPECT_EQ(keys[17], "198.51.100.0/17");
  EXPECT_EQ(keys[16], "198.51.0.0/16");
  EXPECT_EQ(keys[8], "198.51.0.0/8");
  // For these addresses the size follows the old address classes: first octet 10 gives 8, 172
  // gives 16, 198 gives 24. IPv6 gives 0.
  EXPECT_EQ(getMaskSize("10.0.0.1"), 8);
  EXPECT_EQ(getMaskSize("172.16.0.1"), 16);
  EXPECT_EQ(getMaskSize("198.51.100.7"), 24);
  EXPECT_EQ(getMaskSize("2001:db8::1"), 0);
  EXPECT_TRUE(getCIDRsFromIP("2001:db8::1").empty());
  EXPECT_TRUE(getCIDRsFromIP("garbage").empty());
  // The mapped form keeps its "::ffff:" prefix in the key, so it differs from the key of the plain
  // IPv4 address.
  EXPECT_EQ(getCIDRsFromIP("::ffff:1.2.3.4")[24], "::ffff:1.2.3.0/24");
  // An empty string means that no key exists, either for the mask or for the address.
  EXPECT_EQ(transformIPWithMask("1.2.3.4", 25), "");
  EXPECT_EQ(transformIPWithMask("nope", 24), "");
}

TEST(IpAddr, CanonicalIPv6) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not IPv6
  };
  // Equal addresses must give one spelling: lower case, no leading zeros, the longest zero run
  // shortened. With a mask the host bits go too: /33 keeps only the top bit of the third group, so
  // abcd becomes 8000.
  const Case cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0001:0000:0000:0000:0000:0005", "2001:db8:1::5"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal zero runs
      {"2001:db8:1:2::5/64", "2001:db8:1:2::/64"},    // host bits cleared
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"2001:db8:abcd:ef12::/33", "2001:db8:8000::/33"},
      {"::/0", "::/0"},
      {"2001:db8::/129", nullptr},
      {"2001:db8::/", nullptr},
      {"fe80::1%eth0", nullptr},
      {"::ffff:10.0.0.1", nullptr},  // IPv4 written in IPv6 form stays IPv4
      {"10.0.0.1", nullptr},
      {"2001:db8:::1", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = CanonicalIPv6(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.canonical) << c.text;
    }
  }
  EXPECT_EQ(CanonicalAddress("2001:DB8::0001"), "2001:db8::1");
  EXPECT_EQ(CanonicalAddress("198.51.100.7"), "198.51.100.7");
  // Text that isn't IPv6 comes back unchanged, so the function can be applied to mixed lists.
  EXPECT_EQ(CanonicalAddress("not:an address"), "not:an address");
  // The flag decides whether the entry is put into canonical form; with false the text is the key
  // as written.
  EXPECT_EQ(ListEntryKey("2001:DB8::/32", true), "2001:db8::/32");
  EXPECT_EQ(ListEntryKey("2001:DB8::/32", false), "2001:DB8::/32");
}

TEST(IpAddr, FormatIPv6WritesWhatInetNtopWrites) {
  // Zero runs of every length at every place, the dotted forms and random addresses.
  std::vector<IPv6Bytes> addresses;
  // Each pass zeroes the groups from base to base + len - 1. The others are non-zero because their
  // low byte is 1 + w, for example 0x2203 for w = 2, so no unplanned zero run appears.
  for (int base = 0; base < 8; ++base) {
    for (int len = 0; base + len <= 8; ++len) {
      IPv6Bytes a;
      for (int w = 0; w < 8; ++w) {
        const bool zero = w >= base && w < base + len;
        a[2 * w] = zero ? 0 : static_cast<uint8_t>(w * 17);
        a[2 * w + 1] = zero ? 0 : static_cast<uint8_t>(1 + w);
      }
      addresses.push_back(a);
    }
  }
  for (const char* text :
       {"::", "::1", "::2", "::ffff:1.2.3.4", "::1.2.3.4", "::0.0.1.0", "1::", "::ffff:0:0",
        "0:0:0:0:1::", "2001:db8:0:0:1:0:0:1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    IPv6Bytes a;
    ASSERT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    addresses.push_back(a);
  }
  // A fixed seed repeats the same addresses on each run, so a mismatch can be reproduced.
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < 20000; ++i) {
    IPv6Bytes a;
    for (auto& b : a) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      // Mostly zero bytes, so zero groups and runs are common.
      b = (x >> 60) < 9 ? 0 : static_cast<uint8_t>(x >> 40);
    }
    addresses.push_back(a);
  }
  for (const IPv6Bytes& a : addresses) {
    char expected[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a.data(), expected, sizeof expected), nullptr);
    // 46 bytes hold the longest text form with its terminator. The returned length bounds the
    // view, so the comparison doesn't rely on a terminator.
    char got[46];
    EXPECT_EQ(std::string_view(got, FormatIPv6(a, got)), expected);
  }
}

TEST(IpAddr, IPv6LocalRanges) {
  // The rows sit on range edges: febf:ffff::1 is in the last part of fe80::/10 and fdff:1:2::3 in
  // that of fc00::/7. Among the outside rows, fe00::1 lies below the link-local range and ::2 just
  // after loopback.
  for (const char* local :
       {"::1", "::", "fe80::1", "febf:ffff::1", "fec0::1", "fc00::1", "fdff:1:2::3", "ff02::1"}) {
    EXPECT_TRUE(isIPv6Local(local)) << local;
  }
  for (const char* outside :
       {"2001:db8::1", "2a00:1450::1", "fe00::1", "::2", "::ffff:10.0.0.1", "10.0.0.1", "x"}) {
    EXPECT_FALSE(isIPv6Local(outside)) << outside;
  }
}

TEST(IpAddr, IPv6BlocklistNibblesAndNetworkKeys) {
  // The example of RFC 5782.
  EXPECT_EQ(ReverseIPv6Nibbles("2001:db8:1:2:3:4:567:89ab"),
            "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2");
  EXPECT_EQ(ReverseIPv6Nibbles("198.51.100.7"), "");

  std::vector<std::pair<int, std::string>> keys;
  ForEachIPv6NetworkKey("2001:DB8:aaaa:bbcc:1:2:3:4", [&](int length, std::string_view key) {
    // The key arrives as a view; the pair stores its own string, so the list doesn't depend on the
    // walker's buffer.
    keys.emplace_back(length, key);
    // Returning false lets the walk go on, here from the longest prefix to the shortest.
    return false;
  });
  const std::vector<std::pair<int, std::string>> expected = {{128, "2001:db8:aaaa:bbcc:1:2:3:4/128"},
                                                             {64, "2001:db8:aaaa:bbcc::/64"},
                                                             {56, "2001:db8:aaaa:bb00::/56"},
                                                             {48, "2001:db8:aaaa::/48"},
                                                             {32, "2001:db8::/32"}};
  EXPECT_EQ(keys, expected);
  int visited = 0;
  // The comma expression counts the call and still returns false. IPv4, in either form, must not
  // reach the callback.
  ForEachIPv6NetworkKey("198.51.100.7", [&](int, std::string_view) { return ++visited, false; });
  ForEachIPv6NetworkKey("::ffff:1.2.3.4", [&](int, std::string_view) { return ++visited, false; });
  EXPECT_EQ(visited, 0);
}

TEST(IpAddr, InterfaceAddress) {
  EXPECT_EQ(InterfaceToIPv4("lo"), "127.0.0.1");
  // An unknown interface gives the loopback address, so the result alone doesn't show that the
  // lookup failed.
  EXPECT_EQ(InterfaceToIPv4("nosuchif0"), "127.0.0.1");
}

// Every spelling an enforcement point could take counts: dotted with leading zeros,
// IPv4-mapped, networks that merely overlap a range, and networks holding one.
TEST(ReservedRangeTest, AddressesAndNetworksInOrOverlappingARange) {
  struct Case {
    const char* entry;
    const char* range;  // nullptr: none
  } cases[] = {
      {"127.0.0.1", "loopback (127.0.0.0/8)"},
      {"127.255.3.4", "loopback (127.0.0.0/8)"},
      {"127.000.000.001", "loopback (127.0.0.0/8)"},
      {"::ffff:127.0.0.1", "loopback (127.0.0.0/8)"},
      {"127.0.0.0/8", "loopback (127.0.0.0/8)"},
      {"126.0.0.0/7", "loopback (127.0.0.0/8)"},
      {"::1", "loopback (::1)"},
      {"0.0.0.0", "this network (0.0.0.0/8)"},
      {"0.0.0.0/1", "loopback (127.0.0.0/8)"},  // the first range it meets
      {"0.0.0.0/6", "this network (0.0.0.0/8)"},
      {"0.0.0.0/0", "loopback (127.0.0.0/8)"},
      {"::", "unspecified address (::)"},
      {"::/0", "loopback (127.0.0.0/8)"},  // IPv4-mapped addresses are in it too
      {"::/112", "loopback (::1)"},
      {"255.255.255.255", "limited broadcast (255.255.255.255)"},
      {"255.255.255.0/24", "limited broadcast (255.255.255.255)"},
      {"224.0.0.7", "multicast (224.0.0.0/4)"},
      {"239.255.255.250", "multicast (224.0.0.0/4)"},
      {"192.0.0.0/2", "limited broadcast (255.255.255.255)"},
      {"230.0.0.0/7", "multicast (224.0.0.0/4)"},
      {"192.0.0.0/3", nullptr},
      {"ff02::1", "multicast (ff00::/8)"},
      {"8.8.8.8", nullptr},
      {"128.0.0.0/2", nullptr},
      {"1.0.0.0/8", nullptr},
      {"223.255.255.255", nullptr},
      {"240.0.0.1", nullptr},
      {"255.255.255.254", nullptr},
      {"2001:db8::1", nullptr},
      {"::2", nullptr},
      {"fe80::1", nullptr},
      {"not an address", nullptr},
      {"127.0.0.1/33", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> range = ReservedRangeOf(c.entry);
    if (c.range == nullptr) {
      EXPECT_FALSE(range) << c.entry << " -> " << *range;
    } else {
      EXPECT_EQ(range.value_or("none"), c.range) << c.entry;
    }
  }
  EXPECT_TRUE(NetworksOverlap("198.51.100.0/24", "198.51.100.9"));
  EXPECT_TRUE(NetworksOverlap("198.51.100.9", "198.51.100.9"));
  EXPECT_TRUE(NetworksOverlap("2001:db8::/32", "2001:db8:9::9"));
  EXPECT_FALSE(NetworksOverlap("198.51.101.0/24", "198.51.100.9"));
  EXPECT_FALSE(NetworksOverlap("::ffff:0:0/96", "2001:db8::1"));
  EXPECT_FALSE(NetworksOverlap("nonsense", "198.51.100.9"));
}

}  // namespace
}  // namespace dz::engine
