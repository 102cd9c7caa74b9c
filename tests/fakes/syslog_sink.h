// Stands in for the host's syslog service: a datagram socket bound at the private
// root's /dev/log, read by the test.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace dz::testing {

class SyslogSink {
 public:
  // Binds <root>/dev/log under the current private root.
  SyslogSink();
  bool ok() const { return fd_.valid(); }
  // The next datagram, or "<none>" when nothing arrives within the wait.
  std::string Receive(int waitMs = 5000) const;

 private:
  UniqueFd fd_;
};

}  // namespace dz::testing
