#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/unique_fd.h"

extern char** environ;

namespace dz {
namespace {

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Spawn attributes and file actions, released on every path.
class SpawnPlan {
 public:
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // The daemon blocks signals for its own handling: the child starts with an empty mask
  // and default handlers.
  int Prepare(const std::string& stdinPath, int pipeWrite) {
    const char* input = stdinPath.empty() ? "/dev/null" : stdinPath.c_str();
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, input, O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, pipeWrite, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, pipeWrite, 2);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status Wait(pid_t pid) {
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error{fmt::format("wait: {}", ErrnoText(errno))};
  if (WIFEXITED(wstatus)) {
    if (WEXITSTATUS(wstatus) == 0) return {};
    return Error{fmt::format("exit status {}", WEXITSTATUS(wstatus))};
  }
  if (WIFSIGNALED(wstatus)) return Error{fmt::format("signal: {}", strsignal(WTERMSIG(wstatus)))};
  return Error{"unknown child status"};
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& stdinPath) {
  if (argv.empty()) return {Error{"no program to run"}, ""};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {Error{fmt::format("pipe: {}", ErrnoText(errno))}, ""};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SpawnPlan plan;
  const std::string failure = fmt::format("fork/exec {}", argv.front());
  if (int rc = plan.Prepare(stdinPath, writeEnd.get()); rc != 0) {
    return {Error{fmt::format("{}: {}", failure, ErrnoText(rc))}, ""};
  }
  std::vector<std::string> args(argv);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args.front().c_str(), plan.actions(), plan.attr(), pointers.data(), environ);
  writeEnd.Close();
  if (rc != 0) return {Error{fmt::format("{}: {}", failure, ErrnoText(rc))}, ""};
  std::string output = ReadAll(readEnd.get());
  return {Wait(pid), std::move(output)};
}

std::string ProgramLine(const std::vector<std::string>& argv, const std::string& stdinPath) {
  std::string line = fmt::format("{}", fmt::join(argv, " "));
  if (!stdinPath.empty()) line += " < " + stdinPath;
  return line;
}

}  // namespace dz
