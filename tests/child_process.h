// A child process of a test: the executable (or any command) run with its output in
// files the test polls, waited for with a limit and killed when the test lets go of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace dz::testing {

// Polls the condition until it holds or the limit passes; the last answer.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// argv[0] is looked up in PATH; standard input is /dev/null, standard output and error go
// to <outputBase>.out and <outputBase>.err. A child still running at destruction is killed.
class ChildProcess {
 public:
  ChildProcess(const std::string& outputBase, const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard error holds the text.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool Alive();
  // Exit status (128+signal when killed by one); after the limit the child is killed.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The built executable with its arguments, as an argv for ChildProcess.
std::vector<std::string> Executable(const std::vector<std::string>& args);

// Runs argv to its end and collects what it printed.
RunResult RunChild(const std::string& outputBase, const std::vector<std::string>& argv,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace dz::testing
