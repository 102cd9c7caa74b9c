#include "remediation/check_stage.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "engine/async_check.h"
#include "engine/counters.h"
#include "engine/metrics.h"
#include "engine/rbl.h"
#include "platform/log.h"
#include "remediation/decision.h"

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
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) {
    thread_.join();
  } else {
    Abandon();
  }
}

size_t CheckStage::Active() {
  std::lock_guard lock(mu_);
  return active_.size();
}

CheckStage::Handed CheckStage::Submit(Sighting sighting) { return Hand(std::move(sighting), nullptr); }

bool CheckStage::SubmitAndWait(Sighting sighting) {
  auto waiter = std::make_shared<Waiter>();
  std::future<bool> decided = waiter->decided.get_future();
  if (Hand(std::move(sighting), waiter) == Handed::Shed) return false;
  return decided.get();
}

CheckStage::Handed CheckStage::Hand(Sighting sighting, const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (waiter) waiter->decided.set_value(false);
      return Handed::Shed;
    }
    auto it = active_.find(sighting.record.IPStr);
    if (it != active_.end()) {
      if (waiter) it->second.push_back(waiter);
      return Handed::AlreadyChecking;
    }
    if (!waiter && queue_.size() >= options_.queueBound) {
      counters::shedAddresses.fetch_add(1, std::memory_order_relaxed);
      shedSinceWarning_.fetch_add(1, std::memory_order_relaxed);
    } else {
      auto& waiters = active_[sighting.record.IPStr];
      if (waiter) waiters.push_back(waiter);
      const bool wasEmpty = queue_.empty();
      queue_.push_back(std::move(sighting));
      // A queue that held something already has its wake-up on the way, or is waiting
      // only for checks to end, which wake the stage themselves.
      if (wasEmpty) {
        const uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
      }
      return Handed::Queued;
    }
  }
  WarnShed();
  return Handed::Shed;
}

void CheckStage::WarnShed() {
  const int64_t now = SteadySeconds();
  int64_t last = lastWarning_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kWarnEverySeconds) return;
  if (!lastWarning_.compare_exchange_strong(last, now)) return;
  const int64_t shed = shedSinceWarning_.exchange(0);
  log::Warn().Msgf("Check queue full ({} addresses waiting): {} addresses shed", options_.queueBound, shed);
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
  std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>> abandoned;
  {
    std::lock_guard lock(mu_);
    abandoned.swap(active_);
    queue_.clear();
  }
  for (auto& [address, waiters] : abandoned) {
    for (auto& waiter : waiters) waiter->decided.set_value(false);
  }
  if (!abandoned.empty())
    log::Info().Msgf("Check stage stopped: {} address checks abandoned", abandoned.size());
}

void CheckStage::StartOne(Sighting sighting) {
  ++running_;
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
    Done(address, true);
    return;
  }
  auto pending = std::make_shared<Sighting>(std::move(sighting));
  engine::MemoryStruct record = std::move(pending->record);
  const auto started = std::chrono::steady_clock::now();
  engine::StartCheck(*loop_, pending->port, std::move(record),
                     [this, pending, address, started](engine::MemoryStruct checked) {
                       const double seconds = SecondsSince(started);
                       const std::string verdict = checked.CachesResult;
                       const bool bad = FinishDecision(pending->port, pending->destination, address,
                                                       std::move(checked), pending->detectionLine);
                       CountCheck(seconds, verdict);
                       Done(address, bad);
                     });
}

void CheckStage::Done(const std::string& address, bool bad) {
  --running_;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(address);
    if (it != active_.end()) {
      waiters = std::move(it->second);
      active_.erase(it);
    }
  }
  for (auto& waiter : waiters) waiter->decided.set_value(bad);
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
  if (CheckStage* stage = g_stage.load()) stage->Stop();
}

void QueueDecision(int64_t port, std::string_view destination, engine::MemoryStruct record,
                   std::string_view detectionLine) {
  CheckStage* stage = g_stage.load();
  if (stage == nullptr) {
    CheckDecision(port, destination, std::move(record), detectionLine);
    return;
  }
  stage->Submit({port, std::string(destination), std::move(record), std::string(detectionLine), {}});
}

void QueueKataDecision(int64_t port, std::string_view event, engine::MemoryStruct record) {
  CheckStage* stage = g_stage.load();
  if (stage == nullptr) {
    if (record.Hostname.empty()) record = engine::IpLookup(std::move(record));
    log::Main(log::Level::Info)
        .Msgf("Detected bad IP [{}]:{} ({}) Destination {}", record.IPStr, port, record.Hostname, event);
    const std::string address = record.IPStr;
    CheckDecision(port, address, std::move(record));
    return;
  }
  const std::string address = record.IPStr;
  stage->Submit({port, address, std::move(record), {}, std::string(event)});
}

bool DecideAndWait(int64_t port, std::string_view destination, engine::MemoryStruct record) {
  CheckStage* stage = g_stage.load();
  if (stage == nullptr) return CheckDecision(port, destination, std::move(record));
  return stage->SubmitAndWait({port, std::string(destination), std::move(record), {}, {}});
}

}  // namespace dz::remediation
