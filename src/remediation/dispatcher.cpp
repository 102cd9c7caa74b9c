#include "remediation/dispatcher.h"

#include "base/clock.h"
#include "base/line_limit.h"

#include <array>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "remediation/decision_log.h"
#include "remediation/enforcement_queue.h"
#include "remediation/fortigate.h"
#include "remediation/ipset.h"
#include "remediation/nft.h"
#include "remediation/pfsense.h"
#include "remediation/protected_addresses.h"
#include "remediation/proxmox.h"

namespace dz::remediation {
namespace {

int64_t Now() { return clock::Now(); }

// Slots of BackendRemediationTime; the local backends run first.
enum Slot : size_t { kIpsetSlot = 0, kProxmoxSlot = 1, kPfSenseSlot = 2, kFortigateSlot = 3, kNftSlot = 4 };
constexpr size_t kSlotCount = 5;
constexpr Slot kDispatchOrder[] = {kIpsetSlot, kNftSlot, kProxmoxSlot, kPfSenseSlot, kFortigateSlot};
// Names of the queues in their log lines, by slot.
constexpr std::string_view kQueueNames[] = {"IPSet", "Proxmox", "pfSense", "Fortigate", "nftables"};

static_assert(kSlotCount == std::tuple_size_v<decltype(engine::AddressRecord::BackendRemediationTime)>);

int64_t StampValue(const engine::AddressRecord& record, Slot slot) {
  return record.BackendRemediationTime[slot];
}
void SetStamp(engine::AddressRecord& record, Slot slot, int64_t value) {
  record.BackendRemediationTime[slot] = value;
}

// A backend's success: the address went in, or it was there already (still blocked).
enum class Outcome { Added, AlreadyPresent };
// The address and, for a CrowdSec decision, its duration in seconds (0: none given).
using AddFn = std::function<Result<Outcome>(std::string_view, int64_t)>;

// One enforcement point as the dispatcher sees it.
struct Backend {
  Slot slot;
  bool enabled;
  int64_t ttl;
  AddFn add;
  // The object the address went into, read after the add: the ipset add may switch the
  // in-memory set name.
  std::function<std::string(std::string_view address)> objectName;
  std::string_view successLine;    // main log: address, host name, object
  std::string_view decisionError;  // decision log: error, object
  std::string_view serviceError;   // service log: error
  bool storeBeforeDecisionLog = false;
  std::string_view presentLine = {};  // main log, for AlreadyPresent: address, host name, object
  // Decision log: address, object.
  std::string_view decisionSuccess = "Success add {} in IPSet {}";
  std::string_view decisionPresent = "Already present {} in IPSet {}, timeout renewed";
};

// The add of a backend that only reports success or failure.
template <class Add>
AddFn Plain(Add add) {
  return [add](std::string_view address, int64_t) -> Result<Outcome> {
    if (Status s = add(std::string(address)); !s) return s.error();
    return Outcome::Added;
  };
}

// A set that could not be made ready is the failure to report: the add would only fail
// with a less telling error of its own.
Result<Outcome> LocalIpsetAdd(LocalIpset& ipset, std::string_view address, int64_t durationSeconds) {
  if (Status s = ipset.initIpset(); !s) return s.error();
  Result<IpSetAdded> added = ipset.IpSetAddOrRenew(address, durationSeconds);
  if (!added) return added.error();
  return *added == IpSetAdded::Renewed ? Outcome::AlreadyPresent : Outcome::Added;
}

// The same for the nftables set; a CrowdSec duration becomes the element's own timeout.
Result<Outcome> LocalNftAdd(Nft& nft, std::string_view address, int64_t durationSeconds) {
  if (Status s = nft.NftInit(); !s) return s.error();
  Result<NftAdded> added = nft.NftAddOrRenew(address, durationSeconds);
  if (!added) return added.error();
  return *added == NftAdded::Present ? Outcome::AlreadyPresent : Outcome::Added;
}

// FortiGate keeps IPv6 address objects in a group of their own.
std::string FortigateGroupFor(const settings::Config& cfg, std::string_view address) {
  const bool ipv6 = cfg.DizidoDUrozavaIPv6 == 1 && IsIPv6Entry(address);
  return ipv6 ? cfg.DizidoDUrozavaFortigateIPset6 : cfg.DizidoDUrozavaFortigateIPset;
}

// The object names are read after the add, from the settings then in force: the ipset
// add may switch the in-memory set name.
Backend MakeBackend(Enforcement& e, Slot slot, const settings::Config& cfg) {
  settings::Store& store = e.engine().settings;
  switch (slot) {
    case kIpsetSlot:
      return {kIpsetSlot,
              cfg.DizidoDUrozavaIpSetEnabled == 1,
              cfg.DizidoDUrozavaIpSetTimeout,
              [&e](std::string_view address, int64_t seconds) {
                return LocalIpsetAdd(e.ipset(), address, seconds);
              },
              [&e](std::string_view address) { return e.ipset().IpSetNameFor(address); },
              "Remediation done on [{}] ({}) inside the IPSet group {}",
              "IpSetAdd: {} in {}",
              "{}",
              /*storeBeforeDecisionLog=*/false,
              "Already present [{}] ({}) inside the IPSet group {}, timeout renewed"};
    case kProxmoxSlot:
      return {kProxmoxSlot,
              cfg.DizidoDUrozavaProxMoxEnabled == 1,
              cfg.DizidoDUrozavaProxMoxTTL,
              Plain([&e](const std::string& address) { return e.proxmox().ProxMoxPutIPset(address); }),
              [&store](std::string_view) { return store.Current()->DizidoDUrozavaProxMoxIpSet; },
              "Remediation done on [{}] ({}) inside the ProxMox IPSet object {}",
              "Proxmox: {} in {}",
              "Proxmox: Error Posting to API {}"};
    case kPfSenseSlot:
      return {kPfSenseSlot,
              cfg.DizidoDUrozavaPfSenseEnable == 1,
              cfg.DizidoDUrozavaPfSenseTTL,
              Plain([&e](const std::string& address) { return e.pfsense().PFSenseAddAdr(address); }),
              [&store](std::string_view) { return store.Current()->DizidoDUrozavaPfSenseIPset; },
              "Remediation done on [{}] ({}) inside the PfSense IPSet object {}",
              "pfSense: {} in {}",
              "pfSense: Error Posting to API {}"};
    case kNftSlot:
      return {
          kNftSlot,
          cfg.DizidoDUrozavaNftEnabled == 1,
          cfg.DizidoDUrozavaIpSetTimeout,
          [&e](std::string_view address, int64_t seconds) { return LocalNftAdd(e.nft(), address, seconds); },
          [&e](std::string_view address) { return e.nft().NftSetNameFor(address); },
          "Remediation done on [{}] ({}) inside the nftables set {}",
          "nftables: {} in {}",
          "nftables: {}",
          /*storeBeforeDecisionLog=*/false,
          "Already present [{}] ({}) inside the nftables set {}",
          "Success add {} in nftables set {}",
          "Already present {} in nftables set {}"};
    case kFortigateSlot:
      break;
  }
  return {kFortigateSlot,
          cfg.DizidoDUrozavaFortigateAPI == 1,
          cfg.DizidoDUrozavaFortigateTTL,
          Plain([&e](const std::string& address) { return e.fortigate().FortiAddAddress(address); }),
          [&store](std::string_view address) { return FortigateGroupFor(*store.Current(), address); },
          "Remediation done on [{}] ({}) inside the Fortigate Group object {}",
          "Fortigate: {} in {}",
          "Fortigate: Error Posting to API {}",
          /*storeBeforeDecisionLog=*/true};
}

// The window check on the backend's own stamp; a failed add restores the stamp.
engine::AddressRecord BackendWindow(const Backend& b, engine::AddressRecord record) {
  engine::AddressRecord view = record;
  view.RemediationTime = StampValue(record, b.slot);
  view = TimeOutIPSet(b.ttl, std::move(view));
  SetStamp(record, b.slot, view.RemediationTime);
  record.RemediationTime = view.RemediationTime;
  record.RemediatedInWindow = view.RemediatedInWindow;
  return record;
}

// Shared by the workers of one decision; null when the decision log is not written.
std::shared_ptr<const DecisionLog> OpenDecisionLog(std::string_view address, std::string_view reason,
                                                   std::string_view decision) {
  if (reason.size() <= 2 || decision.size() <= 3) return nullptr;
  if (log::DebugOn()) log::Debug().Msgf("{} Probably from CrowdSec", address);
  Result<RemediationLog> decoded = DecodeRemediationLog(decision);
  if (!decoded) {
    if (log::DebugOn()) log::Debug().Msgf("logme Error {}", decoded.error().text);
    return nullptr;
  }
  auto out = std::make_shared<const DecisionLog>(InitCrowdSecLog());
  if (log::DebugOn()) out->Info(fmt::format("Processing decision {}, Scenario {}", address, reason));
  return out;
}

// Puts the record of a successful add into the hot cache and returns what is stored.
using Store = engine::AddressRecord (*)(engine::HotCache& hot, Slot slot, engine::AddressRecord record);

// Inline, one call runs the backends in turn: the whole record, with its stamps, is stored.
engine::AddressRecord StoreWhole(engine::HotCache& hot, Slot, engine::AddressRecord record) {
  const std::string address = record.IPStr;
  return hot.Set(address, std::move(record));
}

// A worker owns only its own stamp: it goes into the latest stored record, so the other
// workers' stamps stay. A stored record always has its SavedTime: none means the entry
// is gone (reload, bound), and the worker's record is stored whole as inline.
engine::AddressRecord StoreStamp(engine::HotCache& hot, Slot slot, engine::AddressRecord record) {
  const std::string address = record.IPStr;
  return hot.Update(address, [&](engine::AddressRecord& stored) {
    if (stored.SavedTime == 0) {
      stored = record;
      return;
    }
    SetStamp(stored, slot, StampValue(record, slot));
    stored.RemediationTime = record.RemediationTime;
    stored.RemediatedInWindow = record.RemediatedInWindow;
  });
}

// Runs one backend; the record, with its stamps, is stored after a success.
// The record after one enforcement point's part, and whether the point holds the address.
struct Ran {
  engine::AddressRecord record;
  bool took = false;
};

Ran RunBackend(engine::HotCache& hot, const Backend& b, bool inLoop, int64_t durationSeconds,
               engine::AddressRecord record, const DecisionLog* decisions, Store store) {
  const std::string address = record.IPStr;
  const engine::AddressRecord before = record;
  if (inLoop) {
    record = BackendWindow(b, std::move(record));
    if (record.RemediatedInWindow) {
      if (log::TraceOn()) log::Debug().Msgf("inloop/{} HIT in IpSet Cache {}mn", address, b.ttl);
      return {std::move(record), true};
    }
  }
  Result<Outcome> added = b.add(address, durationSeconds);
  EnforcementQueue::ReportOutcome(added.ok());
  const std::string object = b.objectName(address);
  if (!added) {
    const std::string& error = added.error().text;
    if (decisions) decisions->Error(fmt::format(fmt::runtime(b.decisionError), error, object));
    log::Error().Msgf(fmt::runtime(b.serviceError), error);
    SetStamp(record, b.slot, StampValue(before, b.slot));
    record.RemediationTime = before.RemediationTime;
    return {std::move(record), false};
  }
  const bool present = *added == Outcome::AlreadyPresent;
  const std::string success =
      fmt::format(fmt::runtime(present ? b.decisionPresent : b.decisionSuccess), address, object);
  if (b.storeBeforeDecisionLog) record = store(hot, b.slot, std::move(record));
  if (decisions) decisions->Info(success);
  if (!b.storeBeforeDecisionLog) record = store(hot, b.slot, std::move(record));
  log::Main(log::Level::Info)
      .Msgf(fmt::runtime(present ? b.presentLine : b.successLine), address, record.Hostname, object);
  return {std::move(record), true};
}

// Enforcement calls queued or running, counted by address, so that a request can answer
// once its address has been handled. One lock, held only to count.
class InFlight {
 public:
  void Add(const std::string& address) {
    std::lock_guard lock(mu_);
    ++calls_[address];
  }
  void Done(const std::string& address) {
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(address);
      if (it == calls_.end() || --it->second > 0) return;
      calls_.erase(it);
    }
    ended_.notify_all();
  }
  bool Await(const std::string& address, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return ended_.wait_for(lock, limit, [&] { return !calls_.contains(address); });
  }

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  std::unordered_map<std::string, int> calls_;
};

// Held by one queued call; its end, however the call ends (run, dropped by a full queue,
// discarded at stop), counts the call done. Shared, as a job must be copyable.
class CallTicket {
 public:
  CallTicket(std::shared_ptr<InFlight> inFlight, std::string address)
      : inFlight_(std::move(inFlight)), address_(std::move(address)) {
    inFlight_->Add(address_);
  }
  ~CallTicket() { inFlight_->Done(address_); }
  CallTicket(const CallTicket&) = delete;
  CallTicket& operator=(const CallTicket&) = delete;

