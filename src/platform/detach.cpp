#include "platform/detach.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"

namespace dz {
namespace {

// Child side: reports errno on the pipe and ends; only async-signal-safe calls.
[[noreturn]] void FailInChild(int reportFd) {
  const int err = errno;
  [[maybe_unused]] ssize_t n = ::write(reportFd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<pid_t> SpawnDetached(const std::string& exe, const std::string& arg0, int lockFd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{std::strerror(errno), ErrorKind::Io};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  // Prepared before fork: the child must not allocate.
  std::vector<char> name(arg0.begin(), arg0.end());
  name.push_back('\0');
  char* argv[] = {name.data(), nullptr};

  const pid_t child = ::fork();
  if (child < 0) return Error{std::strerror(errno), ErrorKind::Io};
  if (child == 0) {
    ::setsid();
    ::umask(027);
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) FailInChild(writeEnd.get());
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    ::execv(exe.c_str(), argv);
    FailInChild(writeEnd.get());
  }
  writeEnd.Close();
  // End of file: the exec closed the pipe. Four bytes: the child's errno.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(child, nullptr, 0);
    return Error{std::strerror(err), ErrorKind::Io};
  }
  return child;
}

}  // namespace dz
