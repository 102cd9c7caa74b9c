// Helpers of the fault tests: a child process whose output goes to files (the daemon or a
// one-shot command), and a private mount namespace kept open by a small holder process, so
// a test can lay a tiny or read-only file system over part of its private root, run the
// executable on top of it and still look inside from the outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "testutil.h"

namespace dz::testing {

// A mount namespace of its own: the setup commands (sh) run in it, then a holder process
// keeps it alive until destruction. The host's mounts are never touched.
class MountSandbox {
 public:
  MountSandbox(const std::string& outputBase, const std::string& setupScript);
  // Empty when the namespace is ready, else why it is not.
  const std::string& failure() const { return failure_; }
  // A host path as the namespace sees it, reachable from outside.
  std::string View(const std::string& path) const;
  // argv that runs the given one inside the namespace.
  std::vector<std::string> Inside(const std::vector<std::string>& argv) const;

 private:
  ChildProcess holder_;
  std::string failure_;
};

// Shell quoting for paths put into a MountSandbox script.
std::string Quoted(const std::string& text);

// Waits until the process has taken the signal from its pending set (sigwait), so a
// later signal of the same kind is not merged with it.
bool WaitSignalTaken(pid_t pid, int signal, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Lines of a text without their line feeds; an unterminated tail is a line too.
std::vector<std::string> SplitLines(const std::string& text);

// Writes into the file until the file system reports it full.
bool FillUp(const std::string& path);

}  // namespace dz::testing