 private:
  std::shared_ptr<InFlight> inFlight_;
  std::string address_;
};

// One address for one backend's worker.
struct Job {
  bool inLoop;
  int64_t durationSeconds;
  engine::AddressRecord record;
  std::shared_ptr<const DecisionLog> decisions;
  std::shared_ptr<CallTicket> ticket;
};

// The record may have waited in the queue while an earlier sighting was remediated: the
// window starts from the stamp stored since, when there is one.
void RunJob(Enforcement& e, Slot slot, Job job) {
  engine::HotCache& hot = e.engine().hot;
  const Backend b = MakeBackend(e, slot, *e.engine().settings.Current());
  if (job.inLoop) {
    const engine::AddressRecord stored = hot.Get(job.record.IPStr);
    if (stored.SavedTime != 0) SetStamp(job.record, slot, StampValue(stored, slot));
  }
  RunBackend(hot, b, job.inLoop, job.durationSeconds, std::move(job.record), job.decisions.get(), StoreStamp);
}

}  // namespace

// The workers while enforcement runs, one queue per slot.
struct EnforcementWorkers {
  std::array<std::unique_ptr<EnforcementQueue>, kSlotCount> queues;
  // Shared with the tickets, which may end after the workers (a call abandoned at stop).
  std::shared_ptr<InFlight> inFlight = std::make_shared<InFlight>();
};

