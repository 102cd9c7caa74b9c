// Syslog receiver: socket set-up, the read loop and the two message parsers.
#include "intake/syslog_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ipaddr.h"
#include "base/result.h"
#include "detect/detection.h"
#include "engine/engine.h"
#include "engine/hotcache.h"
#include "engine/rbl.h"
#include "engine/record.h"
#include "intake/fortigate_matcher.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace dz::intake {
namespace {

constexpr std::string_view kListenHost = "0.0.0.0";
constexpr int64_t kDefaultPort = 5514;
constexpr int64_t kKataMailPort = 25;
constexpr int64_t kKataOtherPort = 22;
// Datagrams taken from the socket per recvmmsg(2) call.
constexpr size_t kBatchSize = 64;

constexpr const char* kKataPattern =
    R"(CEF:[0-9]+\|.*?Kaspersky Anti Targeted Attack.*?\|.*?\|(.+?)\|.*?sourceServiceName=(.+))";

// Messages are matched as bytes: in UTF-8 mode a stray non-UTF-8 byte (a Latin-1 host
// name, a character cut at the buffer's end) would stop "." and lose the whole message.
RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// Every KATA event holds this text; the pattern is run only on messages that do, since
// most of the receiver's traffic is FortiGate lines.
constexpr std::string_view kKataProduct = "Kaspersky Anti Targeted Attack";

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

// With IPv6 on, an IPv6 address is taken in its canonical text, so the hot cache and the
// lists see one spelling whatever the sender wrote; storage holds it. IPv4 text is kept.
std::string_view CanonicalIn(std::string_view address, bool withIPv6, std::string& storage) {
  if (!withIPv6 || address.find(':') == std::string_view::npos) return address;
  storage = CanonicalAddress(address);
  return storage;
}

// The field is outside text up to the end of the line: only an address is kept, and a
// log line shows at most this much of anything else.
constexpr size_t kShownFieldBytes = 64;

std::string_view TrimTrailingBlanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A dotted IPv4 address, or with IPv6 on an IPv6 one.
bool KataAddress(std::string_view text, bool withIPv6) {
  if (isValidIP(text)) return true;
  return withIPv6 && text.find(':') != std::string_view::npos && isIPAddress(text);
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

// A burst waits in the kernel while the receiver is busy: SO_RCVBUFFORCE may pass the
// host's rmem_max (root or CAP_NET_ADMIN), SO_RCVBUF is capped by it.
void SizeReceiveBuffer(const settings::Config& config, int fd) {
  int64_t wanted = config.DizidoDUrozavaSyslogReceiveBuffer;
  if (wanted <= 0) wanted = settings::kDefaultSyslogReceiveBuffer;  // settings not loaded yet
  // The kernel doubles the figure for its bookkeeping; keep the double within an int.
  const int bytes = static_cast<int>(std::min<int64_t>(wanted, INT_MAX / 2));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    log::Error().Err(std::strerror(errno)).Msg("Cannot size the syslog receive buffer");
  }
  int granted = 0;
  socklen_t length = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0) {
    log::Info().Msgf("Syslog receive buffer: {} bytes (asked {})", granted, bytes);
  }
}

// Datagrams taken from the socket kBatchSize at a time into fixed buffers, each cut to
// kSyslogBufferSize bytes, and handed out one by one in the order they arrived.
class DatagramReader {
 public:
  DatagramReader() : data_(kBatchSize * kSyslogBufferSize) {}

  // The next datagram; a read error, or the empty read of a shut-down socket once the
  // datagrams queued before it are handed out, is an error.
  // True when the datagrams of the last read are all handed out: the next call reads.
  bool Drained() const { return next_ == count_; }

  Result<std::string_view> Next(int fd) {
    if (next_ == count_) {
      Status filled = Fill(fd);
      if (!filled) return filled.error();
    }
    const mmsghdr& message = headers_[next_];
    // An empty datagram has a sender; an empty read without one is a shut-down socket.
    if (message.msg_len == 0 && message.msg_hdr.msg_namelen == 0) {
      return Error{"read udp: use of closed network connection"};
    }
    return std::string_view(data_.data() + next_++ * kSyslogBufferSize, message.msg_len);
  }

