// The packet decoder against hand-built frames of every link type it knows: VLAN tags,
// IP options, fragments, other protocols, and truncated or inconsistent headers, which
// must be passed over without reading past the captured bytes (the sanitizer watches).
// IPv6 frames with each extension header, decided only when IPv6 is switched on. Also
// the detection line built from a decoded frame.
#include "intake/packet_decoder.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <arpa/inet.h>

#include <memory>
#include <optional>

#include "intake/frames.h"
#include "intake/pcap_scan.h"

namespace dz::intake {
namespace {

using testing::Addr;
using testing::Bytes;
using testing::Ipv4Fields;

// These EtherType values go into the protocol field of the Ethernet and SLL builders; raw and
// loopback frames carry no such field.
constexpr uint16_t kIPv4 = 0x0800;
constexpr uint16_t kIPv6 = 0x86dd;
constexpr uint16_t kArp = 0x0806;

// Values that a decoded packet is checked against later. The id 4660 is 0x1234, whose two bytes
// differ, so a swapped byte order would show up as a wrong number.
Ipv4Fields Fields(uint8_t protocol = 6) {
  Ipv4Fields f;
  f.src = Addr("203.0.113.9");
  f.dst = Addr("192.0.2.10");
  f.protocol = protocol;
  f.tos = 0x10;
  f.ttl = 57;
  f.id = 4660;
  return f;
}

// Source and destination ports differ in both builders, so a decoder that mixed them up would fail
// the port checks.
Bytes TcpPacket() { return testing::Ipv4(Fields(6), testing::Tcp(443, 22)); }
Bytes UdpPacket() { return testing::Ipv4(Fields(17), testing::Udp(5353, 53)); }

Bytes WithFields(Ipv4Fields f, const Bytes& transport) { return testing::Ipv4(f, transport); }

// Takes the head by value, so the caller's bytes stay as they were. The SLL VLAN case uses it to
// put a four-byte tag in front of an IP packet.
Bytes Cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Decodes from a heap copy of exactly the frame's size, so any read past it is caught.
std::optional<DecodedPacket> Decode(int linkType, const Bytes& frame, bool withIPv6 = false) {
  // For an empty frame this still yields a valid pointer to zero bytes. The copy is freed on
  // return, so callers may use only values that the packet holds itself.
  auto copy = std::make_unique<uint8_t[]>(frame.size());
  std::copy(frame.begin(), frame.end(), copy.get());
  // The captured size doubles as the wire length here, which is why the tests expect frameLength
  // to equal the frame's size.
  return DecodePacket(linkType, {copy.get(), frame.size()}, static_cast<uint32_t>(frame.size()), withIPv6);
}

// One row of a case table. A source port of 0 is the mark for "passed over", so a row that should
// decode needs a nonzero source port.
struct Case {
  const char* name;
  int linkType;
  Bytes frame;
  // Expected ports, or 0/0 when the frame is passed over.
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  // TCP is the default, so a UDP row that decodes has to name its transport, while a row that is
  // passed over can leave it out.
  Transport transport = Transport::Tcp;
};

// Builds the table afresh on each call. It serves the plain decoding test, the truncation test and
// the comparison with IPv6 switched on, so a new row has to hold in all three.
std::vector<Case> Cases() {
  Ipv4Fields options = Fields(6);
  // Four option bytes make the header 24 bytes long, so the ports 8080 and 80 come out only if the
  // decoder honours the header length instead of assuming 20.
  options.options = {0x94, 0x04, 0x00, 0x00};  // router alert
  Ipv4Fields longOptions = Fields(17);
  longOptions.options = Bytes(40, 0x01);  // IHL 15: forty bytes of NOP
  Ipv4Fields firstFragment = Fields(17);
  // A first fragment still carries the transport header, so its ports are expected to be read.
  firstFragment.fragment = 0x2000;  // more fragments, offset 0
  Ipv4Fields laterFragment = Fields(17);
  // The offset is 1480 bytes, so what follows the IP header is the middle of a datagram. Here it
  // looks like a UDP header with ports 3 and 4, which must not be taken as ports.
  laterFragment.fragment = 0x00b9;  // offset 185 * 8
  Ipv4Fields shortIhl = Fields(6);
  // An IHL of 4 means 16 bytes, less than the 20 that a valid IPv4 header needs.
  shortIhl.ihl = 4;
  Ipv4Fields longIhl = Fields(6);
  longIhl.ihl = 15;  // claims 60 bytes, 40 are there
  Ipv4Fields totalBelowHeader = Fields(6);
  // 16 is less than the 20-byte header itself, so the length contradicts the header and the packet
  // is passed over.
  totalBelowHeader.totalLength = 16;
  Ipv4Fields totalCutsTcp = Fields(6);
  // 30 minus the 20-byte IP header leaves 10 bytes for TCP, half of its minimum header. The
  // missing bytes are present in the frame, but the stated length rules them out.
  totalCutsTcp.totalLength = 30;
  Ipv4Fields offloaded = Fields(6);
  // With segmentation offload the host can capture a packet before its total length is filled in.
  // The row expects ports 1 and 2, so a zero must not be read as an empty packet.
  offloaded.totalLength = 0;
  Ipv4Fields padded = Fields(17);
  Ipv4Fields v6 = Fields(6);
  Bytes v6Packet = WithFields(v6, testing::Tcp(1, 2));
  // Changes the version nibble to 6 and leaves the rest as IPv4. The packet is 40 bytes, exactly
  // an IPv6 fixed header, so even with IPv6 switched on nothing is left to hold ports.
  v6Packet[0] = 0x65;

  Bytes paddedFrame = testing::Ethernet(kIPv4, WithFields(padded, testing::Udp(7, 9)));
  // The real content is 14 + 20 + 8 = 42 bytes, so 18 bytes of filler follow the UDP header. They
  // must not disturb the ports, yet they count in frameLength, which is 60.
  paddedFrame.resize(60, 0xee);  // Ethernet minimum frame
  Bytes cutTcp = testing::Ethernet(kIPv4, TcpPacket());
  // Leaves 48 of 54 bytes, so 14 bytes of the TCP header remain. The ports are among them, but a
  // header that is not whole is still passed over.
  cutTcp.resize(cutTcp.size() - 6);

  // Rows without ports are expected to be passed over. Two VLAN tags decode and five do not.
  // DLT_NULL carries the address family in the capturing host's byte order, so both orders are
  // accepted, while DLT_LOOP is defined as network order and accepts only that. The value 0x0040
  // is below 0x0600 and so is an 802.3 length, not an EtherType. The SCTP row has ports where UDP
  // has them, but its protocol number rules it out.
  return {
      {"ethernet tcp", DLT_EN10MB, testing::Ethernet(kIPv4, TcpPacket()), 443, 22},
      {"ethernet udp", DLT_EN10MB, testing::Ethernet(kIPv4, UdpPacket()), 5353, 53, Transport::Udp},
      {"802.1Q", DLT_EN10MB, testing::Ethernet(kIPv4, UdpPacket(), {0x8100}), 5353, 53, Transport::Udp},
      {"802.1ad + 802.1Q", DLT_EN10MB, testing::Ethernet(kIPv4, TcpPacket(), {0x88a8, 0x8100}), 443, 22},
      {"old QinQ", DLT_EN10MB, testing::Ethernet(kIPv4, TcpPacket(), {0x9100, 0x8100}), 443, 22},
      {"five VLAN tags", DLT_EN10MB, testing::Ethernet(kIPv4, TcpPacket(), std::vector<uint16_t>(5, 0x8100))},
      {"ethernet ipv6", DLT_EN10MB, testing::Ethernet(kIPv6, TcpPacket())},
      {"ethernet arp", DLT_EN10MB, testing::Ethernet(kArp, Bytes(28, 0))},
      {"802.3 length field", DLT_EN10MB, testing::Ethernet(0x0040, TcpPacket())},
      {"ethernet header only", DLT_EN10MB, testing::Ethernet(kIPv4, {})},
      {"ethernet padding after udp", DLT_EN10MB, paddedFrame, 7, 9, Transport::Udp},
      {"linux sll", DLT_LINUX_SLL, testing::Sll(kIPv4, UdpPacket()), 5353, 53, Transport::Udp},
      {"linux sll vlan", DLT_LINUX_SLL, testing::Sll(0x8100, Cat({0, 0x64, 0x08, 0x00}, TcpPacket())), 443,
       22},
      {"linux sll ipv6", DLT_LINUX_SLL, testing::Sll(kIPv6, TcpPacket())},
      {"linux sll2", DLT_LINUX_SLL2, testing::Sll2(kIPv4, TcpPacket()), 443, 22},
      {"linux sll2 arp", DLT_LINUX_SLL2, testing::Sll2(kArp, TcpPacket())},
      {"raw", DLT_RAW, TcpPacket(), 443, 22},
      {"linktype raw", 101, UdpPacket(), 5353, 53, Transport::Udp},
      {"ipv4 link", DLT_IPV4, TcpPacket(), 443, 22},
      {"raw ipv6", DLT_RAW, v6Packet},
      {"null little-endian", DLT_NULL, testing::Loopback(2, false, TcpPacket()), 443, 22},
      {"null big-endian", DLT_NULL, testing::Loopback(2, true, TcpPacket()), 443, 22},
      {"null ipv6", DLT_NULL, testing::Loopback(24, false, TcpPacket())},
      {"loop", DLT_LOOP, testing::Loopback(2, true, UdpPacket()), 5353, 53, Transport::Udp},
      {"loop in host order", DLT_LOOP, testing::Loopback(2, false, UdpPacket())},
      {"unknown link type", 105, testing::Ethernet(kIPv4, TcpPacket())},
      {"icmp", DLT_RAW, WithFields(Fields(1), Bytes(8, 0))},
      {"sctp", DLT_RAW, WithFields(Fields(132), testing::Udp(1, 2))},
      {"ip options", DLT_RAW, WithFields(options, testing::Tcp(8080, 80)), 8080, 80},
      {"ihl 15", DLT_RAW, WithFields(longOptions, testing::Udp(1000, 2000)), 1000, 2000, Transport::Udp},
      {"first fragment", DLT_RAW, WithFields(firstFragment, testing::Udp(3, 4)), 3, 4, Transport::Udp},
      {"later fragment", DLT_RAW, WithFields(laterFragment, testing::Udp(3, 4))},
      {"ihl below 5", DLT_RAW, WithFields(shortIhl, testing::Tcp(1, 2))},
      {"ihl past the data", DLT_RAW, WithFields(longIhl, testing::Tcp(1, 2))},
      {"total length below header", DLT_RAW, WithFields(totalBelowHeader, testing::Tcp(1, 2))},
      {"total length cuts tcp", DLT_RAW, WithFields(totalCutsTcp, testing::Tcp(1, 2))},
      {"total length 0 (offload)", DLT_RAW, WithFields(offloaded, testing::Tcp(1, 2)), 1, 2},
      {"captured tcp cut short", DLT_EN10MB, cutTcp},
      {"tcp data offset 4", DLT_RAW, WithFields(Fields(6), testing::Tcp(1, 2, 4))},
      {"tcp data offset past segment", DLT_RAW, WithFields(Fields(6), testing::Tcp(1, 2, 6))},
      {"udp length 4", DLT_RAW, WithFields(Fields(17), testing::Udp(1, 2, 4))},
      {"udp length 0 (jumbogram)", DLT_RAW, WithFields(Fields(17), testing::Udp(1, 2, 0)), 1, 2,
       Transport::Udp},
      {"empty", DLT_RAW, {}},
  };
}

TEST(PacketDecoderTest, EachFrameDecodesOrIsPassedOver) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::optional<DecodedPacket> p = Decode(c.linkType, c.frame);
    // No packet exists for such a row, so the field checks below are skipped and the loop goes on
    // to the next one.
    if (c.srcPort == 0) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    // A failed ASSERT leaves the whole test, which keeps the lines below from reading an empty
    // optional.
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->src, Addr("203.0.113.9"));
    EXPECT_EQ(p->dst, Addr("192.0.2.10"));
    EXPECT_EQ(p->srcPort, c.srcPort);
    EXPECT_EQ(p->dstPort, c.dstPort);
    EXPECT_EQ(p->transport, c.transport);
    EXPECT_EQ(p->tos, 0x10);
    EXPECT_EQ(p->ttl, 57);
    EXPECT_EQ(p->id, 4660);
    // Counts the whole frame with link header and padding, not the IP total length.
    EXPECT_EQ(p->frameLength, c.frame.size());
  }
}

