#include "detect/check_stage.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "detect/decision.h"
#include "engine/check.h"
#include "engine/engine.h"
#include "engine/pipeline.h"
#include "engine/rbl.h"
#include "platform/log.h"

namespace dz::detect {
namespace {

constexpr int64_t kWarnEverySeconds = 10;
constexpr std::chrono::milliseconds kIdleWait{200};

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void CountCheck(metrics::Process& m, double seconds, std::string_view verdict) {
  m.checkSeconds.Observe(seconds);
  m.checks.With(metrics::kVerdicts[metrics::VerdictIndex(verdict)]).Add();
}

void WriteFlow(const FlowEntry& f, std::string_view reputation) {
  log::FlowLog(f.src, f.dst, f.srcPort, f.dstPort, f.proto, reputation, "");
}

// The decided record as a KATA event about its address sees it.
engine::AddressRecord WithEvent(const engine::AddressRecord& decided, std::string_view event) {
  engine::AddressRecord record = decided;
  record.Hit.CacheType = std::string(event);
  return record;
}

}  // namespace

struct CheckStage::Waiter {
  std::promise<bool> decided;
};

CheckStage::CheckStage(Decider& decider, Options options)
    : decider_(decider),
      engine_(decider.engine()),
      options_(options),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CheckStage::~CheckStage() { Stop(); }

Status CheckStage::Start() {
  if (!wake_) return Error{fmt::format("eventfd: {}", std::strerror(errno))};
  loop_ = std::make_unique<engine::dns::Loop>(engine_, options_.dns);
  if (Status watched = loop_->Watch(wake_.get()); !watched) return watched;
  thread_ = std::thread([this] { Run(); });
  return {};
}

void CheckStage::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    Abandon();
  }
}

size_t CheckStage::Active() {
  std::lock_guard lock(mu_);
  return active_.size() + flowChecks_.size() + deciding_;
}

CheckStage::Handed CheckStage::Submit(Sighting sighting) { return Hand(std::move(sighting), nullptr); }

bool CheckStage::SubmitAndWait(Sighting sighting) {
  auto waiter = std::make_shared<Waiter>();
  std::future<bool> decided = waiter->decided.get_future();
  if (Hand(std::move(sighting), waiter) == Handed::Shed) return false;
  return decided.get();
}

CheckStage::Handed CheckStage::SubmitFlow(FlowEntry entry, engine::AddressRecord record) {
  After after;
  Handed handed;
  {
    std::lock_guard lock(mu_);
    handed = HandFlowLocked(std::move(entry), std::move(record), after);
  }
  Finish(after);
  return handed;
}

std::vector<CheckStage::Handed> CheckStage::SubmitBatch(Batch& batch) {
  std::vector<Handed> handed;
  handed.reserve(batch.items_.size());
  After after;
  {
    std::lock_guard lock(mu_);
    for (Batch::Item& item : batch.items_) {
      handed.push_back(item.flow
                           ? HandFlowLocked(std::move(*item.flow), std::move(item.sighting.record), after)
                           : HandLocked(std::move(item.sighting), nullptr, after));
    }
  }
  batch.items_.clear();
  Finish(after);
  return handed;
}

void CheckStage::Batch::AddFlow(FlowEntry entry, engine::AddressRecord record) {
  Item& item = items_.emplace_back();
  item.sighting.record = std::move(record);
  item.flow = std::move(entry);
}

CheckStage::Handed CheckStage::Hand(Sighting sighting, const std::shared_ptr<Waiter>& waiter) {
  After after;
  Handed handed;
  {
    std::lock_guard lock(mu_);
    handed = HandLocked(std::move(sighting), waiter, after);
  }
  Finish(after);
  return handed;
}

CheckStage::Handed CheckStage::HandLocked(Sighting sighting, const std::shared_ptr<Waiter>& waiter,
                                          After& after) {
  if (stopping_) {
    if (waiter) waiter->decided.set_value(false);
    return Handed::Shed;
  }
  auto it = active_.find(sighting.record.IPStr);
  if (it != active_.end()) {
    if (waiter) it->second.waiters.push_back(waiter);
    if (waiter || sighting.kataEvent.empty()) return Handed::AlreadyChecking;
    return Follow(it->second.followers, std::move(sighting), after) ? Handed::Following : Handed::Shed;
  }
  if (!waiter && queue_.size() >= options_.queueBound) {
    ShedLocked(after);
    return Handed::Shed;
  }
  Check& check = active_[sighting.record.IPStr];
  if (waiter) check.waiters.push_back(waiter);
  QueueLocked(std::move(sighting), after);
  return Handed::Queued;
}

