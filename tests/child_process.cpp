/*
 * Starts a command with its output redirected to two files and lets a test follow it by polling.
 * The constructor forks and execs, Alive reaps without blocking, and Wait and WaitForErr both go
 * through WaitUntil. They share status_, which stays -1 until the child has been reaped; from then
 * on nothing here waits for that pid or signals it again. RunChild joins the steps for a command
 * that runs to its end.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace dz::testing {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more check after the deadline: a condition that came true during the last sleep still
  // counts, and a zero limit tests it once.
  return condition();
}

ChildProcess::ChildProcess(const std::string& outputBase, const std::vector<std::string>& argv)
    : outPath_(outputBase + ".out"), errPath_(outputBase + ".err") {
  // Everything the child needs is made before fork: it only opens, dups and execs.
  std::vector<std::string> copy = argv;
  // These pointers lead into the strings of copy, so copy must not change once they are taken.
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  for (int fd : {out, err, null}) {
    if (fd >= 0) ::close(fd);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ChildProcess::out() const { return ReadFile(outPath_); }
std::string ChildProcess::err() const { return ReadFile(errPath_); }

bool ChildProcess::WaitForErr(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return err().find(text) != std::string::npos; }, limit);
}

bool ChildProcess::Alive() {
  if (status_ >= 0 || pid_ <= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
  // An exit with 3 gives 3 and a death by SIGTERM (15) gives 143, so a reaped child never leaves
  // status_ negative.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  // After a failed fork Alive is false at once, so nothing is signalled and -1 is returned.
  if (!WaitUntil([&] { return !Alive(); }, limit) && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
  return status_;
}

std::vector<std::string> Executable(const std::vector<std::string>& args) {
  std::vector<std::string> argv{BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult RunChild(const std::string& outputBase, const std::vector<std::string>& argv,
                   std::chrono::milliseconds limit) {
  ChildProcess child(outputBase, argv);
  RunResult r;
  // Waiting comes first, so that the child has finished writing before its files are read.
  r.status = child.Wait(limit);
  r.out = child.out();
  r.err = child.err();
  return r;
}

}  // namespace dz::testing