// The first loop walks down from the full length until decoding fails, the second tries each
// length below that point. For the padded UDP frame of 60 bytes the walk stops at 41, so shortest
// is 42 and lengths 0 to 41 are tried. The second loop is what catches a decoder that fails at one
// length but accepts a shorter one.
TEST(PacketDecoderTest, EveryTruncationOfADecodableFrameIsPassedOver) {
  for (const Case& c : Cases()) {
    if (c.srcPort == 0) continue;
    SCOPED_TRACE(c.name);
    // The shortest prefix that still decodes is the frame up to the end of its ports'
    // header; nothing shorter may decode, and nothing may be read past the prefix.
    size_t shortest = c.frame.size();
    // The comparison happens before the decrement, so the body sees size - 1 down to 0 and the
    // unsigned counter never wraps inside it.
    for (size_t n = c.frame.size(); n-- > 0;) {
      if (!Decode(c.linkType, Bytes(c.frame.begin(), c.frame.begin() + n))) break;
      shortest = n;
    }
    for (size_t n = 0; n < shortest; ++n) {
      EXPECT_FALSE(Decode(c.linkType, Bytes(c.frame.begin(), c.frame.begin() + n))) << n;
    }
  }
}

// --- IPv6 ----------------------------------------------------------------------------------

using testing::Extension;
using testing::FragmentHeader;
using testing::OptionsHeader;