CheckStage::Handed CheckStage::HandFlowLocked(FlowEntry entry, engine::AddressRecord record, After& after) {
  if (stopping_) return Handed::Shed;
  // The address's own decision gives the verdict, else a flow-only check under way does.
  std::vector<FlowEntry>* waiting = nullptr;
  if (auto it = active_.find(record.IPStr); it != active_.end()) {
    waiting = &it->second.flows;
  } else if (auto flow = flowChecks_.find(record.IPStr); flow != flowChecks_.end()) {
    waiting = &flow->second;
  }
  if (waiting != nullptr) return Follow(*waiting, std::move(entry), after) ? Handed::Following : Handed::Shed;
  if (queue_.size() >= options_.queueBound) {
    ShedLocked(after);
    return Handed::Shed;
  }
  Sighting sighting;
  sighting.port = entry.dstPort;
  sighting.record = std::move(record);
  sighting.flowOnly = true;
  flowChecks_[sighting.record.IPStr].push_back(std::move(entry));
  QueueLocked(std::move(sighting), after);
  return Handed::Queued;
}

template <class List, class Item>
bool CheckStage::Follow(List& waiting, Item item, After& after) {
  if (waiting.size() < options_.followerBound) {
    waiting.push_back(std::move(item));
    return true;
  }
  engine_.counters.shedAddresses.fetch_add(1, std::memory_order_relaxed);
  followersShed_.sinceWarning.fetch_add(1, std::memory_order_relaxed);
  // Asked after each one, as a lone hand-off would: a batch warns with the same counts.
  if (const int64_t due = followersShed_.Due(); due > 0) after.followersShed = due;
  return false;
}

void CheckStage::ShedLocked(After& after) {
  engine_.counters.shedAddresses.fetch_add(1, std::memory_order_relaxed);
  shed_.sinceWarning.fetch_add(1, std::memory_order_relaxed);
  if (const int64_t due = shed_.Due(); due > 0) after.shed = due;
}

void CheckStage::QueueLocked(Sighting sighting, After& after) {
  // A queue that held something already has its wake-up on the way, or is waiting only
  // for checks to end, which wake the stage themselves.
  if (queue_.empty()) after.wake = true;
  queue_.push_back(std::move(sighting));
}

void CheckStage::Finish(const After& after) {
  // Written after the lock: the stage woken early finds the queue as it will be.
  if (after.wake) Wake();
  if (after.shed > 0) {
    log::Warn().Msgf("Check queue full ({} addresses waiting): {} addresses shed", options_.queueBound,
                     after.shed);
  }
  if (after.followersShed > 0) {
    log::Warn().Msgf("Checks under way with {} sightings waiting on their address: {} sightings shed",
                     options_.followerBound, after.followersShed);
  }
}

void CheckStage::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

int64_t CheckStage::ShedCount::Due() {
  const int64_t now = SteadySeconds();
  int64_t last = lastWarning.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kWarnEverySeconds) return 0;
  if (!lastWarning.compare_exchange_strong(last, now)) return 0;
  return sinceWarning.exchange(0);
}

