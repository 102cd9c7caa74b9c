#include "intake/pcap_scan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "detect/check_stage.h"
#include "detect/decision.h"
#include "engine/engine.h"
#include "engine/hotcache.h"
#include "engine/pipeline.h"
#include "engine/record.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace dz::intake {
namespace {

constexpr int kSnapshotLength = 65536;
// The kernel packs packets into blocks of this ring (TPACKET_V3): about 160,000 small
// frames, a stall of a third of a second at 500,000 packets/s.
constexpr int kRingBytes = 32 << 20;
// A block is handed over when full or after this time-out, so a packet waits at most
// 5 ms (rounded up to whole kernel ticks: under 10 ms at any tick rate) before it is
// handled. Immediate mode would hand over each packet with a wake-up of its own: about
// 30 times the CPU per packet, and two thirds of a flood lost.
constexpr int kBlockTimeoutMs = 5;

// A fatal message in the standard logger's form ("2006/01/02 15:04:05 text") on standard
// error, then the end of the process with status 1.
[[noreturn]] void FatalOnStderr(std::string_view text) {
  time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fflush(nullptr);
  std::fputs(fmt::format("{} {}\n", stamp, text).c_str(), stderr);
  std::fflush(stderr);
  ::_exit(1);
}

std::string ActivateError(pcap_t* p, const std::string& device, int status) {
  std::string detail = pcap_geterr(p);
  std::string summary = pcap_statustostr(status);
  if (detail.empty() || detail == summary) return fmt::format("{}: {}", device, summary);
  if (status == PCAP_ERROR) return fmt::format("{}: {}", device, detail);
  return fmt::format("{}: {} ({})", device, summary, detail);
}

// The IPv4 address of an interface address entry (IPv4-mapped IPv6 included).
std::optional<uint32_t> Ipv4Of(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
  }
  if (address->sa_family != AF_INET6) return std::nullopt;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
  uint32_t embedded = 0;
  std::memcpy(&embedded, v6.s6_addr + 12, sizeof embedded);
  return ntohl(embedded);
}

bool IsLoopback(uint32_t address) { return address >> 24 == 127; }

// The canonical text of a global IPv6 interface address: link-local ones are never the
// source of routed traffic, and IPv4-mapped ones are taken as IPv4.
std::optional<std::string> GlobalIpv6Of(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET6) return std::nullopt;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return std::nullopt;
  return text;
}

// The filter text of an interface address; nothing for addresses the filter leaves in.
std::optional<std::string> FilterAddress(const sockaddr* address, bool withIPv6) {
  if (std::optional<uint32_t> v4 = Ipv4Of(address)) {
    if (IsLoopback(*v4)) return std::nullopt;
    return std::string(Ipv4Text(*v4).view());
  }
  if (!withIPv6) return std::nullopt;
  return GlobalIpv6Of(address);
}

detect::FlowEntry FlowOf(const DecodedPacket& packet, std::string_view src, std::string_view dst) {
  return {std::string(src), std::string(dst), packet.srcPort, packet.dstPort,
          std::string(TransportName(packet.transport))};
}

void OnPacket(u_char* user, const pcap_pkthdr* header, const u_char* data) {
  // An exception must not unwind through libpcap's C frames.
  try {
    reinterpret_cast<PacketPath*>(user)->Handle({data, header->caplen}, header->len);
  } catch (const std::exception& e) {
    log::Error().Err(e.what()).Msg("Packet capture: packet dropped");
  }
}

}  // namespace

Result<Capture> Capture::OpenLive(const std::string& device) {
  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_t* raw = pcap_create(device.c_str(), error);
  if (raw == nullptr) return Error{error};
  Capture capture(raw);
  pcap_set_snaplen(raw, kSnapshotLength);
  pcap_set_promisc(raw, 1);
  pcap_set_immediate_mode(raw, 0);
  pcap_set_timeout(raw, kBlockTimeoutMs);
  pcap_set_buffer_size(raw, kRingBytes);
  int status = pcap_activate(raw);
  if (status < 0) return Error{ActivateError(raw, device, status)};
  return capture;
}

Result<Capture> Capture::OpenOffline(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_t* raw = pcap_open_offline(path.c_str(), error);
  if (raw == nullptr) return Error{error};
  return Capture(raw);
}

