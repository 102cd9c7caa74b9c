#include "platform/fdlimit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dz::fdlimit {

Result<rlimit> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error{std::string("getrlimit: ") + std::strerror(errno), ErrorKind::Io};
  }
  if (limit.rlim_cur == limit.rlim_max) return limit;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return Error{std::string("setrlimit: ") + std::strerror(errno), ErrorKind::Io};
  }
  return raised;
}

void DescriptorReserve::Refill() {
  while (fds_.size() < size_) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fds_.push_back(fd);
  }
}

void DescriptorReserve::Release() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

Status ProbeNetlink(int protocol) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    return Error{std::string("cannot open a netlink socket: ") + std::strerror(errno), ErrorKind::Io};
  }
  ::close(fd);
  return {};
}

}  // namespace dz::fdlimit
