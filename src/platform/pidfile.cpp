/*
 * Keeps one process ID in a small text file and uses it to signal that process. Writing leaves a
 * single decimal line; reading accepts nothing but one whole non-negative number. Both the
 * signalling path and the running check read through GetPidFromPath, and both turn away a stored 0
 * before they reach kill. Reload and stop differ only in the signal they hand to SignalDaemon.
 */
#include "platform/pidfile.h"
#include "base/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/paths.h"

namespace dz::pidfile {
namespace {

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
  // A 0 parses without error, but kill with PID 0 would signal the caller's own process group, so
  // it has to stop here.
  if (*pid == 0) {
    err << "Proccess did not run in memory, aborting (return process id 0)\n";
    return 1;
  }
  err << "Found Proccess PID " << *pid << "\n";
  if (::kill(*pid, sig) != 0) {
    out << "Error sending signal: " << std::strerror(errno) << "\n";
    return 1;
  }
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

bool ProcessRunningByPID(const std::string& path) {
  auto pid = GetPidFromPath(path);
  if (!pid || *pid == 0) return false;
  // Signal 0 delivers nothing; kill only checks that the target exists and may be signalled, so a
  // refused permission also gives false.
  return ::kill(*pid, 0) == 0;
}

int ReloadDaemon(std::ostream& out, std::ostream& err) { return SignalDaemon(SIGHUP, out, err); }
int StopDaemon(std::ostream& out, std::ostream& err) { return SignalDaemon(SIGTERM, out, err); }

}  // namespace dz::pidfile