Status Capture::SetFilter(const std::string& expression) {
  bpf_program program{};
  if (pcap_compile(handle(), &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return Error{pcap_geterr(handle())};
  }
  int status = pcap_setfilter(handle(), &program);
  pcap_freecode(&program);
  if (status != 0) return Error{pcap_geterr(handle())};
  return {};
}

int Capture::LinkType() const { return pcap_datalink(handle()); }

void Capture::Break() { pcap_breakloop(handle()); }

std::vector<std::string> WhiteInterfaces(bool withIPv6) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) FatalOnStderr(std::strerror(errno));
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
  struct Term {
    unsigned index;
    std::string text;
  };
  std::vector<Term> terms;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    std::optional<std::string> address = FilterAddress(entry->ifa_addr, withIPv6);
    if (!address) continue;
    terms.push_back({if_nametoindex(entry->ifa_name), fmt::format("not src host {} ", *address)});
  }
  // getifaddrs lists by address family first; keep the interfaces' own order.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const Term& a, const Term& b) { return a.index < b.index; });
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (Term& term : terms) out.push_back(std::move(term.text));
  return out;
}

std::string CaptureFilter(const std::vector<std::string>& terms) {
  std::string filter;
  for (const std::string& term : terms) {
    if (!filter.empty()) filter += " and ";
    filter += term;
  }
  return filter;
}

void BuildDetectionLine(std::string& out, std::string_view interface, const DecodedPacket& packet) {
  out.clear();
  if (packet.ipv6) {
    // ip6tables' form: traffic class, hop limit and flow label in place of the IPv4 fields.
    fmt::format_to(std::back_inserter(out),
                   "FIREHOL: PCAPDETECT: IN={} OUT= MAC={}:{} SRC={} DST={} LEN={} TC={} HOPLIMIT={} "
                   "FLOWLBL={} PROTO={} SPT={} DPT={} WINDOW=0 RES=0x00 ACK URGP=0",
                   interface, "00:00:00:00:00:00", "00:00:00:00:00:00", AddressText::Source(packet).view(),
                   AddressText::Destination(packet).view(), packet.frameLength, packet.tos, packet.ttl,
                   packet.flowLabel, TransportName(packet.transport), packet.srcPort, packet.dstPort);
    return;
  }
  fmt::format_to(std::back_inserter(out),
                 "FIREHOL: PCAPDETECT: IN={} OUT= MAC={}:{} SRC={} DST={} LEN={} TOS=0x{:02x} "
                 "PREC=0x{:02x} TTL={} ID={} PROTO={} SPT={} DPT={} WINDOW=0 RES=0x00 ACK URGP=0",
                 interface, "00:00:00:00:00:00", "00:00:00:00:00:00", Ipv4Text(packet.src).view(),
                 Ipv4Text(packet.dst).view(), packet.frameLength, packet.tos, packet.tos & 0x07, packet.ttl,
                 packet.id, TransportName(packet.transport), packet.srcPort, packet.dstPort);
}

std::string DetectionLine(std::string_view interface, const DecodedPacket& packet) {
  std::string line;
  BuildDetectionLine(line, interface, packet);
  return line;
}

PacketPath::PacketPath(detect::Detection& detection, std::string interface, int linkType, bool withIPv6)
    : detection_(detection),
      engine_(detection.engine()),
      interface_(std::move(interface)),
      linkType_(linkType),
      withIPv6_(withIPv6),
      handoff_(detection) {}

void PacketPath::Handle(std::span<const uint8_t> frame, uint32_t frameLength) {
  engine_.counters.packets.fetch_add(1, std::memory_order_relaxed);
  std::optional<DecodedPacket> packet = DecodePacket(linkType_, frame, frameLength, withIPv6_);
  if (!packet) return;
  const AddressText src = AddressText::Source(*packet);
  if (!engine_.data.Loaded()) {
    if (log::DebugOn()) log::Debug().Msgf("{}: Aborting, Waiting Cache to be fully loaded...", src.view());
    return;
  }
  const AddressText dst = AddressText::Destination(*packet);
  // Most packets end at the repeat buffer, so the hot cache is read only for packets that
  // go on (or for the flow entry): a passed-over packet needs no record, and an expired
  // record is renewed when its address next comes through, as the decision needs.
  std::optional<engine::AddressRecord> record;
  const bool flow = engine_.settings.Current()->DizidoDUrozavaLogFlow == 1;
  if (flow) record = engine_.hot.Get(src.view());
  // The flow entry is handed over after the decision, so that it waits on the decision's
  // check of a new address instead of a second one.
  if (!detection_.decider().SkipInLoop(src.view()))
    Decide(*packet, src.view(), dst.view(), record ? &*record : nullptr);
  if (flow) handoff_.Flow(FlowOf(*packet, src.view(), dst.view()), std::move(*record));
  if (handoff_.size() >= kHandoffBound) handoff_.Flush();
}

