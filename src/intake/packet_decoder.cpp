#include "intake/packet_decoder.h"

#include <pcap/dlt.h>

#include <algorithm>

namespace dz::intake {
namespace {

// Savefiles may carry the link-type number itself instead of the DLT value.
constexpr int kLinktypeRaw = 101;

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;     // 802.1Q
constexpr uint16_t kEtherQinQ = 0x88a8;     // 802.1ad
constexpr uint16_t kEtherQinQOld = 0x9100;  // pre-standard double tagging
// More tags than any real network stacks; a frame claiming more is malformed.
constexpr int kMaxVlanTags = 4;
constexpr uint32_t kAfInet = 2;  // AF_INET in the loopback headers, the same on every OS

constexpr size_t kEthernetHeader = 14;
constexpr size_t kSllHeader = 16;
constexpr size_t kSll2Header = 20;
constexpr size_t kLoopbackHeader = 4;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;

using Bytes = std::span<const uint8_t>;

uint16_t Be16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

uint32_t Be32(Bytes b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

bool IsVlan(uint16_t etherType) {
  return etherType == kEtherVlan || etherType == kEtherQinQ || etherType == kEtherQinQOld;
}

// Offset of the IPv4 header given the EtherType in front of the payload at offset; each
// VLAN tag is 2 bytes of tag control and the inner EtherType.
std::optional<size_t> EtherPayload(Bytes frame, uint16_t etherType, size_t offset) {
  for (int tags = 0; IsVlan(etherType); ++tags) {
    if (tags == kMaxVlanTags || frame.size() < offset + 4) return std::nullopt;
    etherType = Be16(frame, offset + 2);
    offset += 4;
  }
  if (etherType != kEtherIPv4) return std::nullopt;
  return offset;
}

std::optional<size_t> LoopbackPayload(Bytes frame, bool hostOrder) {
  if (frame.size() < kLoopbackHeader) return std::nullopt;
  uint32_t big = Be32(frame, 0);
  // DLT_NULL stores the family in the capturing host's byte order, which may not be ours.
  uint32_t little = static_cast<uint32_t>(frame[3]) << 24 | static_cast<uint32_t>(frame[2]) << 16 |
                    static_cast<uint32_t>(frame[1]) << 8 | frame[0];
  bool inet = big == kAfInet || (hostOrder && little == kAfInet);
  if (!inet) return std::nullopt;
  return kLoopbackHeader;
}

// Offset of the IPv4 header inside the frame, or nullopt when the link carries no IPv4.
std::optional<size_t> NetworkOffset(int linkType, Bytes frame) {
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
    case DLT_IPV4:
      return 0;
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

std::optional<DecodedPacket> DecodePacket(int linkType, std::span<const uint8_t> frame,
                                          uint32_t frameLength) {
  std::optional<size_t> offset = NetworkOffset(linkType, frame);
  if (!offset) return std::nullopt;
  return DecodeIpv4(frame.subspan(*offset), frameLength);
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

}  // namespace dz::intake
