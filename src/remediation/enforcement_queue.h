// One enforcement point's bounded queue and the one thread that drains it, so a slow or
// hung firewall holds up only its own remediations, never the caller. Owns its jobs, one
// lock (held only to move a job in or out) and the count of jobs a full queue turned away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/metrics.h"

namespace dz::engine {
struct Engine;
}

namespace dz::remediation {

// Jobs each enforcement point may have waiting.
inline constexpr size_t kEnforcementQueueCapacity = 4096;

class EnforcementQueue {
 public:
  using Job = std::function<void()>;
  enum class Push { Queued, Full, Stopped };

  // The name starts every log line of the queue ("Enforcement <name>: ..."); in lower
  // case it is the queue's "backend" label in the engine's metrics.
  EnforcementQueue(engine::Engine& engine, std::string name, size_t capacity);
  // Stops the worker as Stop does.
  ~EnforcementQueue();
  EnforcementQueue(const EnforcementQueue&) = delete;
  EnforcementQueue& operator=(const EnforcementQueue&) = delete;

  // Starts the worker thread, which runs the jobs one at a time in their order.
  void Start();
  // Thread-safe and never waits on a job. A full queue drops the job: it is counted in
  // the engine's enforcementDropped counter and warned about at most once per 10 seconds, with the
  // number dropped since the last warning. A stopped queue refuses the job uncounted.
  // The job is moved from only when queued.
  Push TryPush(Job&& job);
  // Refuses further jobs, discards the waiting ones (a warning names their count, another
  // the drops not warned about yet) and wakes the worker; returns how many were discarded.
  // Never waits: the job running goes on to its end.
  size_t RequestStop();
  // Waits for the worker to end (RequestStop first).
  void Join();
  // Waits for the worker to end until the deadline (RequestStop first); a worker still in
  // its call then is let go: false, and the queue must outlive it (never destroyed).
  bool JoinUntil(std::chrono::steady_clock::time_point deadline);
  // Waits until the deadline for the worker to leave its loop, joined or let go; true
  // when it has.
  bool WaitEnded(std::chrono::steady_clock::time_point deadline);
  // RequestStop, then Join.
  void Stop();

  // Called by a job on its worker after its call to the enforcement point: counts the
  // queue's blocks or failures in the metrics. Nothing off a worker thread.
  static void ReportOutcome(bool blocked);

 private:
  void Run();
  // Runs one job, timing it and counting its reported outcome.
  void RunOne(Job& job);
  // Called with mu_ held: counts the drop and returns the count to warn about, or 0
  // while the last warning is under 10 seconds old.
  int64_t CountDropLocked();

  const std::string name_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool finished_ = false;  // the worker left its loop
  int64_t unreportedDrops_ = 0;
  int64_t lastDropWarning_ = 0;  // clock::Now() of the last warning; 0 before the first
  std::thread worker_;

  // The queue's children of the process's metric families.
  std::atomic<int64_t>& dropped_;
  metrics::Gauge& depth_;
  metrics::Histogram& callSeconds_;
  metrics::Counter& blocks_;
  metrics::Counter& failures_;
};

}  // namespace dz::remediation