namespace {

using Workers = EnforcementWorkers;

// A full queue has dropped and counted the job. One that stopped meanwhile hands it back:
// enforcement is no longer running, so it is done here as the inline path would.
void Enqueue(Enforcement& e, Workers& workers, Slot slot, Job job) {
  job.ticket = std::make_shared<CallTicket>(workers.inFlight, job.record.IPStr);
  EnforcementQueue::Job run = [&e, slot, job = std::move(job)]() mutable { RunJob(e, slot, std::move(job)); };
  if (workers.queues[slot]->TryPush(std::move(run)) == EnforcementQueue::Push::Stopped) run();
}

// Refusals follow outside traffic (spoofed sources among them): a few lines a second at
// most, the next line counting the refusals that got none.
constexpr int kRefusalLinesPerSecond = 5;

}  // namespace

Enforcement::Enforcement(engine::Engine& engine, ipset::IpsetClient& ipset, Options options)
    : engine_(engine),
      options_(std::move(options)),
      ipset_(engine.settings, ipset),
      nft_(engine.settings, nftContexts_),
      fortigate_(engine.settings, options_.api),
      pfsense_(engine.settings, PfSense::Options{options_.api, options_.pfsenseBeforeOpen}),
      proxmox_(engine.settings, options_.api),
      refusals_(kRefusalLinesPerSecond) {}