// Version, traffic class and flow label share the first four header bytes, here 0x6b812345. The
// traffic class straddles two bytes, so 0xb8 and 0x12345 come back only if the fields are split at
// the right nibbles.
testing::Ipv6Fields Fields6() {
  testing::Ipv6Fields f;
  f.trafficClass = 0xb8;
  f.flowLabel = 0x12345;
  f.hopLimit = 57;
  return f;
}

// The chain holds the extension headers placed between the fixed IPv6 header and the TCP header,
// in order; an empty chain puts TCP directly after the 40 bytes.
Bytes Tcp6(const std::vector<Extension>& chain = {}, testing::Ipv6Fields f = Fields6()) {
  return testing::Ipv6(f, 6, testing::Tcp(443, 22), chain);
}
Bytes Udp6(const std::vector<Extension>& chain = {}) {
  return testing::Ipv6(Fields6(), 17, testing::Udp(5353, 53), chain);
}

// These rows are decoded with IPv6 off, where each must be passed over, and with it on, where the
// ports decide what is expected.
std::vector<Case> Ipv6Cases() {
  const Extension hop = OptionsHeader(0);
  const Extension routing = OptionsHeader(43, 3);
  const Extension destination = OptionsHeader(60, 2);
  // This header counts its length in four-byte units, while the options and routing headers count
  // in eight-byte units, so walking past it needs a rule of its own.
  const Extension auth = testing::AuthenticationHeader();
  const Extension first = FragmentHeader(0, true);
  // Eight and nine headers sit on either side of the longest chain the decoder follows: the first
  // is expected to decode, the second is passed over.
  std::vector<Extension> eight(8, destination);
  std::vector<Extension> nine(9, destination);
  testing::Ipv6Fields offloaded = Fields6();
  offloaded.payloadLength = 0;
  testing::Ipv6Fields cutsTcp = Fields6();
  // Twelve bytes of payload are fewer than the 20 of a TCP header, although the full header is in
  // the frame.
  cutsTcp.payloadLength = 12;
  testing::Ipv6Fields cutsChain = Fields6();
  cutsChain.payloadLength = 12;
  Bytes overlong = Tcp6({hop});
  // Byte 40 starts the first extension header and byte 41 is its length in eight-byte units, not
  // counting the first: (9 + 1) * 8 = 80. Only 28 bytes follow the fixed header.
  overlong[41] = 9;  // claims 80 bytes of options
  Bytes badVersion = Tcp6();
  // On a raw link the version nibble alone picks the protocol. Read as IPv4, the protocol byte at
  // offset 9 is the 0x01 of the address 2001:db8::9, which is neither TCP nor UDP.
  badVersion[0] = 0x45;
  Bytes headerOnly = Tcp6();
  headerOnly.resize(40);
  Bytes padded = testing::Ethernet(kIPv6, Udp6());
  padded.resize(padded.size() + 20, 0xee);

  // AF_INET6 differs by system: 24, 28 and 30 are accepted as the BSD and Darwin values, Linux's
  // 10 is not. The EtherType and the version nibble must agree. A fragment with a nonzero offset
  // is passed over whether or not more follow, and ESP hides the ports by encryption.
  return {
      {"ethernet tcp", DLT_EN10MB, testing::Ethernet(kIPv6, Tcp6()), 443, 22},
      {"ethernet udp", DLT_EN10MB, testing::Ethernet(kIPv6, Udp6()), 5353, 53, Transport::Udp},
      {"ethernet padding after udp", DLT_EN10MB, padded, 5353, 53, Transport::Udp},
      {"802.1Q", DLT_EN10MB, testing::Ethernet(kIPv6, Tcp6(), {0x8100}), 443, 22},
      {"linux sll", DLT_LINUX_SLL, testing::Sll(kIPv6, Udp6()), 5353, 53, Transport::Udp},
      {"linux sll2", DLT_LINUX_SLL2, testing::Sll2(kIPv6, Tcp6()), 443, 22},
      {"raw", DLT_RAW, Tcp6(), 443, 22},
      {"linktype raw", 101, Udp6(), 5353, 53, Transport::Udp},
      {"null bsd", DLT_NULL, testing::Loopback(24, false, Tcp6()), 443, 22},
      {"null freebsd big-endian", DLT_NULL, testing::Loopback(28, true, Tcp6()), 443, 22},
      {"loop darwin", DLT_LOOP, testing::Loopback(30, true, Udp6()), 5353, 53, Transport::Udp},
      {"null linux family", DLT_NULL, testing::Loopback(10, false, Tcp6())},
      {"ipv4 link", DLT_IPV4, Tcp6()},
      {"ipv4 inside the ipv6 ethertype", DLT_EN10MB, testing::Ethernet(kIPv6, TcpPacket())},
      {"ipv6 inside the ipv4 ethertype", DLT_EN10MB, testing::Ethernet(kIPv4, Tcp6())},
      {"version 4 in the header", DLT_RAW, badVersion},
      {"hop-by-hop", DLT_RAW, Tcp6({hop}), 443, 22},
      {"routing", DLT_RAW, Udp6({routing}), 5353, 53, Transport::Udp},
      {"destination options", DLT_RAW, Tcp6({destination}), 443, 22},
      {"authentication", DLT_RAW, Tcp6({auth}), 443, 22},
      {"first fragment", DLT_RAW, Udp6({first}), 5353, 53, Transport::Udp},
      {"whole chain", DLT_RAW, Tcp6({hop, routing, first, auth, destination}), 443, 22},
      {"eight headers", DLT_RAW, Tcp6(eight), 443, 22},
      {"nine headers", DLT_RAW, Tcp6(nine)},
      {"later fragment", DLT_RAW, Udp6({FragmentHeader(185, false)})},
      {"later fragment with more", DLT_RAW, Tcp6({hop, FragmentHeader(1, true)})},
      {"esp", DLT_RAW, testing::Ipv6(Fields6(), 50, Bytes(40, 0x11))},
      {"esp after destination options", DLT_RAW,
       testing::Ipv6(Fields6(), 50, Bytes(40, 0x11), {destination})},
      {"no next header", DLT_RAW, testing::Ipv6(Fields6(), 59, testing::Tcp(1, 2))},
      {"mobility header", DLT_RAW, testing::Ipv6(Fields6(), 135, testing::Tcp(1, 2))},
      {"icmpv6", DLT_RAW, testing::Ipv6(Fields6(), 58, Bytes(8, 0))},
      {"options length past the data", DLT_RAW, overlong},
      {"payload length cuts tcp", DLT_RAW, Tcp6({}, cutsTcp)},
      {"payload length cuts the chain", DLT_RAW, Tcp6({routing}, cutsChain)},
      {"payload length 0 (offload)", DLT_RAW, Tcp6({hop}, offloaded), 443, 22},
      {"tcp data offset past segment", DLT_RAW, testing::Ipv6(Fields6(), 6, testing::Tcp(1, 2, 6))},
      {"header only", DLT_RAW, headerOnly},
  };
}

