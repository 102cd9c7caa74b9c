// The check stage: intake (capture, syslog, REST) hands over the addresses that need the
// full check and goes on at once. They wait in one bounded queue; one thread checks many
// at a time on a DNS loop and finishes each decision (store, report, remediate). An
// address is checked once at a time: a sighting while its check is queued or running
// starts no second one. Past the queue's bound a sighting is shed: counted, warned about
// at most every ten seconds, never waited for.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "engine/dns_loop.h"
#include "engine/record.h"

namespace dz::remediation {

// One address to decide, as intake saw it.
struct Sighting {
  int64_t port = 0;
  std::string destination;
  engine::MemoryStruct record;  // from the hot cache, IPStr set
  std::string detectionLine;    // the packet's line, empty for other sources
  std::string kataEvent;        // a KATA event: announced with the host name before the check
};

class CheckStage {
 public:
  struct Options {
    size_t queueBound = 16384;    // sightings waiting for the stage
    size_t inFlightBound = 4096;  // checks running at once
    engine::dns::HealthOptions health;
  };
  enum class Handed { Queued, AlreadyChecking, Shed };

  explicit CheckStage(Options options);
  ~CheckStage();  // stops
  CheckStage(const CheckStage&) = delete;
  CheckStage& operator=(const CheckStage&) = delete;

  Status Start();
  // Ends the thread; checks queued or running are abandoned and their number logged.
  void Stop();

  // Never blocks.
  Handed Submit(Sighting sighting);
  // Waits for the address's decision (its own or the one already under way); true for
  // "BAD". Not bounded by the queue: the caller is a request waiting for its answer.
  bool SubmitAndWait(Sighting sighting);

  // Checks queued or running (tests and benchmarks).
  size_t Active();

 private:
  struct Waiter;
  Handed Hand(Sighting sighting, const std::shared_ptr<Waiter>& waiter);
  void Run();
  void Abandon();
  void StartOne(Sighting sighting);
  static void Announce(const Sighting& kata);
  void Decide(Sighting sighting);
  void Done(const std::string& address, bool bad);
  void WarnShed();

  const Options options_;
  UniqueFd wake_;
  std::thread thread_;

  std::mutex mu_;  // guards the members below
  std::deque<Sighting> queue_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> active_;
  bool stopping_ = false;

  // Stage thread only.
  size_t running_ = 0;
  std::unique_ptr<engine::dns::Loop> loop_;

  std::atomic<int64_t> shedSinceWarning_{0};
  std::atomic<int64_t> lastWarning_{0};
};

// The daemon's stage: started with the daemon, stopped at its end; null otherwise.
Status StartCheckStage(CheckStage::Options options = {});
void StopCheckStage();

// Intake's entry points. With the daemon's stage running they hand the sighting over;
// without it (command line, tests) they decide on the calling thread as before.
void QueueDecision(int64_t port, std::string_view destination, engine::MemoryStruct record,
                   std::string_view detectionLine = {});
// A KATA event: the detection line with the host name, then the decision.
void QueueKataDecision(int64_t port, std::string_view event, engine::MemoryStruct record);
// The REST check: waits for the decision; true for "BAD".
bool DecideAndWait(int64_t port, std::string_view destination, engine::MemoryStruct record);

}  // namespace dz::remediation
