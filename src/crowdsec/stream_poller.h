// Runs the CrowdSec decision stream: a startup poll for every active decision, then a
// delta poll at each interval, handing each answer's taken decisions to a sink. A failed
// poll is retried with back-off (doubling up to a ceiling) as a startup poll again, since
// the local API may have moved its mark past an answer that never arrived. An outage
// writes one service-log line when it starts and one when the local API answers again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "crowdsec/decision.h"
#include "crowdsec/stream_client.h"
#include "crowdsec/stream_metrics.h"

namespace dz::crowdsec {

class StreamPoller {
 public:
  struct Options {
    std::chrono::milliseconds poll{std::chrono::seconds(10)};
    std::chrono::milliseconds firstRetry{std::chrono::seconds(1)};
    std::chrono::milliseconds maxRetry{std::chrono::seconds(60)};
    // A whole answer (as at startup) at least this often; 0: only after a failure.
    std::chrono::milliseconds wholeEvery{std::chrono::minutes(10)};
    // After deltas that changed something, a whole answer once they have been quiet this
    // long (0: never), no sooner after the last whole answer than repairGap plus
    // repairGapPerDecision for each decision it held: a large list costs the local API more.
    std::chrono::milliseconds repairAfter{std::chrono::seconds(3)};
    std::chrono::milliseconds repairGap{std::chrono::seconds(5)};
    std::chrono::microseconds repairGapPerDecision{1000};
  };
  // Called on the poller's thread with the decisions the filter took; with startup the
  // added ones are every active decision (the consumer's whole set), else the changes.
  using Sink = std::function<void(StreamAnswer&& answer, bool startup)>;

  // metrics may be null; when given it outlives the poller.
  StreamPoller(StreamClient client, Options options, Sink sink, StreamMetrics* metrics);
  StreamPoller(const StreamPoller&) = delete;
  StreamPoller& operator=(const StreamPoller&) = delete;

  // Polls on the calling thread (a task of its own, as base/tasks runs them) until Stop;
  // returns at once after Stop. Runs once.
  void Run();
  // From any thread: Run returns within about a second, a poll in progress abandoned.
  void Stop();

 private:
  // The answer with only the decisions to hand on; the others counted by reason.
  StreamAnswer Sift(StreamAnswer&& answer);
  void Count(std::string_view reason, int64_t n = 1);
  void WriteDecisionLog(const StreamAnswer& taken, bool startup) const;
  // False when stopped meanwhile.
  bool Wait(std::chrono::milliseconds delay);

  const StreamClient client_;
  const Options options_;
  const Sink sink_;
  StreamMetrics* const metrics_;

  std::atomic<bool> stop_{false};
  std::mutex mu_;  // with wake_: a Stop between the check and the wait is never lost
  std::condition_variable wake_;
};

}  // namespace dz::crowdsec
