// Sends the daemon's alerts to the CrowdSec local API from a thread of its own. Detection
// offers each alert without waiting: a bounded queue takes it, or drops and counts it
// when full, and an address offered within the repeat window is not queued again. The
// sender takes what waits (up to a batch) as one request at once, skips the addresses a
// stream decision already holds, drops a batch the local API refuses and keeps one it
// could not reach, retrying with back-off. An outage writes one service-log line when it
// starts and one when the local API takes alerts again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "crowdsec/alert.h"
#include "crowdsec/alert_metrics.h"
#include "crowdsec/held_addresses.h"
#include "crowdsec/watcher_client.h"

namespace dz::crowdsec {

class AlertPusher {
 public:
  struct Options {
    size_t bound = 100000;  // alerts waiting at most
    size_t batch = 500;     // alerts in one request at most
    std::chrono::milliseconds firstRetry{std::chrono::seconds(1)};
    std::chrono::milliseconds maxRetry{std::chrono::seconds(60)};
    std::chrono::seconds repeatWindow{1800};  // on the program's clock
  };

  // held and metrics may be null; when given they outlive the pusher.
  AlertPusher(WatcherClient client, Options options, const HeldAddresses* held, AlertMetrics* metrics);
  AlertPusher(const AlertPusher&) = delete;
  AlertPusher& operator=(const AlertPusher&) = delete;

  // From any thread; takes the queue's lock briefly and never waits. False when the alert
  // was dropped (the queue is full) or its address was offered within the repeat window.
  bool Offer(Alert alert);
  // Sends on the calling thread (a task of its own) until Stop; returns at once after
  // Stop. Runs once. Alerts still waiting at Stop are abandoned.
  void Run();
  // From any thread: Run returns within about a second, a request in progress abandoned.
  void Stop();
  // Queued and in the batch being sent.
  size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  // Tops the batch up from the queue; false when stopped while waiting for the first.
  bool Fill(std::vector<Alert>& batch);
  // Drops the alerts whose address a stream decision holds.
  void SkipHeld(std::vector<Alert>& batch);
  void Settle(size_t sent, size_t failed);
  // False when stopped meanwhile.
  bool Wait(std::chrono::milliseconds delay);
  // With mu_ held: forgets offers older than the window once the table has grown.
  void ForgetOldOffers(int64_t now);

  WatcherClient client_;
  const Options options_;
  const HeldAddresses* const held_;
  AlertMetrics* const metrics_;

  std::atomic<bool> stop_{false};
  std::atomic<size_t> waiting_{0};
  mutable std::mutex mu_;  // the queue, the offers and the full spell
  std::condition_variable wake_;
  std::deque<Alert> queue_;
  std::unordered_map<std::string, int64_t> offered_;  // address -> when it was last queued
  size_t forgetAt_;
  bool full_ = false;  // in a full spell: its line is written
};

}  // namespace dz::crowdsec