Enforcement::~Enforcement() {
  Stop();
  // Calls abandoned by a stop still use the engine: they must end before it goes.
  (void)AwaitAbandoned(kEnforcementWaitLimit);
}

std::shared_ptr<EnforcementWorkers> Enforcement::RunningWorkers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

void Enforcement::NoteRefusal(std::string_view address, std::string_view why) {
  uint64_t skipped = 0;
  if (!refusals_.Admit(Now(), skipped)) return;
  std::string line = fmt::format("Refused to block {}: {}", address, why);
  if (skipped > 0) line += fmt::format(" ({} more refused without a line)", skipped);
  log::Warn().Msg(line);
}

engine::AddressRecord TimeOutIPSet(int64_t ttlMinutes, engine::AddressRecord record) {
  const int64_t now = Now();
  if (record.RemediationTime == 0) {
    record.RemediationTime = now;
    record.RemediatedInWindow = false;
  } else if (record.RemediationTime < 0) {
    record.RemediatedInWindow = false;
  } else {
    record.RemediatedInWindow = now - record.RemediationTime < ttlMinutes * 60;
  }
  return record;
}

Remediation Enforcement::SetRemediation(bool inLoop, std::string_view reason, std::string_view decision,
                                        engine::AddressRecord record, int64_t durationSeconds) {
  const auto cfg = engine_.settings.Current();
  if (inLoop && cfg->CrowdSecCyberCrimeIPfeed == 1) return Remediation::Queued;
  if (log::DebugOn()) {
    log::Debug().Msgf("SetRemediation({}, {}, {} , {})", record.IPStr, inLoop, reason, decision);
  }
  if (const std::optional<std::string> why = hosts_.ProtectedReason(record.IPStr)) {
    NoteRefusal(record.IPStr, *why);
    return Remediation::Refused;
  }
  const std::shared_ptr<const DecisionLog> decisions = OpenDecisionLog(record.IPStr, reason, decision);
  const std::shared_ptr<Workers> workers = RunningWorkers();
  int enabled = 0;
  int took = 0;
  for (Slot slot : kDispatchOrder) {
    const Backend b = MakeBackend(*this, slot, *cfg);
    if (!b.enabled) continue;
    ++enabled;
    if (workers) {
      Enqueue(*this, *workers, slot, Job{inLoop, durationSeconds, record, decisions, {}});
    } else {
      Ran ran =
          RunBackend(engine_.hot, b, inLoop, durationSeconds, std::move(record), decisions.get(), StoreWhole);
      record = std::move(ran.record);
      took += ran.took ? 1 : 0;
    }
  }
  if (workers) return Remediation::Queued;
  if (inLoop || enabled > 0) return took > 0 ? Remediation::Applied : Remediation::NotApplied;
  const std::string message =
      fmt::format("Cannot block {} No remediation was defined ?\?\?!!!", record.IPStr);
  if (decisions) decisions->Error(message);
  log::Main(log::Level::Error).Msg(message);
  return Remediation::NotApplied;
}