void PacketPath::Decide(const DecodedPacket& packet, std::string_view src, std::string_view dst,
                        const engine::AddressRecord* record) {
  if (log::TraceOn()) log::Trace().Msgf("Running function {}({})", "CheckDecision", src);
  if (!engine_.data.Loaded()) return;
  // Built only for packets that reach the decision: the repeat buffer passes most over.
  BuildDetectionLine(line_, interface_, packet);
  handoff_.Decision(packet.dstPort, dst, record ? *record : engine_.hot.Get(src), line_);
}

Status ScanPackets(detect::Detection& detection, Capture& capture, std::string_view interface) {
  const int linkType = capture.LinkType();
  if (!LinkTypeSupported(linkType)) {
    const char* name = pcap_datalink_val_to_name(linkType);
    log::Warn().Msgf("Packet capture: link type {} ({}) cannot be decoded, packets are only counted",
                     linkType, name != nullptr ? name : "unknown");
  }
  // Read once, as the capture filter is built once at the capture's start.
  PacketPath path(detection, std::string(interface), linkType,
                  detection.engine().settings.Current()->DizidoDUrozavaIPv6 == 1);
  if (log::TraceOn()) log::Trace().Msg("Starting to read packets");
  // One dispatch takes the blocks the kernel has handed over (a savefile: all of it).
  const bool savefile = pcap_file(capture.handle()) != nullptr;
  for (;;) {
    const int status = pcap_dispatch(capture.handle(), -1, &OnPacket, reinterpret_cast<u_char*>(&path));
    path.Flush();
    if (status == PCAP_ERROR) return Error{pcap_geterr(capture.handle())};
    if (status == PCAP_ERROR_BREAK || (status == 0 && savefile)) return {};
  }
}

Capture OpenCapture(const std::string& device, bool detached, bool withIPv6) {
  Result<Capture> capture = Capture::OpenLive(device);
  if (!capture) {
    if (!detached) std::fprintf(stderr, "%s\n", capture.error().text.c_str());
    FatalOnStderr(capture.error().text);
  }
  if (Status filtered = capture->SetFilter(CaptureFilter(WhiteInterfaces(withIPv6))); !filtered) {
    FatalOnStderr(filtered.error().text);
  }
  return std::move(capture).value();
}

std::unique_ptr<PacketCapture> PacketCapture::Open(detect::Detection& detection) {
  const settings::Store& store = detection.engine().settings;
  const bool disabled = store.GET_INFO_INT("DizidoDUrozavaDisablePCAP") == 1;
  const bool detached = store.GET_INFO_INT("DizidoDUrozavaDaemon") == 1;
  if (disabled) {
    log::Warn().Msg("Packet capture engine is disabled");
    return nullptr;
  }
  std::string device = store.GET_INFO_STR("DizidoDUrozavaInterface");
  if (log::TraceOn()) log::Trace().Msgf("main/988: Open the network interface for capturing: {}", device);
  log::Info().Msg("PCAP Capture starting");
  Capture capture = OpenCapture(device, detached, store.Current()->DizidoDUrozavaIPv6 == 1);
  return std::unique_ptr<PacketCapture>(new PacketCapture(detection, std::move(capture), std::move(device)));
}

PacketCapture::PacketCapture(detect::Detection& detection, Capture capture, std::string device)
    : detection_(detection), capture_(std::move(capture)), device_(std::move(device)) {}

void PacketCapture::Run() {
  if (Status read = ScanPackets(detection_, capture_, device_); !read) {
    log::Error().Err(read.error().text).Msg("Packet capture: reading failed");
  }
  log::Info().Msg("Stopping packet capture");
}

void PacketCapture::Stop() { capture_.Break(); }

}  // namespace dz::intake