void CheckStage::Run() {
  for (;;) {
    const bool woken = loop_->Poll(kIdleWait);
    if (woken) {
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    if (!StartQueued()) break;
  }
  Abandon();
}

bool CheckStage::StartQueued() {
  std::deque<Sighting> taken;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    while (!queue_.empty() && running_ + taken.size() < options_.inFlightBound) {
      taken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  for (Sighting& sighting : taken) StartOne(std::move(sighting));
  return true;
}

void CheckStage::Abandon() {
  // Stopping: what is queued or under way is dropped without a decision.
  if (loop_) loop_->AbandonAll();
  running_ = 0;
  std::unordered_map<std::string, Check> abandoned;
  {
    std::lock_guard lock(mu_);
    abandoned.swap(active_);
    flowChecks_.clear();
    queue_.clear();
  }
  for (auto& [address, check] : abandoned) {
    for (auto& waiter : check.waiters) waiter->decided.set_value(false);
  }
  if (!abandoned.empty())
    log::Info().Msgf("Check stage stopped: {} address checks abandoned", abandoned.size());
}

void CheckStage::StartOne(Sighting sighting) {
  ++running_;
  if (sighting.flowOnly) {
    CheckForFlows(std::move(sighting));
    return;
  }
  if (sighting.kataEvent.empty()) {
    Decide(std::move(sighting));
    return;
  }
  if (!sighting.record.Hostname.empty()) {
    Announce(sighting);
    Decide(std::move(sighting));
    return;
  }
  engine::AddressRecord record = std::move(sighting.record);
  auto pending = std::make_shared<Sighting>(std::move(sighting));
  engine::StartHostnameLookup(engine_, *loop_, std::move(record),
                              [this, pending](engine::AddressRecord named) {
                                pending->record = std::move(named);
                                Announce(*pending);
                                Decide(std::move(*pending));
                              });
}

void CheckStage::Announce(const Sighting& kata) {
  log::Main(log::Level::Info)
      .Msgf("Detected bad IP [{}]:{} ({}) Destination {}", kata.record.IPStr, kata.port, kata.record.Hostname,
            kata.kataEvent);
}

void CheckStage::Decide(Sighting sighting) {
  const std::string address = sighting.record.IPStr;
  if (!decider_.BeginDecision(sighting.record)) {
    Done(address, true, nullptr);
    return;
  }
  auto pending = std::make_shared<Sighting>(std::move(sighting));
  engine::AddressRecord record = std::move(pending->record);
  const auto started = std::chrono::steady_clock::now();
  const uint64_t generation = engine_.data.Generation();
  engine::StartCheck(engine_, *loop_, pending->port, std::move(record),
                     [this, pending, address, started, generation](engine::AddressRecord checked) {
                       // A reload emptied the caches while this check ran: its verdict may
                       // come from half the data, and stored it would last the record's life.
                       // The address is taken as one seen while loading: the next sighting
                       // is checked against the new data.
                       if (engine_.data.Generation() != generation) {
                         Done(address, false, nullptr);
                         return;
                       }
                       const double seconds = SecondsSince(started);
                       const engine::AddressRecord decided = checked;
                       const bool bad = decider_.FinishDecision(pending->port, pending->destination, address,
                                                                std::move(checked), pending->detectionLine,
                                                                pending->intake);
                       CountCheck(engine_.metrics, seconds, decided.CachesResult);
                       Done(address, bad, &decided);
                     });
}

void CheckStage::CheckForFlows(Sighting sighting) {
  const std::string address = sighting.record.IPStr;
  engine::StartCheck(engine_, *loop_, sighting.port, std::move(sighting.record),
                     [this, address](engine::AddressRecord checked) {
                       --running_;
                       std::vector<FlowEntry> flows;
                       {
                         std::lock_guard lock(mu_);
                         auto it = flowChecks_.find(address);
                         if (it == flowChecks_.end()) return;
                         flows = std::move(it->second);
                         flowChecks_.erase(it);
                       }
                       for (const FlowEntry& f : flows) WriteFlow(f, checked.CachesResult);
                     });
}

void CheckStage::Done(const std::string& address, bool bad, const engine::AddressRecord* decided) {
  --running_;
  // Followers are decided at once with a verdict and a host name to announce; otherwise
  // the first one is checked in its turn and the others wait on it.
  const bool verdict = decided != nullptr && decided->CachesResult.size() > 2;
  const bool answered = verdict && !decided->Hostname.empty();
  Check check;
  std::optional<Sighting> next;
  After after;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(address);
    if (it == active_.end()) return;
    check.waiters = std::move(it->second.waiters);
    check.flows = std::move(it->second.flows);
    if (answered || it->second.followers.empty()) {
      check.followers = std::move(it->second.followers);
      // Still active until decided below, though no longer in the map.
      deciding_ += check.followers.size();
      active_.erase(it);
    } else {
      next = std::move(it->second.followers.front());
      it->second.followers.pop_front();
    }
    if (!verdict && !check.flows.empty()) HandOverFlows(address, check.flows, after);
  }
  Finish(after);
  for (auto& waiter : check.waiters) waiter->decided.set_value(bad);
  for (const FlowEntry& f : check.flows) WriteFlow(f, decided->CachesResult);
  for (Sighting& kata : check.followers) DecideFollower(std::move(kata), *decided);
  if (!check.followers.empty()) {
    std::lock_guard lock(mu_);
    deciding_ -= check.followers.size();
  }
  if (!next) return;
  // With a verdict only the host name is left to ask.
  if (verdict) next->record = WithEvent(*decided, next->kataEvent);
  StartOne(std::move(*next));
}

void CheckStage::HandOverFlows(const std::string& address, std::vector<FlowEntry>& flows, After& after) {
  // Nothing was checked (data not loaded): the entries get a check of their own.
  std::vector<FlowEntry>& waiting = flowChecks_[address];
  const bool checking = !waiting.empty();
  Sighting sighting;
  sighting.port = flows.front().dstPort;
  sighting.record.IPStr = address;
  sighting.flowOnly = true;
  std::move(flows.begin(), flows.end(), std::back_inserter(waiting));
  flows.clear();
  if (!checking) QueueLocked(std::move(sighting), after);
}

void CheckStage::DecideFollower(Sighting kata, const engine::AddressRecord& decided) {
  // As if the event had come right after the check: the stored record with its event
  // type, announced, then decided on that verdict without asking again.
  kata.record = WithEvent(decided, kata.kataEvent);
  Announce(kata);
  if (!decider_.BeginDecision(kata.record)) return;
  const std::string address = kata.record.IPStr;
  decider_.FinishDecision(kata.port, kata.destination, address,
                          engine::CheckIPFromCaches(engine_, kata.port, std::move(kata.record)), {},
                          Intake::Kata);
}

}  // namespace dz::detect
