// Builders of captured frames for the capture tests: IPv4 or IPv6 (with extension headers)
// carrying TCP or UDP (or any other protocol), wrapped in each link layer, and savefiles
// written through libpcap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dz::testing {

using Bytes = std::vector<uint8_t>;

// Address number of a dotted IPv4 text.
uint32_t Addr(const std::string& dotted);

struct Ipv4Fields {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint8_t protocol = 6;
  uint8_t tos = 0;
  uint8_t ttl = 64;
  uint16_t id = 0;
  uint16_t fragment = 0;  // flags and offset as on the wire
  int totalLength = -1;   // -1: the real length
  int ihl = -1;           // -1: 5 plus the options
  Bytes options;          // padded by the caller to a multiple of 4
};

// An IPv4 packet around the transport bytes.
Bytes Ipv4(const Ipv4Fields& fields, const Bytes& transport);
struct Ipv6Fields {
  std::string src = "2001:db8::9";
  std::string dst = "2001:db8:0:1::10";
  uint8_t trafficClass = 0;
  uint32_t flowLabel = 0;
  uint8_t hopLimit = 64;
  int payloadLength = -1;  // -1: the real length
};

// One IPv6 extension header; its first byte (the next header) is filled in by Ipv6.
struct Extension {
  uint8_t type;
  Bytes header;
};
// Hop-by-hop (0), routing (43) or destination options (60) of units * 8 bytes.
Extension OptionsHeader(uint8_t type, int units = 1);
// An authentication header (51) of 16 bytes.
Extension AuthenticationHeader();
// A fragment header (44) at the offset, in 8-byte units.
Extension FragmentHeader(uint16_t offset, bool more);

// An IPv6 packet: the extension headers in order, then the protocol's bytes.
Bytes Ipv6(const Ipv6Fields& fields, uint8_t protocol, const Bytes& payload,
           const std::vector<Extension>& chain = {});

// A 20-byte TCP header (data offset in 32-bit words) and an 8-byte UDP header.
Bytes Tcp(uint16_t srcPort, uint16_t dstPort, uint8_t dataOffsetWords = 5);
Bytes Udp(uint16_t srcPort, uint16_t dstPort, int length = -1);

// Link layers.
Bytes Ethernet(uint16_t etherType, const Bytes& payload, const std::vector<uint16_t>& vlanTypes = {});
Bytes Sll(uint16_t protocol, const Bytes& payload);
Bytes Sll2(uint16_t protocol, const Bytes& payload);
Bytes Loopback(uint32_t family, bool bigEndian, const Bytes& payload);

// A TCP or UDP packet from src:srcPort to dst:dstPort on Ethernet.
Bytes EthernetTcp(const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort);
Bytes EthernetUdp(const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort);

// Writes the frames to a savefile of the link type with pcap_dump.
void WriteSavefile(const std::string& path, int linkType, const std::vector<Bytes>& frames);

}  // namespace dz::testing
