/*
 * Helpers for the fault tests: a process that holds a private mount namespace open, and small
 * tools for signals, log text and full disks. The namespace lasts as long as its holder, so View
 * and Inside, which both go through the holder's pid, work only while the sandbox lives.
 */
#include "fault/fault_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace dz::testing {

using namespace std::chrono_literals;

MountSandbox::MountSandbox(const std::string& outputBase, const std::string& setupScript)
    : holder_(outputBase, {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                           "set -e\n" + setupScript + "\necho ready\nexec sleep infinity"}) {
  // Output must be exactly "ready\n": a setup script that prints anything itself counts as failed.
  // The Alive check ends the wait early when set -e stops the script.
  bool ready = WaitUntil([&] { return holder_.out() == "ready\n" || !holder_.Alive(); });
  if (!ready || holder_.out() != "ready\n") failure_ = "mount namespace setup failed: " + holder_.err();
}

std::string MountSandbox::View(const std::string& path) const {
  return "/proc/" + std::to_string(holder_.pid()) + "/root" + path;
}

std::vector<std::string> MountSandbox::Inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"nsenter", "--target", std::to_string(holder_.pid()), "--mount", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// For the shell: a'b becomes 'a'\''b'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {

// The mask of one "XxxPnd:" line of /proc/<pid>/status; 0 when unreadable.
unsigned long long PendingMask(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

}  // namespace

// SIGUSR1 is 10 on x86 and ARM, so its bit is 1 << 9. Taken means no longer pending; the handler
// may still be running.
bool WaitSignalTaken(pid_t pid, int signal, std::chrono::milliseconds limit) {
  const unsigned long long bit = 1ULL << (signal - 1);
  return WaitUntil([&] { return (PendingMask(pid, "ShdPnd") & bit) == 0; }, limit);
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool FillUp(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  ssize_t n = 0;
  // A short write is not the end; the loop runs until a write fails.
  while ((n = ::write(fd, block.data(), block.size())) > 0) {
  }
  // Read errno before close can change it.
  const bool full = n < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

}  // namespace dz::testing