void Enforcement::Start() {
  // The daemon starts here: the host's addresses as they are now, and an enabled nftables
  // set made ready before the first add.
  hosts_.RefreshHostAddresses();
  if (engine_.settings.Current()->DizidoDUrozavaNftEnabled == 1) {
    if (Status s = nft_.NftInit(); !s) log::Error().Msgf("nftables: {}", s.error().text);
  }
  auto started = std::make_shared<Workers>();
  for (Slot slot : kDispatchOrder) {
    started->queues[slot] = std::make_unique<EnforcementQueue>(engine_, std::string(kQueueNames[slot]),
                                                               kEnforcementQueueCapacity);
    started->queues[slot]->Start();
  }
  std::lock_guard lock(mu_);
  if (!workers_) workers_ = std::move(started);
}

void Enforcement::Stop() {
  std::shared_ptr<Workers> stopped;
  {
    std::lock_guard lock(mu_);
    stopped.swap(workers_);
  }
  if (!stopped) return;
  // Every worker is told first, so none keeps taking work while another finishes its add.
  for (auto& queue : stopped->queues) queue->RequestStop();
  // A hung firewall must not hold up the end of the process: past the grace its call is
  // abandoned, with whatever it would still have stored or logged.
  const auto deadline = std::chrono::steady_clock::now() + options_.stopGrace;
  std::vector<std::string_view> abandoned;
  for (Slot slot : kDispatchOrder) {
    if (!stopped->queues[slot]->JoinUntil(deadline)) abandoned.push_back(kQueueNames[slot]);
  }
  if (abandoned.empty()) return;
  log::Info().Msgf("Enforcement stopped: {} calls in progress abandoned ({})", abandoned.size(),
                   fmt::join(abandoned, ", "));
  std::lock_guard lock(mu_);
  abandoned_.push_back(std::move(stopped));
}

bool Enforcement::Running() const { return RunningWorkers() != nullptr; }

bool Enforcement::AwaitAbandoned(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Workers>> abandoned;
  {
    std::lock_guard lock(mu_);
    abandoned = abandoned_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = true;
  for (const auto& workers : abandoned) {
    for (const auto& queue : workers->queues) ended = queue->WaitEnded(deadline) && ended;
  }
  return ended;
}

bool Enforcement::Await(std::string_view address, std::chrono::milliseconds limit) {
  const std::shared_ptr<Workers> workers = RunningWorkers();
  if (!workers) return true;
  return workers->inFlight->Await(std::string(address), limit);
}

}  // namespace dz::remediation
