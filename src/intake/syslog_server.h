// UDP syslog receiver: FortiGate traffic lines and KATA CEF events, read in batches and
// handled one datagram at a time on the receiver's thread, each naming one address for
// the detection decision; what a batch brought is handed to the check stage at once.
// Owns the KATA pattern, compiled once and shared read-only by every thread; FortiGate
// lines go through the hand matcher of fortigate_matcher.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "detect/detection.h"
#include "platform/settings.h"

namespace dz::remediation {
class Handoff;
}

namespace dz::intake {

// Longer datagrams are cut to their first kSyslogBufferSize bytes.
inline constexpr size_t kSyslogBufferSize = 1024;

// The listening address "0.0.0.0:<DizidoDUrozavaSyslogUDPPort>".
std::string SyslogListenAddress(const settings::Config& config);

// The daemon's receiver on the listening address.
class SyslogReceiver {
 public:
  // Binds the listening address; an address that does not resolve or a socket that
  // cannot be opened is logged, and nothing is returned.
  static std::unique_ptr<SyslogReceiver> Open(detect::Detection& detection);
  // Serves as ServeSyslog does, until Stop or a failed read.
  void Serve();
  // Makes Serve return once the datagrams already queued are handled. Thread-safe; the
  // socket stays open until the receiver goes.
  void Stop();

 private:
  SyslogReceiver(detect::Detection& detection, UniqueFd socket, std::string address);
  detect::Detection& detection_;
  UniqueFd socket_;
  const std::string address_;
};

// Serves an already bound UDP socket: logs the start with the address, sizes the receive
// buffer (DizidoDUrozavaSyslogReceiveBuffer) and logs what the kernel gave, reads until a
// read fails, then closes the socket.
void ServeSyslog(detect::Detection& detection, UniqueFd socket, std::string_view address);

// Reads datagrams up to 64 at a time and handles them one after another in arrival order,
// handing the batch's decisions over together before the next read, until a read fails; shutdown(2) of the
// socket from another thread ends the reading as a read error once the queued datagrams are handled. The
// socket stays open: its owner closes it when this returns.
void HandleSyslogMessages(detect::Detection& detection, int fd);

// True when the message is a KATA event naming an address (dotted IPv4, or IPv6 with the
// IPv6 switch on); its address has then been logged as detected and decided (without the
// repeat buffer). Any other address field is logged as corrupted and the event dropped.
bool ParseKataEvent(detect::Detection& detection, std::string_view message);
// The same with the decision added to a hand-off.
bool ParseKataEvent(std::string_view message, detect::Handoff& handoff);

// True when the message is a FortiGate traffic line that was handled: ignored as denied,
// passed over by the repeat buffer, or decided (or held back while data is not loaded).
bool ParseFortiGateSyslog(detect::Detection& detection, std::string_view message);
bool ParseFortiGateSyslog(std::string_view message, detect::Handoff& handoff);

}  // namespace dz::intake
