#include "platform/syslog_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "platform/paths.h"

namespace dz::log {
namespace {

// facility kern (0) * 8 + severity info (6)
constexpr int kPriority = 6;
constexpr const char* kTag = "kernel";

class Socket {
 public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool Connect(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

std::string SyslogStamp(int64_t unixSeconds) {
  // Fixed month names: the stamp must not follow the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = static_cast<time_t>(unixSeconds);
  struct tm t {};
  localtime_r(&now, &t);
  return fmt::format("{} {:>2} {:02d}:{:02d}:{:02d}", kMonths[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_sec);
}

void WriteToSyslog(std::string_view line) {
  if (line.empty()) return;
  Socket sock;
  if (sock.get() < 0 || !Connect(sock.get(), paths::SyslogSocket())) return;
  // A stalled syslog service must not hold the capture thread for long.
  timeval limit{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string datagram = fmt::format("<{}>{} {}[{}]: {}{}", kPriority, SyslogStamp(std::time(nullptr)), kTag,
                                     ::getpid(), line, line.back() == '\n' ? "" : "\n");
  ::send(sock.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
}

}  // namespace dz::log
