// The packet capture: one libpcap handle (a live device or a savefile, so replays run the
// same per-packet code), the capture filter built from the host's own addresses, the
// detection line of a packet, and the loop that takes each packet to the decision.
// Owns the pcap_t through Capture; everything shared lives in the engine and decision.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "detect/detection.h"
#include "engine/record.h"
#include "intake/packet_decoder.h"

namespace dz::intake {

// One open libpcap handle, closed with the object.
class Capture {
 public:
  // Live capture: snapshot length 65536, promiscuous, a block ring handed over within 5 ms,
  // blocking read.
  static Result<Capture> OpenLive(const std::string& device);
  // A savefile, read through the same loop as a live capture.
  static Result<Capture> OpenOffline(const std::string& path);

  // Compiles and installs a filter expression; "" lets every packet through.
  Status SetFilter(const std::string& expression);
  int LinkType() const;
  // Makes a running ScanPackets return; safe from any thread.
  void Break();
  pcap_t* handle() const { return handle_.get(); }

 private:
  struct Closer {
    void operator()(pcap_t* p) const { pcap_close(p); }
  };
  explicit Capture(pcap_t* handle) : handle_(handle) {}
  std::unique_ptr<pcap_t, Closer> handle_;
};

// One "not src host <address> " term for every IPv4 address of every interface that is
// up and not a loopback, loopback addresses left out; with DizidoDUrozavaIPv6 also for
// every IPv6 address of those interfaces but link-local ones. An interface list that
// cannot be read is fatal.
std::vector<std::string> WhiteInterfaces(bool withIPv6);
// The terms joined with " and "; "" when there are none.
std::string CaptureFilter(const std::vector<std::string>& terms);

// Replaces out with the iptables-style detection line of the packet seen on the interface
// (ip6tables-style for an IPv6 packet).
void BuildDetectionLine(std::string& out, std::string_view interface, const DecodedPacket& packet);
std::string DetectionLine(std::string_view interface, const DecodedPacket& packet);

// The per-packet path: count, decode, hot cache, repeat buffer, decision, flow entry.
// Keeps one line buffer so the path does not allocate for it once warmed up. Decisions
// and flow entries for the check stage are handed over together: at Flush, when
// kHandoffBound of them wait, and when the path ends.
class PacketPath {
 public:
  static constexpr size_t kHandoffBound = 256;
  // withIPv6: IPv6 packets are decided too, not passed over.
  PacketPath(detect::Detection& detection, std::string interface, int linkType, bool withIPv6);
  void Handle(std::span<const uint8_t> frame, uint32_t frameLength);
  // Hands what the packets since the last call brought to the check stage.
  void Flush() { handoff_.Flush(); }

 private:
  // The decision of a packet let through, on the source's record when it was read already.
  void Decide(const DecodedPacket& packet, std::string_view src, std::string_view dst,
              const engine::AddressRecord* record);

  detect::Detection& detection_;
  engine::Engine& engine_;
  std::string interface_;
  int linkType_;
  bool withIPv6_;
  std::string line_;
  detect::Handoff handoff_;
};

// Reads every packet of the capture through the per-packet path until the stream ends
// (end of a savefile, or Break), handing what each read of the ring brought to the check
// stage at once; a read error ends it too and is returned. IPv6 packets
// are decided when DizidoDUrozavaIPv6 is 1 at the start.
Status ScanPackets(detect::Detection& detection, Capture& capture, std::string_view interface);

// The live capture on the device with the host's own packets filtered out. Every failure
// ends the process with status 1, as at capture start.
Capture OpenCapture(const std::string& device, bool detached, bool withIPv6);

// The daemon's capture of its interface.
class PacketCapture {
 public:
  // Reads the settings and opens the capture (a failure ends the process, as above);
  // nothing when the capture is disabled (logged).
  static std::unique_ptr<PacketCapture> Open(detect::Detection& detection);
  // Scans until the stream ends or Stop.
  void Run();
  // Makes Run return; safe from any thread.
  void Stop();

 private:
  PacketCapture(detect::Detection& detection, Capture capture, std::string device);
  detect::Detection& detection_;
  Capture capture_;
  const std::string device_;
};

}  // namespace dz::intake