// Gives the 16 bytes in network order, as they stand in an IPv6 header, so they compare directly
// with src6 and dst6.
std::array<uint8_t, 16> Addr6(const char* text) {
  std::array<uint8_t, 16> bytes{};
  inet_pton(AF_INET6, text, bytes.data());
  return bytes;
}

TEST(PacketDecoderIpv6Test, EachFrameDecodesOrIsPassedOver) {
  for (const Case& c : Ipv6Cases()) {
    SCOPED_TRACE(c.name);
    // Switched off, IPv6 is passed over as before.
    EXPECT_FALSE(Decode(c.linkType, c.frame, false).has_value());
    std::optional<DecodedPacket> p = Decode(c.linkType, c.frame, true);
    if (c.srcPort == 0) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->ipv6);
    EXPECT_EQ(p->src6, Addr6("2001:db8::9"));
    EXPECT_EQ(p->dst6, Addr6("2001:db8:0:1::10"));
    EXPECT_EQ(p->srcPort, c.srcPort);
    EXPECT_EQ(p->dstPort, c.dstPort);
    EXPECT_EQ(p->transport, c.transport);
    // The IPv6 traffic class and hop limit arrive in the same tos and ttl fields that IPv4 uses;
    // only the flow label has a field of its own.
    EXPECT_EQ(p->tos, 0xb8);
    EXPECT_EQ(p->flowLabel, 0x12345u);
    EXPECT_EQ(p->ttl, 57);
    EXPECT_EQ(p->frameLength, c.frame.size());
  }
}

