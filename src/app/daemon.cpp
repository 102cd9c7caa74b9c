#include "app/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <net/if.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/decision_feed.h"
#include "app/reload.h"
#include "app/runtime.h"
#include "app/schedules.h"
#include "base/stop_signal.h"
#include "base/test_hooks.h"
#include "base/unique_fd.h"
#include "crowdsec/alert_pusher.h"
#include "crowdsec/stream_client.h"
#include "crowdsec/stream_poller.h"
#include "intake/pcap_scan.h"
#include "intake/syslog_server.h"
#include "platform/cron.h"
#include "platform/crowdsec_settings.h"
#include "platform/detach.h"
#include "platform/fdlimit.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/pidfile.h"
#include "platform/settings.h"
#include "remediation/decision_log.h"
#include "remediation/dispatcher.h"
#include "remediation/fortigate.h"
#include "remediation/ipset.h"
#include "remediation/pfsense.h"
#include "remediation/proxmox.h"
#include "restapi/router.h"
#include "sources/cybercrime_feed.h"
#include "sources/geoip_update.h"
#include "sources/loader.h"
#include "sources/localdb.h"
#include "sources/source_updater.h"

namespace dz::app {
namespace {

// Ends a failed start, or a stop that let threads go, at once: the exit handlers (the
// libraries' own among them) must not run under threads still in a call.
[[noreturn]] void EndProcess(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// Signals the main thread waits for; INT is blocked too but never waited for, so it
// has no effect.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM}) sigaddset(&set, sig);
  return set;
}

void SubscribeSignals() {
  sigset_t set = HandledSignals();
  sigaddset(&set, SIGINT);
  // Blocked before any thread starts, so every thread inherits the mask and only the
  // main thread's sigwait receives them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool InterfaceExists(const std::string& name) { return !name.empty() && if_nametoindex(name.c_str()) != 0; }

// Refuses to run beside a live copy; otherwise clears a stale PID file.
void CheckPidFile() {
  std::string path = paths::PidFile();
  if (::access(path.c_str(), F_OK) != 0) return;
  if (pidfile::ProcessRunningByPID(path)) {
    pid_t recorded = pidfile::GetPidFromPath(path).value_or(0);
    pid_t own = ::getpid();
    log::Trace().Msgf("Running PID: {}", own);
    if (recorded != own) {
      // One write: the loader thread may be logging on the console at the same time.
      std::cerr << fmt::format("Already Proccess exists {} in memory, aborting\n", recorded) << std::flush;
      EndProcess(1);
    }
  }
  ::unlink(path.c_str());
}

void RemovePanicReport() {
  std::string path = paths::PanicReport();
  if (::access(path.c_str(), F_OK) != 0) return;
  log::Trace().Msgf("Remove {}", path);
  ::unlink(path.c_str());
}

// Starts the background copy and ends this process. The copy inherits the locked PID
// file descriptor, runs the whole start again and continues after this step.
[[noreturn]] void Detach() {
  const std::string pidPath = paths::PidFile();
  UniqueFd lock(::open(pidPath.c_str(), O_WRONLY | O_CREAT, 0644));
  Result<pid_t> child = lock ? SpawnDetached("/proc/self/exe", kDetachedName, lock.get())
                             : Result<pid_t>(Error{std::strerror(errno)});
  if (!child) {
    log::Error()
        .Err(child.error().text)
        .Msgf("[FATAL]: Unable to Start Daemon with error {}", child.error().text);
    EndProcess(1);
  }
  lock.Close();
  log::Warn().Msgf("Error code [{}] Line {}", *child, 110);
  EndProcess(0);
}

void WritePid() {
  if (auto st = pidfile::WritePIDFile(); !st) log::Error().Err(st.error().text).Msg("Writing pid file");
}

// What the daemon runs beside the main thread: the schedulers, the receivers and the REST
// service, each thread among its tasks; the check stage and the enforcement workers belong
// to the runtime.
class Daemon {
 public:
  explicit Daemon(Runtime& rt) : rt_(rt), a_(tasks_), b_(tasks_), c_(tasks_), d_(tasks_) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  void LaunchFirstLoad() {
    // Decisions wait for its loaded flag.
    tasks_.Launch("data load",
                  [this] { (void)sources::LoadDataInCache(rt_.engine(), rt_.downloads(), rt_.ipset()); });
  }
  void Start();
  // Within about a second whatever the firewalls do: intake ends first, then the checks and
  // the enforcement calls under way are abandoned (counted), then the other threads get
  // what is left of the second. False when a thread was let go still running: what it
  // uses must then stay.
  bool Stop();

 private:
  void StartSchedulerA();
  void StartSchedulerB();
  void StartSchedulerC();
  void StartSchedulerD();
  void StartSyslogReceiver();
  void StartRestService();
  void StartCapture();
  void StartLocalSetWatch();
  void StartCrowdSecStream();
  void StartAlertPush();
  // A stream answer to the enforcement points; what has expired leaves them too.
  void TakeStreamAnswer(crowdsec::StreamAnswer&& answer, bool startup);
  void TakeDecisions(crowdsec::StreamAnswer&& answer, bool startup);

  Runtime& rt_;
  StopSignal stop_;  // wakes the loops that run every few seconds
  Tasks tasks_;      // declared before the schedulers, which launch into it
  cron::Scheduler a_, b_, c_, d_;
  std::unique_ptr<intake::SyslogReceiver> syslog_;
  std::unique_ptr<restapi::RestService> rest_;
  std::unique_ptr<intake::PacketCapture> capture_;
  std::unique_ptr<DecisionFeed> decisions_;  // the stream's, on its thread only
  std::unique_ptr<crowdsec::StreamPoller> stream_;
};

// Scheduler A: jobs that every daemon runs.
void Daemon::StartSchedulerA() {
  const settings::Store& store = rt_.settings();
  if (auto st = a_.AddJob(
          getSchedulePattern(store),
          [this] { sources::UpdateSources(rt_.engine(), rt_.downloads(), [this] { Reload(rt_); }); });
      !st) {
    log::Error()
        .Err(st.error().text)
        .Msgf("[FATAL]: Error Creating Update Sources schedule {}", st.error().text);
    EndProcess(1);
  }
  if (store.Current()->DizidoDUrozavaPfSenseEnable == 1) {
    (void)a_.AddJob("*/15 * * * *", [this] { rt_.enforcement().pfsense().PFsenseScan(); });
  }
  if (auto st = AddLogRotateJob(rt_.settings(), a_); !st) {
    log::Error().Err(st.error().text).Msgf("[FATAL]: Error Creating LogRotate schedule {}", st.error().text);
    EndProcess(1);
  }
  if (store.Current()->EnableFireholIPSets == 1) {
    if (auto st = a_.AddJob("45 * * * *",
                            [this] { sources::CyberCrimeIPFeedUpdate(rt_.settings(), rt_.downloads()); });
        !st) {
      log::Error()
          .Err(st.error().text)
          .Msgf("[FATAL]: Error Creating CyberCrime IPFeed Update schedule {}", st.error().text);
      EndProcess(1);
    }
    log::Info().Msg("Success added CyberCrime IPFeed Update schedule");
  }
  log::Info().Msg("Starting Update Schedule thread..");
  a_.Start();
}

// Scheduler B: Proxmox IPSet cleaning, when switched on; a refused pattern is ignored.
void Daemon::StartSchedulerB() {
  const auto cfg = rt_.settings().Current();
  if (cfg->DizidoDUrozavaProxMoxEnabled != 1) {
    log::Info().Msg("Proxmox remediation is set to INACTIVE");
    return;
  }
  log::Info().Msg("Proxmox remediation is set to ACTIVE");
  log::Info().Msgf("Set Cleaning schedule to each {}mn", cfg->DizidoDUrozavaProxMoxSched);
  (void)b_.AddJob(getProxMoxSchedulePattern(rt_.settings()),
                  [this] { rt_.enforcement().proxmox().ProxMoxSchedule(); });
  log::Info().Msg("Starting Proxmox Schedule thread..");
  b_.Start();
}

// Scheduler C: FortiGate group cleaning, plus one run at once on its own thread.
void Daemon::StartSchedulerC() {
  if (rt_.settings().Current()->DizidoDUrozavaFortigateAPI != 1) {
    log::Info().Msg("Fortigate remediation is set to INACTIVE");
    return;
  }
  const std::string pattern = getFortigateSchedulePattern(rt_.settings());
  log::Info().Msg("Fortigate remediation is set to ACTIVE");
  log::Info().Msgf("Set Cleaning schedule to each {}mn", pattern);
  (void)c_.AddJob(pattern, [this] { rt_.enforcement().fortigate().FortiListScan(); });
  log::Info().Msg("Starting Fortigate Schedule thread..");
  c_.Start();
  tasks_.Launch("FortiGate cleaning", [this] { rt_.enforcement().fortigate().FortiListScan(); });
}

void Daemon::StartSyslogReceiver() {
  if (rt_.settings().Current()->DizidoDUrozavaSyslogEnabled != 1) {
    log::Info().Msg("Syslog service is set to INACTIVE");
    return;
  }
  log::Info().Msg("Syslog service is ACTIVE");
  syslog_ = intake::SyslogReceiver::Open(rt_.detection());
  if (syslog_) tasks_.Launch("syslog receiver", [this] { syslog_->Serve(); });
}

// Scheduler D: GeoIP database updates, when switched on; a refused pattern is ignored.
void Daemon::StartSchedulerD() {
  if (rt_.settings().Current()->DizidoDUrozavaGeoIPEnable != 1) return;
  log::Info().Msg("GeoIP database is set to ACTIVE");
  (void)d_.AddJob(getGeoIPSchedulePattern(rt_.settings()),
                  [this] { sources::ScheduleGeoip(rt_.settings(), rt_.downloads()); });
  log::Info().Msg("Starting GeoIP Schedule thread..");
  d_.Start();
}

void Daemon::StartRestService() {
  if (rt_.settings().Current()->DizidoDUrozavaEnableHTTP != 1) return;
  rest_ = std::make_unique<restapi::RestService>(
      restapi::Collaborators{rt_.engine(), rt_.detection(), rt_.enforcement(), [this] { Reload(rt_); }});
  tasks_.Launch("REST service", [this] { rest_->Serve(); });
}

void Daemon::StartCapture() {
  capture_ = intake::PacketCapture::Open(rt_.detection());
  if (capture_) tasks_.Launch("packet capture", [this] { capture_->Run(); });
}

// An answer this large is a blocklist: its memory is handed back once it is applied.
constexpr size_t kLargeAnswer = 1024;

// How often the local sets are checked for what someone else flushed or destroyed, and
// the XDP maps for expired entries.
std::chrono::milliseconds LocalSetWatchPeriod() {
  const std::string test = TestOverride("LOCAL_SET_WATCH_MS");
  if (!test.empty()) return std::chrono::milliseconds(settings::StrToInt64(test));
  return std::chrono::seconds(10);
}

void Daemon::StartLocalSetWatch() {
  const auto cfg = rt_.settings().Current();
  if (cfg->DizidoDUrozavaIpSetEnabled != 1 && cfg->DizidoDUrozavaNftEnabled != 1 &&
      cfg->DizidoDUrozavaXdpEnabled != 1) {
    return;
  }
  tasks_.Launch("local set watch", [this, period = LocalSetWatchPeriod()] {
    while (!stop_.WaitFor(period)) (void)rt_.enforcement().TendLocalSets();
  });
}

void Daemon::TakeStreamAnswer(crowdsec::StreamAnswer&& answer, bool startup) {
  const bool large = answer.added.size() + answer.deleted.size() >= kLargeAnswer;
  TakeDecisions(std::move(answer), startup);
  // A blocklist's worth of decisions read and freed: the memory goes back to the system.
  if (large) malloc_trim(0);
}

void Daemon::TakeDecisions(crowdsec::StreamAnswer&& answer, bool startup) {
  std::vector<DecisionFeed::Texted> added;
  std::vector<DecisionFeed::Texted> deleted;
  added.reserve(answer.added.size());
  deleted.reserve(answer.deleted.size());
  for (crowdsec::Decision& d : answer.added) added.push_back({std::move(d), ""});
  for (crowdsec::Decision& d : answer.deleted) deleted.push_back({std::move(d), ""});
  const DecisionFeed::Counts taken = decisions_->Take(std::move(added), std::move(deleted), startup);
  const DecisionFeed::Counts expired = decisions_->Expire();
  if (taken.failed > 0 || taken.refused > 0 || expired.failed > 0) {
    remediation::InitCrowdSecLog().Error(fmt::format(
        "CrowdSec stream: {} decisions refused (protected or too wide), {} not applied, {} not removed",
        taken.refused, taken.failed, expired.failed));
  }
}

void Daemon::StartCrowdSecStream() {
  const settings::CrowdSecSettings cs = settings::CrowdSecSettingsFrom(*rt_.settings().Current());
  if (!cs.enabled) return;
  crowdsec::StreamClient::Options client;
  client.url = cs.url;
  client.apiKey = cs.key;
  client.caFile = cs.ca;
  client.certFile = cs.cert;
  client.keyFile = cs.certKey;
  client.filter = {cs.origins, cs.scenariosContaining, cs.scenariosNotContaining};
  decisions_ = std::make_unique<DecisionFeed>(rt_.enforcement(), client.filter, &rt_.held());
  crowdsec::StreamPoller::Options polling;
  polling.poll = std::chrono::seconds(cs.pollSeconds);
  stream_ = std::make_unique<crowdsec::StreamPoller>(
      crowdsec::StreamClient(std::move(client)), polling,
      [this](crowdsec::StreamAnswer&& answer, bool startup) { TakeStreamAnswer(std::move(answer), startup); },
      &rt_.streamMetrics());
  log::Info().Msgf("CrowdSec stream is ACTIVE: {} every {}s", cs.url, cs.pollSeconds);
  tasks_.Launch("CrowdSec stream", [this] { stream_->Run(); });
}

void Daemon::StartAlertPush() {
  crowdsec::AlertPusher* alerts = rt_.alerts();
  if (alerts == nullptr) return;
  const settings::CrowdSecSettings cs = settings::CrowdSecSettingsFrom(*rt_.settings().Current());
  log::Info().Msgf("CrowdSec alert push is ACTIVE: {} as machine {}", cs.url, cs.machine);
  tasks_.Launch("CrowdSec alerts", [alerts] { alerts->Run(); });
}

void Daemon::Start() {
  log::Info().Msgf("Set Update schedule set to each {}mn",
                   rt_.settings().Current()->DizidoDUrozavaUpdateSchedule);
  StartSchedulerA();
  StartSyslogReceiver();
  StartSchedulerB();
  StartSchedulerC();
  StartSchedulerD();
  StartRestService();
  StartCapture();
  StartLocalSetWatch();
  StartCrowdSecStream();
  StartAlertPush();
}

// What a stop leaves to the threads after the check stage and the enforcement grace.
constexpr std::chrono::milliseconds kStopBudget{600};

bool Daemon::Stop() {
  const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
  stop_.Stop();
  if (stream_) stream_->Stop();
  if (crowdsec::AlertPusher* alerts = rt_.alerts()) alerts->Stop();
  if (capture_) capture_->Stop();
  if (syslog_) syslog_->Stop();
  // A request may be waiting on a hung firewall: the service ends within the budget or
  // is let go with the rest.
  if (rest_) tasks_.Launch("REST stop", [this] { rest_->Stop(); });
  for (cron::Scheduler* s : {&a_, &b_, &c_, &d_}) s->Stop();
  rt_.Stop();
  std::vector<std::string> letGo = tasks_.JoinUntil(deadline);
  for (std::string& job : rt_.engine().jobs.JoinUntil(deadline)) letGo.push_back(std::move(job));
  // Alerts live in memory only: say what a stop leaves unsent.
  if (const crowdsec::AlertPusher* alerts = rt_.alerts(); alerts != nullptr && alerts->Waiting() > 0) {
    log::Info().Msgf("CrowdSec alert push stopped: {} alerts not sent", alerts->Waiting());
  }
  if (!letGo.empty()) {
    log::Info().Msgf("Daemon stopped: {} tasks still running let go ({})", letGo.size(),
                     fmt::join(letGo, ", "));
  }
  return letGo.empty() && rt_.enforcement().AwaitAbandoned(std::chrono::milliseconds(0));
}

// Main-thread signal loop; returns only on TERM.
int WaitForSignals(Runtime& rt) {
  sigset_t set = HandledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    switch (sig) {
      case SIGHUP:
        log::Info().Msg("Received HUP signal, reloading databases...");
        Reload(rt);
        break;
      case SIGUSR1:
        log::Info().Msg("Received USR1 signal.");
        OutStatistics(rt.engine());
        break;
      case SIGUSR2:
        log::Info().Msg("Received USR2 signal.");
        break;
      case SIGTERM:
        log::Info().Msg("Received KILL signal Terminate process");
        return 0;
    }
  }
}

// Connections, capture, netlink sockets and databases all take descriptors: run with all
// the hard limit allows rather than the soft default.
void RaiseOpenFileLimit() {
  Result<rlimit> limit = fdlimit::RaiseOpenFileLimit();
  if (!limit) {
    log::Warn().Err(limit.error().text).Msg("Cannot raise the open files limit");
    return;
  }
  log::Debug().Msgf("Open files limit {} (hard {})", limit->rlim_cur, limit->rlim_max);
}

}  // namespace

int RunDaemon(Runtime& commandLine, const std::string& argv0) {
  RaiseOpenFileLimit();
  Runtime::Options options;
  options.mode = Runtime::Mode::Queued;
  // On a host where memcached is installed the daemon's store reads and mirrors it.
  options.settings.mirrored = ::access(paths::MemcachedInitScript().c_str(), F_OK) == 0;
  Result<std::unique_ptr<Runtime>> made = Runtime::Create(options);
  if (!made) {
    std::cout << "Panic: Unable to Initialize cache\n";
    return 1;
  }
  std::unique_ptr<Runtime> runtime = std::move(*made);
  Runtime& rt = *runtime;
  // The command line read the settings and built the tables from them.
  rt.settings().Adopt(commandLine.settings());
  rt.engine().AdoptTables(commandLine.engine());
  if (auto st = sources::CreateDB(); !st) {
    std::cout << "Panic: Unable to create database " << st.error().text << "\n";
    return 1;
  }
  // Blocked before the first thread starts, so every thread inherits the mask and a
  // signal that arrives during the start waits for the main thread.
  SubscribeSignals();

  const settings::Store& store = rt.settings();
  std::string iface = store.GET_INFO_STR("DizidoDUrozavaInterface");
  int64_t daemonMode = store.GET_INFO_INT("DizidoDUrozavaDaemon");
  if (iface.empty()) std::cout << "Panic: Please, set the network interface to use\n";
  if (!InterfaceExists(iface)) {
    std::cout << "Unable to set configuration: Listen interface [" << iface << "] does not exists\n";
    EndProcess(1);
  }
  if (store.Current()->DizidoDUrozavaIpSetEnabled == 1) {
    if (Status st = rt.enforcement().ipset().initIpset(); !st) {
      log::Error().Err(st.error().text).Msg("IPSet error");
      EndProcess(1);
    }
  }

  CheckPidFile();
  RemovePanicReport();

  if (log::DebugOn()) {
    log::Info().Msgf("Starting process Debug Mode: {}", true);
    daemonMode = 0;
  }
  bool isCopy = argv0 == kDetachedName;
  if (daemonMode == 1 && !isCopy) Detach();

  Daemon daemon(rt);
  // The first load runs beside the start (in the copy that stays, when detaching).
  daemon.LaunchFirstLoad();
  WritePid();
  // Before any intake starts: capture, syslog and REST hand their addresses to the check
  // stage, which hands bad ones to the enforcement workers.
  if (Status st = rt.Start(); !st) {
    log::Error().Err(st.error().text).Msg("Check stage cannot start");
    EndProcess(1);
  }
  daemon.Start();

  const int status = WaitForSignals(rt);
  // TERM ends within a second: checks under way are abandoned (and counted), so are
  // firewall calls still under way after a short grace; the PID file stays.
  // Every thread joined: the runtime goes and the process ends as any other.
  if (daemon.Stop()) return status;
  // A thread let go is still in a call that uses the runtime and the libraries.
  (void)runtime.release();
  EndProcess(status);
}

std::string GetMemoryUsageByPID(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/statm", pid));
  if (!in) {
    log::Warn().Msgf("GetMemoryUsageByPID: Error finding process {}", std::strerror(errno));
    return "";
  }
  uint64_t sizePages = 0, residentPages = 0;
  if (!(in >> sizePages >> residentPages)) {
    log::Warn().Msgf("GetMemoryUsageByPID: Error getting memory info {}", "unreadable statm");
    return "";
  }
  double rss = static_cast<double>(residentPages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  return fmt::format("Memory usage: {:.2f} MB ({:.2f} GB)", rss / 1048576.0, rss / 1073741824.0);
}

void OutStatistics(const engine::Engine& engine) {
  log::Info().Msgf("Statistics: Memory Usage: {}", GetMemoryUsageByPID(::getpid()));
  log::Info().Msgf("Statistics: Number of captured packets: {}", engine.counters.packets.load());
  log::Info().Msgf("Statistics: Number received syslog messages: {}", engine.counters.syslogMessages.load());
  log::Info().Msgf("Statistics: Number received Fortinet syslog messages: {}",
                   engine.counters.fortigateMessages.load());
  log::Info().Msgf("Statistics: Number of bad addresses found: {}", engine.counters.badAddresses.load());
  log::Info().Msgf("Statistics: Number of addresses shed by the full check queue: {}",
                   engine.counters.shedAddresses.load());
  log::Info().Msgf("Statistics: Number of remediations dropped by full enforcement queues: {}",
                   engine.counters.enforcementDropped.load());
}

}  // namespace dz::app
