#include "remediation/check_stage.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/async_check.h"
#include "engine/counters.h"
#include "engine/metrics.h"
#include "engine/pipeline.h"
#include "engine/rbl.h"
#include "platform/log.h"
#include "remediation/decision.h"
#include "sources/loader.h"

namespace dz::remediation {
namespace {

constexpr int64_t kWarnEverySeconds = 10;
constexpr std::chrono::milliseconds kIdleWait{200};

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<CheckStage*> g_stage{nullptr};

double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void CountCheck(double seconds, std::string_view verdict) {
  // Children kept, so a check takes no lock of the family.
  static metrics::Counter* const byVerdict[] = {&metrics::Metrics().checks.With(metrics::kVerdicts[0]),
                                                &metrics::Metrics().checks.With(metrics::kVerdicts[1]),
                                                &metrics::Metrics().checks.With(metrics::kVerdicts[2])};
  metrics::Metrics().checkSeconds.Observe(seconds);
  byVerdict[metrics::VerdictIndex(verdict)]->Add();
}

void WriteFlow(const FlowEntry& f, std::string_view reputation) {
  log::FlowLog(f.src, f.dst, f.srcPort, f.dstPort, f.proto, reputation, "");
}

// The decided record as a KATA event about its address sees it.
engine::MemoryStruct WithEvent(const engine::MemoryStruct& decided, std::string_view event) {
  engine::MemoryStruct record = decided;
  record.MemoryCache.CacheType = std::string(event);
  return record;
}

}  // namespace

struct CheckStage::Waiter {
  std::promise<bool> decided;
};

CheckStage::CheckStage(Options options)
    : options_(options), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CheckStage::~CheckStage() { Stop(); }

Status CheckStage::Start() {
  if (!wake_) return Error{fmt::format("eventfd: {}", std::strerror(errno))};
  loop_ = std::make_unique<engine::dns::Loop>(options_.health);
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
  return active_.size() + flowChecks_.size();
}

CheckStage::Handed CheckStage::Submit(Sighting sighting) { return Hand(std::move(sighting), nullptr); }

bool CheckStage::SubmitAndWait(Sighting sighting) {
  auto waiter = std::make_shared<Waiter>();
  std::future<bool> decided = waiter->decided.get_future();
  if (Hand(std::move(sighting), waiter) == Handed::Shed) return false;
  return decided.get();
}

CheckStage::Handed CheckStage::SubmitFlow(FlowEntry entry, engine::MemoryStruct record) {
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

void CheckStage::Batch::AddFlow(FlowEntry entry, engine::MemoryStruct record) {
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

CheckStage::Handed CheckStage::HandFlowLocked(FlowEntry entry, engine::MemoryStruct record, After& after) {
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
  counters::shedAddresses.fetch_add(1, std::memory_order_relaxed);
  followersShed_.sinceWarning.fetch_add(1, std::memory_order_relaxed);
  // Asked after each one, as a lone hand-off would: a batch warns with the same counts.
  if (const int64_t due = followersShed_.Due(); due > 0) after.followersShed = due;
  return false;
}

void CheckStage::ShedLocked(After& after) {
  counters::shedAddresses.fetch_add(1, std::memory_order_relaxed);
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
    std::deque<Sighting> taken;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      while (!queue_.empty() && running_ + taken.size() < options_.inFlightBound) {
        taken.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    for (Sighting& sighting : taken) StartOne(std::move(sighting));
  }
  Abandon();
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
  engine::MemoryStruct record = std::move(sighting.record);
  auto pending = std::make_shared<Sighting>(std::move(sighting));
  engine::StartHostnameLookup(*loop_, std::move(record), [this, pending](engine::MemoryStruct named) {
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
  if (!BeginDecision(sighting.record)) {
    Done(address, true, nullptr);
    return;
  }
  auto pending = std::make_shared<Sighting>(std::move(sighting));
  engine::MemoryStruct record = std::move(pending->record);
  const auto started = std::chrono::steady_clock::now();
  const uint64_t generation = sources::DataGeneration();
  engine::StartCheck(*loop_, pending->port, std::move(record),
                     [this, pending, address, started, generation](engine::MemoryStruct checked) {
                       // A reload emptied the caches while this check ran: its verdict may
                       // come from half the data, and stored it would last the record's life.
                       // The address is taken as one seen while loading: the next sighting
                       // is checked against the new data.
                       if (sources::DataGeneration() != generation) {
                         Done(address, false, nullptr);
                         return;
                       }
                       const double seconds = SecondsSince(started);
                       const engine::MemoryStruct decided = checked;
                       const bool bad = FinishDecision(pending->port, pending->destination, address,
                                                       std::move(checked), pending->detectionLine);
                       CountCheck(seconds, decided.CachesResult);
                       Done(address, bad, &decided);
                     });
}

void CheckStage::CheckForFlows(Sighting sighting) {
  const std::string address = sighting.record.IPStr;
  engine::StartCheck(*loop_, sighting.port, std::move(sighting.record),
                     [this, address](engine::MemoryStruct checked) {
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

void CheckStage::Done(const std::string& address, bool bad, const engine::MemoryStruct* decided) {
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

void CheckStage::DecideFollower(Sighting kata, const engine::MemoryStruct& decided) {
  // As if the event had come right after the check: the stored record with its event
  // type, announced, then decided on that verdict without asking again.
  kata.record = WithEvent(decided, kata.kataEvent);
  Announce(kata);
  if (!BeginDecision(kata.record)) return;
  const std::string address = kata.record.IPStr;
  FinishDecision(kata.port, kata.destination, address,
                 engine::CheckIPFromCaches(kata.port, std::move(kata.record)), {});
}

Status StartCheckStage(CheckStage::Options options) {
  if (g_stage.load() != nullptr) return {};
  // Never freed: intake threads may still hold the pointer while the process ends.
  auto* stage = new CheckStage(options);
  if (Status started = stage->Start(); !started) {
    delete stage;
    return started;
  }
  g_stage.store(stage);
  return {};
}

void StopCheckStage() {
  // Unpublished but kept: an intake thread may still be handing to it.
  static std::mutex mu;
  static auto* const stopped = new std::vector<CheckStage*>;  // outlives static destructors
  CheckStage* stage = g_stage.exchange(nullptr);
  if (stage == nullptr) return;
  stage->Stop();
  std::lock_guard lock(mu);
  stopped->push_back(stage);
}

namespace {

// Intake's decisions without the stage, on the calling thread.
void DecideHere(int64_t port, std::string_view destination, engine::MemoryStruct record,
                std::string_view detectionLine) {
  CheckDecision(port, destination, std::move(record), detectionLine);
}

void DecideKataHere(int64_t port, std::string_view event, engine::MemoryStruct record) {
  if (record.Hostname.empty()) record = engine::IpLookup(std::move(record));
  log::Main(log::Level::Info)
      .Msgf("Detected bad IP [{}]:{} ({}) Destination {}", record.IPStr, port, record.Hostname, event);
  const std::string address = record.IPStr;
  CheckDecision(port, address, std::move(record));
}

void WriteFlowHere(const FlowEntry& entry, engine::MemoryStruct record) {
  WriteFlow(entry, engine::CheckIPFromCaches(entry.dstPort, std::move(record)).CachesResult);
}

// A record with a verdict is answered by the check at once: nothing to wait for.
bool HasVerdict(const engine::MemoryStruct& record) { return record.CachesResult.size() > 2; }

Sighting KataSighting(int64_t port, std::string_view event, engine::MemoryStruct record) {
  std::string address = record.IPStr;
  return {port, std::move(address), std::move(record), {}, std::string(event)};
}

}  // namespace

void QueueDecision(int64_t port, std::string_view destination, engine::MemoryStruct record,
                   std::string_view detectionLine) {
  CheckStage* stage = g_stage.load();
  if (stage == nullptr) {
    DecideHere(port, destination, std::move(record), detectionLine);
    return;
  }
  stage->Submit({port, std::string(destination), std::move(record), std::string(detectionLine), {}});
}

void QueueKataDecision(int64_t port, std::string_view event, engine::MemoryStruct record) {
  CheckStage* stage = g_stage.load();
  if (stage == nullptr) {
    DecideKataHere(port, event, std::move(record));
    return;
  }
  stage->Submit(KataSighting(port, event, std::move(record)));
}

void QueueFlow(FlowEntry entry, engine::MemoryStruct record) {
  CheckStage* stage = g_stage.load();
  if (stage == nullptr || HasVerdict(record)) {
    WriteFlowHere(entry, std::move(record));
    return;
  }
  stage->SubmitFlow(std::move(entry), std::move(record));
}

void Handoff::Decision(int64_t port, std::string_view destination, engine::MemoryStruct record,
                       std::string_view detectionLine) {
  if (g_stage.load() == nullptr) {
    DecideHere(port, destination, std::move(record), detectionLine);
    return;
  }
  batch_.Add({port, std::string(destination), std::move(record), std::string(detectionLine), {}});
}

void Handoff::KataDecision(int64_t port, std::string_view event, engine::MemoryStruct record) {
  if (g_stage.load() == nullptr) {
    DecideKataHere(port, event, std::move(record));
    return;
  }
  batch_.Add(KataSighting(port, event, std::move(record)));
}

void Handoff::Flow(FlowEntry entry, engine::MemoryStruct record) {
  if (g_stage.load() == nullptr || HasVerdict(record)) {
    WriteFlowHere(entry, std::move(record));
    return;
  }
  batch_.AddFlow(std::move(entry), std::move(record));
}

void Handoff::Flush() {
  if (batch_.empty()) return;
  if (CheckStage* stage = g_stage.load(); stage != nullptr) {
    stage->SubmitBatch(batch_);
    return;
  }
  // The stage stopped since these were added: decided here, as they would be now.
  for (CheckStage::Batch::Item& item : batch_.items_) {
    Sighting& s = item.sighting;
    if (item.flow) {
      WriteFlowHere(*item.flow, std::move(s.record));
    } else if (!s.kataEvent.empty()) {
      DecideKataHere(s.port, s.kataEvent, std::move(s.record));
    } else {
      DecideHere(s.port, s.destination, std::move(s.record), s.detectionLine);
    }
  }
  batch_.items_.clear();
}

bool DecideAndWait(int64_t port, std::string_view destination, engine::MemoryStruct record) {
  CheckStage* stage = g_stage.load();
  if (stage == nullptr) return CheckDecision(port, destination, std::move(record));
  return stage->SubmitAndWait({port, std::string(destination), std::move(record), {}, {}});
}

}  // namespace dz::remediation
