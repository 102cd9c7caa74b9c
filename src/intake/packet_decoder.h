// Our own small decoder of captured frames: from a libpcap link type and the raw bytes to
// the IPv4 or IPv6 and TCP/UDP header fields the capture needs. It owns nothing, never
// allocates and never reads past the captured bytes; anything it does not understand is
// passed over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace dz::intake {

enum class Transport : uint8_t { Tcp = 6, Udp = 17 };

// "TCP" or "UDP".
std::string_view TransportName(Transport transport);

struct DecodedPacket {
  bool ipv6 = false;
  uint32_t src = 0;  // IPv4 address numbers, first octet most significant
  uint32_t dst = 0;
  std::array<uint8_t, 16> src6{};  // IPv6 addresses as on the wire
  std::array<uint8_t, 16> dst6{};
  uint8_t tos = 0;           // IPv6: the traffic class
  uint8_t ttl = 0;           // IPv6: the hop limit
  uint16_t id = 0;           // IPv4 only
  uint32_t flowLabel = 0;    // IPv6 only
  uint32_t frameLength = 0;  // the whole frame on the wire, link-layer header included
  Transport transport = Transport::Tcp;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
};

// True for the link types DecodePacket understands.
bool LinkTypeSupported(int linkType);

// The IPv4 TCP or UDP packet carried by the frame, or with withIPv6 also the IPv6 one;
// nullopt for anything else (other link or network protocols, non-first fragments, ESP,
// extension header chains longer than eight, truncated or inconsistent headers).
std::optional<DecodedPacket> DecodePacket(int linkType, std::span<const uint8_t> frame, uint32_t frameLength,
                                          bool withIPv6 = false);

// Dotted text of an address number, held in place (no allocation).
class Ipv4Text {
 public:
  explicit Ipv4Text(uint32_t address);
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  std::array<char, 16> text_{};
  size_t size_ = 0;
};

// Text of a decoded packet's source or destination: dotted IPv4 or canonical IPv6 (what
// inet_ntop writes), held in place.
class AddressText {
 public:
  static AddressText Source(const DecodedPacket& packet);
  static AddressText Destination(const DecodedPacket& packet);
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  AddressText(bool ipv6, uint32_t address, const std::array<uint8_t, 16>& address6);
  std::array<char, 46> text_{};  // INET6_ADDRSTRLEN
  size_t size_ = 0;
};

}  // namespace dz::intake
