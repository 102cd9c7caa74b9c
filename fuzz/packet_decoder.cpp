// Captured frames as libpcap hands them over: the first byte picks the link type, the
// rest is the frame, decoded with IPv6 off and on. ASan guards the reads; the switch
// changes nothing for IPv4, and the decoded addresses must print and parse back to the
// same bytes.
#include "intake/packet_decoder.h"

#include <arpa/inet.h>
#include <pcap/dlt.h>

#include <array>
#include <span>
#include <string>

#include "fuzz_support.h"

namespace {

// Every link type the decoder knows, and two it does not (the raw-IP link-type number
// and plain PPP) to check that those are refused.
constexpr std::array<int, 10> kLinkTypes = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, 101,
                                            DLT_IPV4,   DLT_NULL,      DLT_LOOP,       DLT_PPP, 0xFFFF};

uint32_t Parse(std::string_view text) {
  in_addr address{};
  dz::fuzz::Check(::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1,
                  "address text does not parse");
  return ntohl(address.s_addr);
}

std::array<uint8_t, 16> Parse6(std::string_view text) {
  std::array<uint8_t, 16> address{};
  dz::fuzz::Check(::inet_pton(AF_INET6, std::string(text).c_str(), address.data()) == 1,
                  "IPv6 address text does not parse");
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dz::fuzz::Check;
  if (size == 0) return 0;
  const int linkType = kLinkTypes[data[0] % kLinkTypes.size()];
  const std::span<const uint8_t> frame(data + 1, size - 1);
  // Odd selectors claim a longer frame on the wire than was captured, as a snap length does.
  const uint32_t wireLength = static_cast<uint32_t>(frame.size()) + (data[0] & 0x80 ? 1500 : 0);
  const auto ipv4Only = dz::intake::DecodePacket(linkType, frame, wireLength, false);
  const auto packet = dz::intake::DecodePacket(linkType, frame, wireLength, true);
  Check(!ipv4Only || !ipv4Only->ipv6, "decoded IPv6 with the switch off");
  Check(ipv4Only.has_value() == (packet && !packet->ipv6), "the switch changed an IPv4 result");
  if (!packet) return 0;
  Check(dz::intake::LinkTypeSupported(linkType), "decoded a frame of an unsupported link type");
  Check(packet->frameLength == wireLength, "frame length not the wire length");
  const auto name = dz::intake::TransportName(packet->transport);
  Check(name == "TCP" || name == "UDP", "transport neither TCP nor UDP");
  if (packet->ipv6) {
    Check(Parse6(dz::intake::AddressText::Source(*packet).view()) == packet->src6, "IPv6 source round trip");
    Check(Parse6(dz::intake::AddressText::Destination(*packet).view()) == packet->dst6,
          "IPv6 destination round trip");
    return 0;
  }
  Check(dz::intake::AddressText::Source(*packet).view() == dz::intake::Ipv4Text(packet->src).view(),
        "IPv4 source text differs");
  Check(Parse(dz::intake::Ipv4Text(packet->src).view()) == packet->src, "source address text round trip");
  Check(Parse(dz::intake::Ipv4Text(packet->dst).view()) == packet->dst,
        "destination address text round trip");
  return 0;
}
