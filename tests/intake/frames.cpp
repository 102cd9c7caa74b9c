/*
 * Builds packets as byte vectors from the inside out: a transport header is wrapped in an IP
 * header, then in a link layer, and the finished frames can be written to a capture file. Each
 * builder returns a new vector, and no state is shared between calls. Length and header-size
 * fields follow the real bytes unless the caller overrides them, which changes the field alone and
 * so allows malformed packets. Checksums stay zero.
 */
#include "intake/frames.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <sys/time.h>

#include <stdexcept>

namespace dz::testing {
namespace {

// Stores in network byte order, whatever the host's. The vector must already reach past at + 1,
// since nothing here grows or checks it.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}

Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

uint32_t Addr(const std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) throw std::invalid_argument(dotted);
  return ntohl(a.s_addr);
}

Bytes Ipv4(const Ipv4Fields& f, const Bytes& transport) {
  Bytes h(20, 0);
  // Counted in 4-byte words: 8 bytes of options give 5 + 2 = 7. Only the low four bits of an
  // override reach the header.
  int ihl = f.ihl >= 0 ? f.ihl : static_cast<int>(5 + f.options.size() / 4);
  h[0] = static_cast<uint8_t>(0x40 | (ihl & 0x0f));
  h[1] = f.tos;
  size_t real = 20 + f.options.size() + transport.size();
  Put16(h, 2, static_cast<uint16_t>(f.totalLength >= 0 ? f.totalLength : static_cast<int>(real)));
  Put16(h, 4, f.id);
  Put16(h, 6, f.fragment);
  h[8] = f.ttl;
  h[9] = f.protocol;
  Put32(h, 12, f.src);
  Put32(h, 16, f.dst);
  return Concat(Concat(h, f.options), transport);
}

// Needs units of at least 1. With one unit the length byte is 0, as the first 8 bytes are not
// counted, and PadN covers the last 4 bytes.
Extension OptionsHeader(uint8_t type, int units) {
  Bytes h(static_cast<size_t>(units) * 8, 0);
  h[1] = static_cast<uint8_t>(units - 1);
  h[2] = 0x01;  // PadN over the rest
  h[3] = static_cast<uint8_t>(h.size() - 4);
  return {type, h};
}

Extension AuthenticationHeader() {
  Bytes h(16, 0);
  h[1] = 2;            // 16 bytes in 4-byte units, less two
  Put32(h, 4, 0x100);  // security parameters index
  return {51, h};
}

Extension FragmentHeader(uint16_t offset, bool more) {
  Bytes h(8, 0);
  // The offset sits above three low bits, the lowest being the more-fragments flag: offset 185
  // with more set gives 185 * 8 + 1 = 1481.
  Put16(h, 2, static_cast<uint16_t>(offset << 3 | (more ? 1 : 0)));
  Put32(h, 4, 0xabcd);
  return {44, h};
}

Bytes Ipv6(const Ipv6Fields& f, uint8_t protocol, const Bytes& payload, const std::vector<Extension>& chain) {
  Bytes h(40, 0);
  Put32(h, 0, 6u << 28 | static_cast<uint32_t>(f.trafficClass) << 20 | (f.flowLabel & 0xfffff));
  h[6] = chain.empty() ? protocol : chain.front().type;
  h[7] = f.hopLimit;
  for (const auto& [text, at] : {std::pair{f.src, 8}, std::pair{f.dst, 24}}) {
    if (inet_pton(AF_INET6, text.c_str(), h.data() + at) != 1) throw std::invalid_argument(text);
  }
  Bytes rest;
  for (size_t i = 0; i < chain.size(); ++i) {
    Bytes header = chain[i].header;
    // Links the chain: types 0 and 44 before protocol 6 put 0 in the fixed header, 44 in the first
    // extension and 6 in the second.
    header[0] = i + 1 < chain.size() ? chain[i + 1].type : protocol;
    rest = Concat(rest, header);
  }
  rest = Concat(rest, payload);
  // Counts extension headers and payload, but not the fixed 40 bytes.
  Put16(h, 4, static_cast<uint16_t>(f.payloadLength >= 0 ? f.payloadLength : static_cast<int>(rest.size())));
  return Concat(h, rest);
}

// The result is 20 bytes long whatever data offset is claimed, so a larger value points past the
// header.
Bytes Tcp(uint16_t srcPort, uint16_t dstPort, uint8_t dataOffsetWords) {
  Bytes t(20, 0);
  Put16(t, 0, srcPort);
  Put16(t, 2, dstPort);
  t[12] = static_cast<uint8_t>(dataOffsetWords << 4);
  t[13] = 0x02;  // SYN
  Put16(t, 14, 64240);
  return t;
}

Bytes Udp(uint16_t srcPort, uint16_t dstPort, int length) {
  Bytes u(8, 0);
  Put16(u, 0, srcPort);
  Put16(u, 2, dstPort);
  // The default covers the header alone; a caller that appends data must pass the length itself.
  Put16(u, 4, static_cast<uint16_t>(length >= 0 ? length : 8));
  return u;
}

Bytes Ethernet(uint16_t etherType, const Bytes& payload, const std::vector<uint16_t>& vlanTypes) {
  Bytes e = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  // Tags go between the addresses and the final EtherType, the first listed being outermost.
  for (uint16_t tpid : vlanTypes) {
    e.push_back(static_cast<uint8_t>(tpid >> 8));
    e.push_back(static_cast<uint8_t>(tpid));
    e.push_back(0x00);  // priority 0, VLAN 100
    e.push_back(0x64);
  }
  e.push_back(static_cast<uint8_t>(etherType >> 8));
  e.push_back(static_cast<uint8_t>(etherType));
  return Concat(e, payload);
}

Bytes Sll(uint16_t protocol, const Bytes& payload) {
  Bytes h(16, 0);
  Put16(h, 2, 1);  // ARPHRD_ETHER
  Put16(h, 4, 6);
  Put16(h, 14, protocol);
  return Concat(h, payload);
}

Bytes Sll2(uint16_t protocol, const Bytes& payload) {
  Bytes h(20, 0);
  Put16(h, 0, protocol);
  Put32(h, 4, 2);  // interface index
  Put16(h, 8, 1);  // ARPHRD_ETHER
  h[11] = 6;
  return Concat(h, payload);
}

Bytes Loopback(uint32_t family, bool bigEndian, const Bytes& payload) {
  Bytes h(4, 0);
  if (bigEndian) {
    Put32(h, 0, family);
  } else {
    // Lowest byte first on any host: family 2 becomes 02 00 00 00.
    for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(family >> (8 * i));
  }
  return Concat(h, payload);
}

Bytes EthernetTcp(const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort) {
  Ipv4Fields f;
  f.src = Addr(src);
  f.dst = Addr(dst);
  return Ethernet(0x0800, Ipv4(f, Tcp(srcPort, dstPort)));
}

Bytes EthernetUdp(const std::string& src, uint16_t srcPort, const std::string& dst, uint16_t dstPort) {
  Ipv4Fields f;
  f.src = Addr(src);
  f.dst = Addr(dst);
  f.protocol = 17;
  return Ethernet(0x0800, Ipv4(f, Udp(srcPort, dstPort)));
}

void WriteSavefile(const std::string& path, int linkType, const std::vector<Bytes>& frames) {
  pcap_t* dead = pcap_open_dead(linkType, 65536);
  if (dead == nullptr) throw std::runtime_error("pcap_open_dead");
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    // Copied before the close, because the message lives inside the handle.
    std::string error = pcap_geterr(dead);
    pcap_close(dead);
    throw std::runtime_error(error);
  }
  long second = 1700000000;
  for (const Bytes& frame : frames) {
    pcap_pkthdr header{};
    // Fixed times one second apart keep the file the same from run to run.
    header.ts.tv_sec = second++;
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

}  // namespace dz::testing
