#include "intake/packet_decoder.h"

#include <arpa/inet.h>
#include <pcap/dlt.h>

#include <algorithm>
#include <cstring>

#include "base/ipaddr.h"

namespace dz::intake {
namespace {

// Savefiles may carry the link-type number itself instead of the DLT value.
constexpr int kLinktypeRaw = 101;

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86dd;
constexpr uint16_t kEtherVlan = 0x8100;     // 802.1Q
constexpr uint16_t kEtherQinQ = 0x88a8;     // 802.1ad
constexpr uint16_t kEtherQinQOld = 0x9100;  // pre-standard double tagging
// More tags than any real network stacks; a frame claiming more is malformed.
constexpr int kMaxVlanTags = 4;
constexpr uint32_t kAfInet = 2;  // AF_INET in the loopback headers, the same on every OS
// AF_INET6 differs by the capturing OS: the BSDs 24, FreeBSD 28, Darwin 30.
constexpr uint32_t kAfInet6Bsd = 24;
constexpr uint32_t kAfInet6FreeBsd = 28;
constexpr uint32_t kAfInet6Darwin = 30;

constexpr size_t kEthernetHeader = 14;
constexpr size_t kSllHeader = 16;
constexpr size_t kSll2Header = 20;
constexpr size_t kLoopbackHeader = 4;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kIpv6Header = 40;

// IPv6 extension headers walked to reach the transport header.
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kRouting = 43;
constexpr uint8_t kFragment = 44;
constexpr uint8_t kAuthentication = 51;
constexpr uint8_t kDestinationOptions = 60;
constexpr size_t kExtensionMinHeader = 8;
// Real packets carry two or three; a longer chain is passed over instead of walked.
constexpr int kMaxExtensionHeaders = 8;

using Bytes = std::span<const uint8_t>;

uint16_t Be16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

uint32_t Be32(Bytes b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Where the network header starts and which IP version the link says it is; version 0
// leaves it to the header's first nibble (raw IP links carry both).
struct Network {
  size_t offset = 0;
  uint8_t version = 0;
};

bool IsVlan(uint16_t etherType) {
  return etherType == kEtherVlan || etherType == kEtherQinQ || etherType == kEtherQinQOld;
}

// The IP header given the EtherType in front of the payload at offset; each VLAN tag is
// 2 bytes of tag control and the inner EtherType.
std::optional<Network> EtherPayload(Bytes frame, uint16_t etherType, size_t offset) {
  for (int tags = 0; IsVlan(etherType); ++tags) {
    if (tags == kMaxVlanTags || frame.size() < offset + 4) return std::nullopt;
    etherType = Be16(frame, offset + 2);
    offset += 4;
  }
  if (etherType == kEtherIPv4) return Network{offset, 4};
  if (etherType == kEtherIPv6) return Network{offset, 6};
  return std::nullopt;
}

uint8_t LoopbackVersion(uint32_t family) {
  if (family == kAfInet) return 4;
  if (family == kAfInet6Bsd || family == kAfInet6FreeBsd || family == kAfInet6Darwin) return 6;
  return 0;
}

std::optional<Network> LoopbackPayload(Bytes frame, bool hostOrder) {
  if (frame.size() < kLoopbackHeader) return std::nullopt;
  uint32_t big = Be32(frame, 0);
  // DLT_NULL stores the family in the capturing host's byte order, which may not be ours.
  uint32_t little = static_cast<uint32_t>(frame[3]) << 24 | static_cast<uint32_t>(frame[2]) << 16 |
                    static_cast<uint32_t>(frame[1]) << 8 | frame[0];
  uint8_t version = LoopbackVersion(big);
  if (version == 0 && hostOrder) version = LoopbackVersion(little);
  if (version == 0) return std::nullopt;
  return Network{kLoopbackHeader, version};
}

// The IP header inside the frame, or nullopt when the link carries no IP.
std::optional<Network> NetworkOffset(int linkType, Bytes frame) {
  switch (linkType) {
    case DLT_EN10MB:
      if (frame.size() < kEthernetHeader) return std::nullopt;
      return EtherPayload(frame, Be16(frame, 12), kEthernetHeader);
    case DLT_LINUX_SLL:
      if (frame.size() < kSllHeader) return std::nullopt;
      return EtherPayload(frame, Be16(frame, 14), kSllHeader);
    case DLT_LINUX_SLL2:
      if (frame.size() < kSll2Header) return std::nullopt;
      return EtherPayload(frame, Be16(frame, 0), kSll2Header);
    case DLT_RAW:
    case kLinktypeRaw:
      return Network{0, 0};
    case DLT_IPV4:
      return Network{0, 4};
    case DLT_NULL:
      return LoopbackPayload(frame, true);
    case DLT_LOOP:
      return LoopbackPayload(frame, false);
    default:
      return std::nullopt;
  }
}

bool DecodeTransport(Bytes segment, DecodedPacket& out) {
  if (out.transport == Transport::Tcp) {
    if (segment.size() < kTcpMinHeader) return false;
    size_t dataOffset = static_cast<size_t>(segment[12] >> 4) * 4;
    if (dataOffset < kTcpMinHeader || dataOffset > segment.size()) return false;
  } else {
    if (segment.size() < kUdpHeader) return false;
    uint16_t length = Be16(segment, 4);
    // 0 is a jumbogram's UDP length; anything else below the header size is corrupt.
    if (length != 0 && length < kUdpHeader) return false;
  }
  out.srcPort = Be16(segment, 0);
  out.dstPort = Be16(segment, 2);
  return true;
}

std::optional<DecodedPacket> DecodeIpv4(Bytes ip, uint32_t frameLength) {
  if (ip.size() < kIpv4MinHeader || ip[0] >> 4 != 4) return std::nullopt;
  size_t headerLength = static_cast<size_t>(ip[0] & 0x0f) * 4;
  if (headerLength < kIpv4MinHeader || headerLength > ip.size()) return std::nullopt;
  size_t totalLength = Be16(ip, 2);
  // Segmentation offload hands over packets whose total length is still 0.
  if (totalLength == 0) totalLength = ip.size();
  if (totalLength < headerLength) return std::nullopt;
  // Non-first fragments carry no transport header.
  if ((Be16(ip, 6) & 0x1fff) != 0) return std::nullopt;
  uint8_t protocol = ip[9];
  if (protocol != static_cast<uint8_t>(Transport::Tcp) && protocol != static_cast<uint8_t>(Transport::Udp)) {
    return std::nullopt;
  }
  DecodedPacket out;
  out.transport = static_cast<Transport>(protocol);
  out.tos = ip[1];
  out.id = Be16(ip, 4);
  out.ttl = ip[8];
  out.src = Be32(ip, 12);
  out.dst = Be32(ip, 16);
  out.frameLength = frameLength;
  // Link padding past the total length is cut; a shorter capture keeps what arrived.
  size_t end = std::min(totalLength, ip.size());
  if (!DecodeTransport(ip.subspan(headerLength, end - headerLength), out)) return std::nullopt;
  return out;
}

bool IsTransport(uint8_t protocol) {
  return protocol == static_cast<uint8_t>(Transport::Tcp) || protocol == static_cast<uint8_t>(Transport::Udp);
}

// Length of the extension header of type next at the start of header (at least 8 bytes),
// or 0 when the packet is to be passed over there.
size_t ExtensionLength(uint8_t next, Bytes header) {
  switch (next) {
    case kHopByHop:
    case kRouting:
    case kDestinationOptions:
      return (static_cast<size_t>(header[1]) + 1) * 8;
    case kAuthentication:  // counted in 4-byte units, less two
      return (static_cast<size_t>(header[1]) + 2) * 4;
    case kFragment:
      // Only the first fragment carries the transport header.
      return (Be16(header, 2) & 0xfff8) == 0 ? kExtensionMinHeader : 0;
    default:  // ESP (encrypted), no next header, anything unknown
      return 0;
  }
}

std::optional<DecodedPacket> DecodeIpv6(Bytes ip, uint32_t frameLength) {
  if (ip.size() < kIpv6Header || ip[0] >> 4 != 6) return std::nullopt;
  const size_t payloadLength = Be16(ip, 4);
  // 0 is a jumbogram's or an offloaded packet's: the captured bytes are all there is.
  const size_t end = payloadLength == 0 ? ip.size() : std::min(kIpv6Header + payloadLength, ip.size());
  uint8_t next = ip[6];
  size_t offset = kIpv6Header;
  for (int headers = 0; !IsTransport(next); ++headers) {
    if (headers == kMaxExtensionHeaders || end - offset < kExtensionMinHeader) return std::nullopt;
    const size_t length = ExtensionLength(next, ip.subspan(offset, end - offset));
    if (length == 0 || length > end - offset) return std::nullopt;
    next = ip[offset];
    offset += length;
  }
  DecodedPacket out;
  out.ipv6 = true;
  out.transport = static_cast<Transport>(next);
  out.tos = static_cast<uint8_t>(ip[0] << 4 | ip[1] >> 4);
  out.flowLabel = static_cast<uint32_t>(ip[1] & 0x0f) << 16 | Be16(ip, 2);
  out.ttl = ip[7];
  std::memcpy(out.src6.data(), ip.data() + 8, out.src6.size());
  std::memcpy(out.dst6.data(), ip.data() + 24, out.dst6.size());
  out.frameLength = frameLength;
  if (!DecodeTransport(ip.subspan(offset, end - offset), out)) return std::nullopt;
  return out;
}

}  // namespace

std::string_view TransportName(Transport transport) { return transport == Transport::Tcp ? "TCP" : "UDP"; }

bool LinkTypeSupported(int linkType) {
  switch (linkType) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case kLinktypeRaw:
    case DLT_IPV4:
    case DLT_NULL:
    case DLT_LOOP:
      return true;
    default:
      return false;
  }
}

std::optional<DecodedPacket> DecodePacket(int linkType, std::span<const uint8_t> frame, uint32_t frameLength,
                                          bool withIPv6) {
  const std::optional<Network> network = NetworkOffset(linkType, frame);
  if (!network) return std::nullopt;
  const Bytes ip = frame.subspan(network->offset);
  uint8_t version = network->version;
  if (version == 0 && !ip.empty()) version = ip[0] >> 4;
  if (version == 6) return withIPv6 ? DecodeIpv6(ip, frameLength) : std::nullopt;
  return DecodeIpv4(ip, frameLength);
}

Ipv4Text::Ipv4Text(uint32_t address) {
  char* out = text_.data();
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned octet = (address >> shift) & 0xff;
    if (octet >= 100) *out++ = static_cast<char>('0' + octet / 100);
    if (octet >= 10) *out++ = static_cast<char>('0' + octet / 10 % 10);
    *out++ = static_cast<char>('0' + octet % 10);
    if (shift > 0) *out++ = '.';
  }
  size_ = static_cast<size_t>(out - text_.data());
}

AddressText AddressText::Source(const DecodedPacket& packet) {
  return AddressText(packet.ipv6, packet.src, packet.src6);
}

AddressText AddressText::Destination(const DecodedPacket& packet) {
  return AddressText(packet.ipv6, packet.dst, packet.dst6);
}

AddressText::AddressText(bool ipv6, uint32_t address, const std::array<uint8_t, 16>& address6) {
  if (ipv6) {
    size_ = FormatIPv6(address6, text_.data());
    return;
  }
  const Ipv4Text text(address);
  size_ = text.view().size();
  std::copy(text.view().begin(), text.view().end(), text_.begin());
}

}  // namespace dz::intake