 private:
  // Waits for one datagram, then takes whatever else is queued, up to kBatchSize.
  Status Fill(int fd) {
    for (size_t i = 0; i < kBatchSize; ++i) {
      vectors_[i] = {data_.data() + i * kSyslogBufferSize, kSyslogBufferSize};
      headers_[i] = {};
      headers_[i].msg_hdr.msg_name = &peers_[i];
      headers_[i].msg_hdr.msg_namelen = sizeof peers_[i];
      headers_[i].msg_hdr.msg_iov = &vectors_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      const int n = ::recvmmsg(fd, headers_.data(), kBatchSize, MSG_WAITFORONE, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{fmt::format("read udp: {}", std::strerror(errno))};
      count_ = static_cast<size_t>(n);
      next_ = 0;
      return Status::Ok();
    }
  }

  std::vector<char> data_;
  std::array<mmsghdr, kBatchSize> headers_{};
  std::array<iovec, kBatchSize> vectors_{};
  std::array<sockaddr_storage, kBatchSize> peers_{};
  size_t count_ = 0;
  size_t next_ = 0;
};

void HandleMessage(std::string_view message, detect::Handoff& handoff) {
  const bool verbose = handoff.detection().engine().settings.switches.fortigateVerbose.load();
  if (ParseKataEvent(message, handoff)) return;
  log::Trace().Msgf("Received syslog message: <{}>", message);
  if (handoff.detection().engine().settings.Current()->DizidoDUrozavaFortigateEnable == 1) {
    if (!ParseFortiGateSyslog(message, handoff) && (log::DebugOn() || verbose)) {
      log::Info().Msgf("Not Fortigate message <{}>", message);
    }
    return;
  }
  if (verbose) log::Info().Msg("Recieve message but fortigate disabled" + std::string(message));
}

// What ServeSyslog and the daemon's receiver do with a bound socket they keep open.
void ServeSocket(detect::Detection& detection, int socket, std::string_view address) {
  log::Info().Msgf("Syslog server started. Listening on {}", address);
  SizeReceiveBuffer(*detection.engine().settings.Current(), socket);
  HandleSyslogMessages(detection, socket);
  log::Trace().Msg("handleSyslogMessages() END");
}

}  // namespace

std::string SyslogListenAddress(const settings::Config& config) {
  int64_t port = config.DizidoDUrozavaSyslogUDPPort;
  if (port == 0) port = kDefaultPort;  // settings not loaded yet
  return fmt::format("{}:{}", kListenHost, port);
}

std::unique_ptr<SyslogReceiver> SyslogReceiver::Open(detect::Detection& detection) {
  auto address = ResolveUdpAddress(SyslogListenAddress(*detection.engine().settings.Current()));
  if (!address) {
    log::Error().Err(address.error().text).Msg("StartSyslogServer");
    return nullptr;
  }
  auto socket = ListenUdp(*address);
  if (!socket) {
    log::Error().Err(socket.error().text).Msg("Error starting syslog server:");
    return nullptr;
  }
  return std::unique_ptr<SyslogReceiver>(
      new SyslogReceiver(detection, std::move(*socket), AddressText(*address)));
}

SyslogReceiver::SyslogReceiver(detect::Detection& detection, UniqueFd socket, std::string address)
    : detection_(detection), socket_(std::move(socket)), address_(std::move(address)) {}

void SyslogReceiver::Serve() { ServeSocket(detection_, socket_.get(), address_); }

void SyslogReceiver::Stop() { ::shutdown(socket_.get(), SHUT_RDWR); }

void ServeSyslog(detect::Detection& detection, UniqueFd socket, std::string_view address) {
  ServeSocket(detection, socket.get(), address);
}