TEST(PacketDecoderIpv6Test, EveryTruncationOfADecodableFrameIsPassedOver) {
  for (const Case& c : Ipv6Cases()) {
    if (c.srcPort == 0) continue;
    SCOPED_TRACE(c.name);
    size_t shortest = c.frame.size();
    for (size_t n = c.frame.size(); n-- > 0;) {
      // The switch has to be on here. Without it the first probe would fail at once and the loops
      // would say nothing about IPv6 parsing.
      if (!Decode(c.linkType, Bytes(c.frame.begin(), c.frame.begin() + n), true)) break;
      shortest = n;
    }
    for (size_t n = 0; n < shortest; ++n) {
      EXPECT_FALSE(Decode(c.linkType, Bytes(c.frame.begin(), c.frame.begin() + n), true)) << n;
    }
  }
}

// Also covers the rows that claim IPv6 but carry IPv4 bytes: they must stay passed over when the
// switch is on.
TEST(PacketDecoderIpv6Test, IPv4FramesDecodeAlikeWithTheSwitchOn) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::optional<DecodedPacket> off = Decode(c.linkType, c.frame, false);
    std::optional<DecodedPacket> on = Decode(c.linkType, c.frame, true);
    // Once this holds, a value in one result means a value in the other, so both can be
    // dereferenced below.
    ASSERT_EQ(on.has_value(), off.has_value());
    if (!on) continue;
    EXPECT_FALSE(on->ipv6);
    EXPECT_EQ(DetectionLine("eth0", *on), DetectionLine("eth0", *off));
  }
}

