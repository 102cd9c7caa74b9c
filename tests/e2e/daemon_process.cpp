/*
 * Forks and executes the tested program with standard output and standard error sent to two files,
 * then lets a test poll the error file for a text and collect the exit status. The constructor
 * starts the child that the other methods work on. Wait marks it as reaped, so that the destructor
 * leaves it alone.
 */
#include "e2e/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace dz::testing {

DaemonProcess::DaemonProcess(const PrivateRoot& root, const std::vector<std::string>& args)
    : errPath_(root.at("/daemon.err")) {
  // Earlier runs' output must not satisfy WaitFor.
  WriteFile(errPath_, "");
  pid_ = fork();
  if (pid_ == 0) {
    int out = open((errPath_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> copy = args;
    std::string bin = BinaryPath();
    std::vector<char*> argv{bin.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached when execv fails; _exit skips the exit handlers the copy inherited from the test
    // process.
    _exit(127);
  }
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string DaemonProcess::err() const { return ReadFile(errPath_); }

std::string DaemonProcess::out() const { return ReadFile(errPath_ + ".out"); }

bool DaemonProcess::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int DaemonProcess::Wait() {
  int st = 0;
  waitpid(pid_, &st, 0);
  reaped_ = true;
  // A child ended by SIGKILL, signal 9, gives 137, which keeps it apart from a normal exit with 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool DaemonProcess::Alive() const {
  int st = 0;
  return waitpid(pid_, &st, WNOHANG) == 0;
}

}  // namespace dz::testing
