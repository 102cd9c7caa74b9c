// A daemon child of a black-box test: the executable run with the test's arguments under
// the test's private root, its standard error in a file the test polls. Killed with the
// object unless the test reaped it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testutil.h"

namespace dz::testing {

class DaemonProcess {
 public:
  DaemonProcess(const PrivateRoot& root, const std::vector<std::string>& args);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string err() const;
  std::string out() const;
  // Waits until standard error contains the text.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // The exit status, or 128 + the signal.
  int Wait();
  bool Alive() const;

 private:
  std::string errPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace dz::testing