// The text is lower case without leading zeros. Of two zero runs of equal length the first is
// shortened, and an IPv4-mapped address keeps its dotted tail.
TEST(PacketDecoderIpv6Test, AddressTextIsCanonical) {
  DecodedPacket p;
  p.ipv6 = true;
  p.src6 = Addr6("2001:0DB8:0000:0000:0001:0000:0000:0001");
  p.dst6 = Addr6("::ffff:192.0.2.1");
  EXPECT_EQ(AddressText::Source(p).view(), "2001:db8::1:0:0:1");
  EXPECT_EQ(AddressText::Destination(p).view(), "::ffff:192.0.2.1");
  // The longest plain form: eight groups of four digits and seven colons, 39 characters, which the
  // text buffer has to hold.
  p.src6 = Addr6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(AddressText::Source(p).view(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  // src6 still holds the previous address, so this shows that the ipv6 flag alone chooses which
  // field is printed.
  p.ipv6 = false;
  p.src = Addr("203.0.113.9");
  EXPECT_EQ(AddressText::Source(p).view(), "203.0.113.9");
}

TEST(PacketDecoderTest, FrameLengthIsTheWireLengthNotTheCapturedOne) {
  Bytes frame = testing::Ethernet(kIPv4, TcpPacket());
  // 54 bytes are captured of a frame said to be 1514 long on the wire, as with a short snapshot
  // length.
  auto p = DecodePacket(DLT_EN10MB, frame, 1514);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->frameLength, 1514u);
}

TEST(PacketDecoderTest, SupportedLinkTypes) {
  // Each type listed here also has decodable rows in the case tables; the two must be kept in step
  // when a link type is added.
  for (int t : {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, 101, DLT_IPV4, DLT_NULL, DLT_LOOP}) {
    EXPECT_TRUE(LinkTypeSupported(t)) << t;
  }
  EXPECT_FALSE(LinkTypeSupported(105));  // 802.11
}

TEST(PacketDecoderTest, AddressText) {
  EXPECT_EQ(Ipv4Text(0).view(), "0.0.0.0");
  EXPECT_EQ(Ipv4Text(0xffffffff).view(), "255.255.255.255");
  // Mixes octets of one, two and three digits with a zero in the middle, where dropped or padded
  // digits would show.
  EXPECT_EQ(Ipv4Text(Addr("10.0.100.9")).view(), "10.0.100.9");
  EXPECT_EQ(Ipv4Text(Addr("203.0.113.9")).view(), "203.0.113.9");
}

// LEN is the frame length, 14 + 20 + 20 = 54, not the IP total length of 40. PREC is 0x00 because
// the three lowest bits of 0xb8 are clear.
TEST(DetectionLineTest, TcpPacketGivesTheFullLine) {
  Ipv4Fields f = Fields(6);
  f.tos = 0xb8;
  Bytes frame = testing::Ethernet(kIPv4, testing::Ipv4(f, testing::Tcp(443, 22)));
  auto p = Decode(DLT_EN10MB, frame);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(DetectionLine("eth0", *p),
            "FIREHOL: PCAPDETECT: IN=eth0 OUT= MAC=00:00:00:00:00:00:00:00:00:00:00:00 "
            "SRC=203.0.113.9 DST=192.0.2.10 LEN=54 TOS=0xb8 PREC=0x00 TTL=57 ID=4660 PROTO=TCP "
            "SPT=443 DPT=22 WINDOW=0 RES=0x00 ACK URGP=0");
}

TEST(DetectionLineTest, PrecIsTheThreeLowestBitsAndTheBufferIsReplaced) {
  DecodedPacket p;
  p.src = Addr("198.51.100.7");
  p.dst = Addr("192.0.2.1");
  p.tos = 0x05;
  p.ttl = 1;
  p.id = 65535;
  p.frameLength = 60;
  p.transport = Transport::Udp;
  p.srcPort = 53;
  p.dstPort = 33434;
  // The builder is given a buffer that already has text, and the exact comparison below fails if
  // it appends instead of starting over.
  std::string line = "left over from the previous packet";
  BuildDetectionLine(line, "veth0", p);
  EXPECT_EQ(line,
            "FIREHOL: PCAPDETECT: IN=veth0 OUT= MAC=00:00:00:00:00:00:00:00:00:00:00:00 "
            "SRC=198.51.100.7 DST=192.0.2.1 LEN=60 TOS=0x05 PREC=0x05 TTL=1 ID=65535 PROTO=UDP "
            "SPT=53 DPT=33434 WINDOW=0 RES=0x00 ACK URGP=0");
}

// The IPv6 line has no TOS, PREC or ID and prints its numbers in decimal: 0xb8 is 184 and 0x12345
// is 74565. LEN is 14 + 40 + 8 + 8 = 70, with the options header counted.
TEST(DetectionLineTest, Ipv6PacketGivesTheIp6tablesLine) {
  auto p = Decode(DLT_EN10MB, testing::Ethernet(kIPv6, Udp6({OptionsHeader(0)})), true);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(DetectionLine("eth0", *p),
            "FIREHOL: PCAPDETECT: IN=eth0 OUT= MAC=00:00:00:00:00:00:00:00:00:00:00:00 "
            "SRC=2001:db8::9 DST=2001:db8:0:1::10 LEN=70 TC=184 HOPLIMIT=57 FLOWLBL=74565 PROTO=UDP "
            "SPT=5353 DPT=53 WINDOW=0 RES=0x00 ACK URGP=0");
}

}  // namespace
}  // namespace dz::intake