void HandleSyslogMessages(detect::Detection& detection, int fd) {
  log::Trace().Msg("Received UDP packet");
  const auto reader = std::make_unique<DatagramReader>();
  detect::Handoff handoff(detection);
  std::atomic<int64_t>& received = detection.engine().counters.syslogMessages;
  for (;;) {
    // Before waiting for more: the stage gets the batch with one lock and one wake-up.
    if (reader->Drained()) handoff.Flush();
    auto datagram = reader->Next(fd);
    if (!datagram) {
      handoff.Flush();
      log::Error().Err(datagram.error().text).Msg("Error reading syslog message:");
      return;
    }
    received.fetch_add(1, std::memory_order_relaxed);
    HandleMessage(*datagram, handoff);
  }
}

bool ParseKataEvent(detect::Detection& detection, std::string_view message) {
  detect::Handoff handoff(detection);
  return ParseKataEvent(message, handoff);
}

bool ParseKataEvent(std::string_view message, detect::Handoff& handoff) {
  if (message.find(kKataProduct) == std::string_view::npos) return false;
  re2::StringPiece eventPiece, addressPiece;
  if (!RE2::PartialMatch(Piece(message), KataPattern(), &eventPiece, &addressPiece)) return false;
  const std::string_view event = View(eventPiece);
  std::string_view address = TrimTrailingBlanks(View(addressPiece));
  const bool withIPv6 = handoff.detection().engine().settings.Current()->DizidoDUrozavaIPv6 == 1;
  if (!KataAddress(address, withIPv6)) {
    log::Error().Msgf("{}: Kaspersky Kata decoded corrupted, IPStr!", address.substr(0, kShownFieldBytes));
    return false;
  }
  std::string canonical;
  address = CanonicalIn(address, withIPv6, canonical);
  const int64_t port = event == "file_mail" ? kKataMailPort : kKataOtherPort;
  engine::AddressRecord record = handoff.detection().engine().hot.Get(address);
  record.Hit.CacheType = std::string(event);
  handoff.KataDecision(port, event, std::move(record));
  return true;
}

bool ParseFortiGateSyslog(detect::Detection& detection, std::string_view message) {
  detect::Handoff handoff(detection);
  return ParseFortiGateSyslog(message, handoff);
}

bool ParseFortiGateSyslog(std::string_view message, detect::Handoff& handoff) {
  const std::optional<FortiGateFields> fields = MatchFortiGate(message);
  if (!fields) return false;
  detect::Detection& detection = handoff.detection();
  engine::Engine& engine = detection.engine();
  engine.counters.fortigateMessages.fetch_add(1, std::memory_order_relaxed);
  const int64_t port = settings::StrToInt64(fields->port);
  if (fields->action == "deny") {
    // The firewall already blocked the traffic.
    if (log::DebugOn()) {
      log::Info().Msgf("Fortigate decoded message From:{} src={}, dst={}:{} action=[{}] SKIP=deny",
                       fields->host, fields->source, fields->destination, port, fields->action);
    }
    return true;
  }
  const auto config = detection.engine().settings.Current();
  const bool byDestination = config->DizidoDUrozavaFortigateMethod == "dst";
  const bool withIPv6 = config->DizidoDUrozavaIPv6 == 1;
  std::string_view address = byDestination ? fields->destination : fields->source;
  if (address.size() < 4) {
    log::Error().Msgf("{}: Fortigate decoded corrupted, IPStr!", address);
    return false;
  }
  std::string canonicalAddress, canonicalDestination;
  address = CanonicalIn(address, withIPv6, canonicalAddress);
  const std::string_view destination = CanonicalIn(fields->destination, withIPv6, canonicalDestination);
  engine::AddressRecord record = engine.hot.Get(address);
  if (detection.decider().SkipInLoop(record)) return true;
  if (!engine.data.Loaded()) {
    log::Debug().Msgf("{}: Aborting, Waiting Cache to be fully loaded...", address);
    return true;
  }
  record.TempTime = static_cast<int64_t>(std::time(nullptr));
  handoff.Decision(port, destination, std::move(record), {}, detect::Intake::FortiGate);
  return true;
}

}  // namespace dz::intake
