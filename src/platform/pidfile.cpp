#include "platform/pidfile.h"
#include "base/text.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "platform/paths.h"

namespace dz::pidfile {
namespace {

constexpr std::string_view kSelfExe = "/proc/self/exe";

// The target of an exe link, without the mark the kernel adds once the file was replaced
// (a package upgrade under the running daemon); nothing when the link cannot be read.
std::optional<std::string> ExeTarget(const std::string& link) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  std::string target(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// The same file under another name (a hard link, another mount of the same directory).
bool SameFile(const std::string& a, std::string_view b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(std::string(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

struct Identity {
  Owner owner = Owner::Unknown;
  std::string exe;  // what the process runs, when it could be read
};

Identity Identify(pid_t pid) {
  const std::string link = fmt::format("/proc/{}/exe", pid);
  std::optional<std::string> theirs = ExeTarget(link);
  std::optional<std::string> ours = ExeTarget(std::string(kSelfExe));
  if (!theirs || !ours) return {};
  if (*theirs == *ours || SameFile(link, kSelfExe)) return {Owner::ThisProgram, *theirs};
  return {Owner::OtherProgram, *theirs};
}

// Through syscall(): Debian 12's <sys/pidfd.h> declares these without C linkage.
int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int SignalPidfd(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

int SendFailed(std::ostream& out, int error) {
  out << "Error sending signal: " << std::strerror(error) << "\n";
  return 1;
}

int SignalDaemon(int sig, std::ostream& out, std::ostream& err) {
  std::string path = paths::PidFile();
  if (::access(path.c_str(), F_OK) != 0) {
    err << "No pid file " << path << " found, did the daemon running ?\n";
    return 1;
  }
  auto pid = GetPidFromPath(path);
  if (!pid) {
    err << "Error " << pid.error().text << "\n";
    return 1;
  }
  if (*pid == 0) {
    err << "Proccess did not run in memory, aborting (return process id 0)\n";
    return 1;
  }
  err << "Found Proccess PID " << *pid << "\n";
  // A handle taken before the check: should the PID be reused between the check and the
  // signal, the send fails instead of reaching the newcomer.
  UniqueFd handle(OpenPidfd(*pid));
  if (!handle && errno != ENOSYS) return SendFailed(out, errno);
  if (!handle && ::kill(*pid, 0) != 0 && errno == ESRCH) return SendFailed(out, errno);
  const Identity who = Identify(*pid);
  if (who.owner == Owner::OtherProgram) {
    err << "Process " << *pid << " named in " << path << " runs " << who.exe
        << ", not this program: no signal sent (the pid file is stale)\n";
    return 1;
  }
  if (who.owner == Owner::Unknown) {
    err << "Process " << *pid << " named in " << path
        << " cannot be told to run this program: no signal sent\n";
    return 1;
  }
  const int sent = handle ? SignalPidfd(handle.get(), sig) : ::kill(*pid, sig);
  if (sent != 0) return SendFailed(out, errno);
  out << "Signal sent successfully.\n";
  return 0;
}

}  // namespace

Status writePIDToFile(const std::string& path, pid_t pid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error{fmt::format("open {}: {}", path, std::strerror(errno))};
  // The detached copy runs under umask 027; the file is readable by all the same.
  ::fchmod(fd, 0644);
  std::string text = std::to_string(pid) + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  // close may overwrite errno, so the reason is saved first. A short write sets no errno and is
  // reported as EIO.
  int saved = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return Error{fmt::format("write {}: {}", path, std::strerror(n < 0 ? saved : EIO))};
  }
  return {};
}

Status WritePIDFile() { return writePIDToFile(paths::PidFile(), ::getpid()); }

Result<pid_t> GetPidFromPath(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error{fmt::format("open {}: {}", path, std::strerror(errno))};
  std::stringstream s;
  s << in.rdbuf();
  std::string text(TrimSpace(s.str()));
  pid_t pid = 0;
  // from_chars stops at the first non-digit, so the end check is what rejects "12a"; "412\n" has
  // lost its newline by now and gives 412.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // A negative number would make kill() signal a whole process group or every process.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid < 0) {
    return Error{fmt::format("invalid pid {:?} in {}", text, path)};
  }
  return pid;
}

Owner IdentifyProcess(pid_t pid) { return Identify(pid).owner; }

bool ProcessRunningByPID(const std::string& path) {
  auto pid = GetPidFromPath(path);
  if (!pid || *pid == 0 || ::kill(*pid, 0) != 0) return false;
  return IdentifyProcess(*pid) != Owner::OtherProgram;
}

int ReloadDaemon(std::ostream& out, std::ostream& err) { return SignalDaemon(SIGHUP, out, err); }
int StopDaemon(std::ostream& out, std::ostream& err) { return SignalDaemon(SIGTERM, out, err); }

}  // namespace dz::pidfile
