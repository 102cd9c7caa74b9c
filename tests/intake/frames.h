// Builders of captured frames for the capture tests: IPv4 with TCP or UDP (or any other
// protocol), wrapped in each link layer, and savefiles written through libpcap.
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
