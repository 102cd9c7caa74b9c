// The check stage: intake (capture, syslog, REST) hands over the addresses that need the
// full check and goes on at once. They wait in one bounded queue; one thread checks many
// at a time on a DNS loop and finishes each decision (store, report, remediate). The loop
// sends a resolver only what its window allows; the questions of running checks wait
// there for room, and new addresses wait in the queue (shed there when it is full). An
// address is checked once at a time: a sighting while its check is queued or running
// starts no second one. KATA events and flow entries that come meanwhile follow that
// check and are decided or written with its verdict, up to a bound per address. Past a
// bound a sighting is shed: counted, warned about at most every ten seconds, never
// waited for.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "detect/decision.h"
#include "engine/dns_loop.h"
#include "engine/record.h"

namespace dz::detect {

class Decider;

// One address to decide, as intake saw it.
struct Sighting {
  int64_t port = 0;
  std::string destination;
  engine::AddressRecord record;  // from the hot cache, IPStr set
  std::string detectionLine;     // the packet's line, empty for other sources
  std::string kataEvent;         // a KATA event: announced with the host name before the check
  Intake intake = Intake::Checked;
  bool flowOnly = false;  // checked for the flow entries only: neither stored nor decided
};

// A packet's flow-log entry, written with the verdict of a check of its source.
struct FlowEntry {
  std::string src;
  std::string dst;
  int64_t srcPort = 0;
  int64_t dstPort = 0;
  std::string proto;
};

class CheckStage {
 public:
  struct Options {
    size_t queueBound = 16384;    // sightings waiting for the stage
    size_t inFlightBound = 4096;  // checks running at once
    size_t followerBound = 64;    // KATA events, and flow entries, waiting on one address
    engine::dns::LoopOptions dns;
  };
  // Following: waits for the check under way and is decided (or written) with its verdict.
  enum class Handed { Queued, AlreadyChecking, Following, Shed };

  // Sightings and flow entries in arrival order, handed over together. Reusable: a
  // hand-off leaves it empty with its room kept.
  class Batch {
   public:
    void Add(Sighting sighting) { items_.push_back({std::move(sighting), std::nullopt}); }
    void AddFlow(FlowEntry entry, engine::AddressRecord record);
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }

   private:
    friend class CheckStage;
    friend class Handoff;
    struct Item {
      Sighting sighting;  // for a flow entry: its source's record
      std::optional<FlowEntry> flow;
    };
    std::vector<Item> items_;
  };

  // Decides with the decider, against its engine's data.
  CheckStage(Decider& decider, Options options);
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
  // Never blocks: the entry is written when a check of its source ends (the source's own
  // check when one is under way). The record is the source's, without a verdict.
  Handed SubmitFlow(FlowEntry entry, engine::AddressRecord record);
  // Never blocks: each item handed as Submit or SubmitFlow would hand it alone, in order,
  // under one lock and with at most one wake-up. The answers are in the items' order.
  std::vector<Handed> SubmitBatch(Batch& batch);

  // Checks queued or running (tests and benchmarks).
  size_t Active();

 private:
  struct Waiter;
  // What waits on the check of one address.
  struct Check {
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::deque<Sighting> followers;  // KATA events, in arrival order
    std::vector<FlowEntry> flows;
  };
  // Counts what a bound turned away; says so at most every ten seconds.
  struct ShedCount {
    std::atomic<int64_t> sinceWarning{0};
    std::atomic<int64_t> lastWarning{0};
    // The number shed since the last warning when one is due now, else 0.
    int64_t Due();
  };
  // What a hand-off leaves to do once mu_ is released: the wake-up, and the shed warnings
  // that fell due (their counts).
  struct After {
    bool wake = false;
    int64_t shed = 0;
    int64_t followersShed = 0;
  };
  Handed Hand(Sighting sighting, const std::shared_ptr<Waiter>& waiter);
  // mu_ held by the six below.
  Handed HandLocked(Sighting sighting, const std::shared_ptr<Waiter>& waiter, After& after);
  Handed HandFlowLocked(FlowEntry entry, engine::AddressRecord record, After& after);
  template <class List, class Item>
  bool Follow(List& waiting, Item item, After& after);
  void ShedLocked(After& after);
  void QueueLocked(Sighting sighting, After& after);
  void HandOverFlows(const std::string& address, std::vector<FlowEntry>& flows, After& after);
  void Finish(const After& after);
  void Wake();
  void Run();
  // Starts queued checks while there is room; false when stopping.
  bool StartQueued();
  void Abandon();
  void StartOne(Sighting sighting);
  static void Announce(const Sighting& kata);
  void Decide(Sighting sighting);
  void CheckForFlows(Sighting sighting);
  // The decision of the address ended; decided is its checked record, null when none was
  // checked (data not loaded).
  void Done(const std::string& address, bool bad, const engine::AddressRecord* decided);
  void DecideFollower(Sighting kata, const engine::AddressRecord& decided);

  Decider& decider_;
  engine::Engine& engine_;
  const Options options_;
  UniqueFd wake_;
  std::thread thread_;

  std::mutex mu_;  // guards the members below
  std::deque<Sighting> queue_;
  std::unordered_map<std::string, Check> active_;
  // Flow-only checks, apart so that they never hold back a decision of their address.
  std::unordered_map<std::string, std::vector<FlowEntry>> flowChecks_;
  size_t deciding_ = 0;  // followers taken out of active_ and not yet decided
  bool stopping_ = false;

  // Stage thread only.
  size_t running_ = 0;
  std::unique_ptr<engine::dns::Loop> loop_;

  ShedCount shed_;
  ShedCount followersShed_;
};

}  // namespace dz::detect
