// Descriptor pressure for tests: the open-file table of a forked child used up as a flood
// of connections would, and the child's exit status handed back to the test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace dz::testing {

// Lowers the soft RLIMIT_NOFILE to a little above the descriptors in use, then opens
// /dev/null until the table is full. Free() hands them back; the lowered limit stays, so
// use it in a forked child only.
class FdPressure {
 public:
  FdPressure() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(HighestOpenFd() + 16);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    TakeFree();
  }
  // Takes whatever descriptors became free since.
  void TakeFree() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
  }
  ~FdPressure() { Free(); }
  FdPressure(const FdPressure&) = delete;
  FdPressure& operator=(const FdPressure&) = delete;
  void Free() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  size_t held() const { return fds_.size(); }

 private:
  static int HighestOpenFd() {
    int highest = 2;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* entry = ::readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
      ::closedir(dir);
    }
    return highest;
  }
  std::vector<int> fds_;
};

// Runs body in a forked child; its return value is the exit status, 128 + the signal
// when a signal ended it, -1 when no child could be made.
inline int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace dz::testing
