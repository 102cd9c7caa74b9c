// Syslog receiver: socket set-up, the read loop and the two message parsers.
#include "intake/syslog_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/result.h"
#include "base/runflags.h"
#include "engine/counters.h"
#include "engine/hotcache.h"
#include "engine/rbl.h"
#include "engine/record.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "remediation/decision.h"
#include "sources/loader.h"

namespace dz::intake {
namespace {

constexpr std::string_view kListenHost = "0.0.0.0";
constexpr int64_t kDefaultPort = 5514;
constexpr int64_t kKataMailPort = 25;
constexpr int64_t kKataOtherPort = 22;

constexpr const char* kFortiGatePattern =
    R"(<[0-9]+>.+?\s+[0-9]+\s+[0-9:]+\s+(.+?)\s+.+.*?src=(.+?)\s+.*?dst=(.*?)\s+dpt=([0-9]+)\s+.*?act=(.+?)\s+)";
constexpr const char* kKataPattern =
    R"(CEF:[0-9]+\|.*?Kaspersky Anti Targeted Attack.*?\|.*?\|(.+?)\|.*?sourceServiceName=(.+))";

// Messages are matched as bytes: in UTF-8 mode a stray non-UTF-8 byte (a Latin-1 host
// name, a character cut at the buffer's end) would stop "." and lose the whole message.
RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

const RE2& FortiGatePattern() {
  static const RE2 pattern(kFortiGatePattern, ByteOptions());
  return pattern;
}

const RE2& KataPattern() {
  static const RE2 pattern(kKataPattern, ByteOptions());
  return pattern;
}

re2::StringPiece Piece(std::string_view text) { return {text.data(), text.size()}; }
std::string_view View(re2::StringPiece piece) { return {piece.data(), piece.size()}; }

std::string AddressText(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(address.sin_port));
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return settings::StrToInt64(port) <= 65535;
}

// "host:port" with a numeric IPv4 host, as a socket address.
Result<sockaddr_in> ResolveUdpAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error{fmt::format("address {}: missing port in address", text)};
  const std::string host(text.substr(0, colon));
  const std::string_view port = text.substr(colon + 1);
  if (!ValidPort(port)) return Error{fmt::format("address {}: invalid port", port)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(settings::StrToInt64(port)));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return Error{fmt::format("address {}: not an IPv4 address", host)};
  }
  return address;
}

Result<UniqueFd> ListenUdp(const sockaddr_in& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error{fmt::format("listen udp {}: socket: {}", AddressText(address), std::strerror(errno))};
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Error{fmt::format("listen udp {}: bind: {}", AddressText(address), std::strerror(errno))};
  }
  return fd;
}

// One datagram into the buffer, cut to its size.
Result<size_t> ReadDatagram(int fd, std::array<char, kSyslogBufferSize>& buffer) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t n =
        ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{fmt::format("read udp: {}", std::strerror(errno))};
    // An empty datagram has a sender; an empty read without one is a shut-down socket.
    if (n == 0 && peerLength == 0) return Error{"read udp: use of closed network connection"};
    return static_cast<size_t>(n);
  }
}

void HandleMessage(std::string_view message) {
  if (ParseKataEvent(message)) return;
  log::Trace().Msgf("Received syslog message: <{}>", message);
  if (settings::Current()->DizidoDUrozavaFortigateEnable == 1) {
    if (!ParseFortiGateSyslog(message) && (run::Debug() || run::fortigateVerbose)) {
      log::Info().Msgf("Not Fortigate message <{}>", message);
    }
    return;
  }
  if (run::fortigateVerbose) log::Info().Msg("Recieve message but fortigate disabled" + std::string(message));
}

}  // namespace

std::string SyslogListenAddress() {
  int64_t port = settings::Current()->DizidoDUrozavaSyslogUDPPort;
  if (port == 0) port = kDefaultPort;  // settings not loaded yet
  return fmt::format("{}:{}", kListenHost, port);
}

void StartSyslogServer() {
  auto address = ResolveUdpAddress(SyslogListenAddress());
  if (!address) {
    log::Error().Err(address.error().text).Msg("StartSyslogServer");
    return;
  }
  auto socket = ListenUdp(*address);
  if (!socket) {
    log::Error().Err(socket.error().text).Msg("Error starting syslog server:");
    return;
  }
  ServeSyslog(std::move(*socket), AddressText(*address));
}

void ServeSyslog(UniqueFd socket, std::string_view address) {
  log::Info().Msgf("Syslog server started. Listening on {}", address);
  HandleSyslogMessages(socket.get());
  log::Trace().Msg("handleSyslogMessages() END");
}

void HandleSyslogMessages(int fd) {
  log::Trace().Msg("Received UDP packet");
  std::array<char, kSyslogBufferSize> buffer;
  for (;;) {
    auto length = ReadDatagram(fd, buffer);
    if (!length) {
      log::Error().Err(length.error().text).Msg("Error reading syslog message:");
      return;
    }
    counters::syslogMessages.fetch_add(1, std::memory_order_relaxed);
    HandleMessage(std::string_view(buffer.data(), *length));
  }
}

bool ParseKataEvent(std::string_view message) {
  re2::StringPiece eventPiece, addressPiece;
  if (!RE2::PartialMatch(Piece(message), KataPattern(), &eventPiece, &addressPiece)) return false;
  const std::string_view event = View(eventPiece);
  const std::string_view address = View(addressPiece);
  if (address.size() < 4) {
    log::Error().Msgf("{}: Kaspersky Kata decoded corrupted, IPStr!", address);
    return false;
  }
  const int64_t port = event == "file_mail" ? kKataMailPort : kKataOtherPort;
  engine::MemoryStruct record = engine::GetInHotcache(address);
  record.MemoryCache.CacheType = std::string(event);
  if (record.Hostname.empty()) record = engine::IpLookup(std::move(record));
  log::Main(log::Level::Info)
      .Msgf("Detected bad IP [{}]:{} ({}) Destination {}", address, port, record.Hostname, event);
  remediation::CheckDecision(port, address, std::move(record));
  return true;
}

bool ParseFortiGateSyslog(std::string_view message) {
  re2::StringPiece host, source, destination, portText, action;
  if (!RE2::PartialMatch(Piece(message), FortiGatePattern(), &host, &source, &destination, &portText,
                         &action)) {
    return false;
  }
  counters::fortigateMessages.fetch_add(1, std::memory_order_relaxed);
  const int64_t port = settings::StrToInt64(View(portText));
  if (View(action) == "deny") {
    // The firewall already blocked the traffic.
    if (run::Debug()) {
      log::Info().Msgf("Fortigate decoded message From:{} src={}, dst={}:{} action=[{}] SKIP=deny",
                       View(host), View(source), View(destination), port, View(action));
    }
    return true;
  }
  const bool byDestination = settings::Current()->DizidoDUrozavaFortigateMethod == "dst";
  const std::string_view address = View(byDestination ? destination : source);
  if (address.size() < 4) {
    log::Error().Msgf("{}: Fortigate decoded corrupted, IPStr!", address);
    return false;
  }
  engine::MemoryStruct record = engine::GetInHotcache(address);
  if (remediation::SkipInLoop(record)) return true;
  if (!sources::DataLoaded()) {
    log::Debug().Msgf("{}: Aborting, Waiting Cache to be fully loaded...", address);
    return true;
  }
  record.TempTime = static_cast<int64_t>(std::time(nullptr));
  remediation::CheckDecision(port, View(destination), std::move(record));
  return true;
}

}  // namespace dz::intake
