#include "app/daemon.h"

#include <fcntl.h>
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

#include "app/reload.h"
#include "app/runtime.h"
#include "app/schedules.h"
#include "base/runflags.h"
#include "base/unique_fd.h"
#include "intake/pcap_scan.h"
#include "intake/syslog_server.h"
#include "platform/cron.h"
#include "platform/detach.h"
#include "platform/fdlimit.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/pidfile.h"
#include "platform/settings.h"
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

// Ends the process without running static destructors: worker threads (the loader)
// may still be using the process-wide caches.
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

// Scheduler A: jobs that every daemon runs.
void StartSchedulerA(cron::Scheduler& a, Runtime& rt) {
  engine::Engine& engine = rt.engine();
  if (auto st = a.AddJob(getSchedulePattern(),
                         [&engine] { sources::UpdateSources(engine, [&engine] { Reload(engine); }); });
      !st) {
    log::Error()
        .Err(st.error().text)
        .Msgf("[FATAL]: Error Creating Update Sources schedule {}", st.error().text);
    EndProcess(1);
  }
  if (settings::Current()->DizidoDUrozavaPfSenseEnable == 1) {
    (void)a.AddJob("*/15 * * * *", [] { remediation::PFsenseScan(); });
  }
  if (auto st = AddLogRotateJob(a); !st) {
    log::Error().Err(st.error().text).Msgf("[FATAL]: Error Creating LogRotate schedule {}", st.error().text);
    EndProcess(1);
  }
  if (settings::Current()->EnableFireholIPSets == 1) {
    if (auto st = a.AddJob("45 * * * *", [] { sources::CyberCrimeIPFeedUpdate(); }); !st) {
      log::Error()
          .Err(st.error().text)
          .Msgf("[FATAL]: Error Creating CyberCrime IPFeed Update schedule {}", st.error().text);
      EndProcess(1);
    }
    log::Info().Msg("Success added CyberCrime IPFeed Update schedule");
  }
  log::Info().Msg("Starting Update Schedule thread..");
  a.Start();
}

// Scheduler B: Proxmox IPSet cleaning, when switched on; a refused pattern is ignored.
void StartSchedulerB(cron::Scheduler& b) {
  const auto cfg = settings::Current();
  if (cfg->DizidoDUrozavaProxMoxEnabled != 1) {
    log::Info().Msg("Proxmox remediation is set to INACTIVE");
    return;
  }
  log::Info().Msg("Proxmox remediation is set to ACTIVE");
  log::Info().Msgf("Set Cleaning schedule to each {}mn", cfg->DizidoDUrozavaProxMoxSched);
  (void)b.AddJob(getProxMoxSchedulePattern(), [] { remediation::ProxMoxSchedule(); });
  log::Info().Msg("Starting Proxmox Schedule thread..");
  b.Start();
}

// Scheduler C: FortiGate group cleaning, plus one run at once on its own thread.
void StartSchedulerC(cron::Scheduler& c) {
  if (settings::Current()->DizidoDUrozavaFortigateAPI != 1) {
    log::Info().Msg("Fortigate remediation is set to INACTIVE");
    return;
  }
  const std::string pattern = getFortigateSchedulePattern();
  log::Info().Msg("Fortigate remediation is set to ACTIVE");
  log::Info().Msgf("Set Cleaning schedule to each {}mn", pattern);
  (void)c.AddJob(pattern, [] { remediation::FortiListScan(); });
  log::Info().Msg("Starting Fortigate Schedule thread..");
  c.Start();
  std::thread([] { remediation::FortiListScan(); }).detach();
}

void StartSyslogReceiver(detect::Detection& detection) {
  if (settings::Current()->DizidoDUrozavaSyslogEnabled != 1) {
    log::Info().Msg("Syslog service is set to INACTIVE");
    return;
  }
  log::Info().Msg("Syslog service is ACTIVE");
  std::thread([&detection] { intake::StartSyslogServer(detection); }).detach();
}

// Scheduler D: GeoIP database updates, when switched on; a refused pattern is ignored.
void StartSchedulerD(cron::Scheduler& d) {
  if (settings::Current()->DizidoDUrozavaGeoIPEnable != 1) return;
  log::Info().Msg("GeoIP database is set to ACTIVE");
  (void)d.AddJob(getGeoIPSchedulePattern(), [] { sources::ScheduleGeoip(); });
  log::Info().Msg("Starting GeoIP Schedule thread..");
  d.Start();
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
        Reload(rt.engine());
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

int RunDaemon(const engine::Engine& commandLine, const std::string& argv0) {
  RaiseOpenFileLimit();
  // Made before anything else starts and never destroyed: the process ends with the
  // threads that use it still running.
  Result<std::unique_ptr<Runtime>> made = Runtime::Create({Runtime::Mode::Queued, {}, {}});
  if (!made) {
    std::cout << "Panic: Unable to Initialize cache\n";
    return 1;
  }
  Runtime& rt = *made->release();
  // The command line read the settings and built the tables from them.
  rt.engine().AdoptTables(commandLine);
  if (auto st = sources::CreateDB(); !st) {
    std::cout << "Panic: Unable to create database " << st.error().text << "\n";
    return 1;
  }
  if (::access(paths::MemcachedInitScript().c_str(), F_OK) == 0) settings::SetMemcachedPresent(true);
  // Blocked before the first thread starts, so every thread inherits the mask and a
  // signal that arrives during the start waits for the main thread.
  SubscribeSignals();
  // The first load runs beside the start; decisions wait for its loaded flag.
  std::thread([&rt] { (void)sources::LoadDataInCache(rt.engine()); }).detach();

  std::string iface = settings::GET_INFO_STR("DizidoDUrozavaInterface");
  int64_t daemonMode = settings::GET_INFO_INT("DizidoDUrozavaDaemon");
  if (iface.empty()) std::cout << "Panic: Please, set the network interface to use\n";
  if (!InterfaceExists(iface)) {
    std::cout << "Unable to set configuration: Listen interface [" << iface << "] does not exists\n";
    EndProcess(1);
  }
  if (settings::Current()->DizidoDUrozavaIpSetEnabled == 1) {
    if (Status st = remediation::initIpset(); !st) {
      log::Error().Err(st.error().text).Msg("IPSet error");
      EndProcess(1);
    }
  }

  CheckPidFile();
  RemovePanicReport();

  if (run::Debug()) {
    log::Info().Msgf("Starting process Debug Mode: {}", true);
    daemonMode = 0;
  }
  bool isCopy = argv0 == kDetachedName;
  if (daemonMode == 1 && !isCopy) Detach();

  WritePid();
  // Before any intake starts: capture, syslog and REST hand their addresses to the check
  // stage, which hands bad ones to the enforcement workers.
  if (Status st = rt.Start(); !st) {
    log::Error().Err(st.error().text).Msg("Check stage cannot start");
    EndProcess(1);
  }
  log::Info().Msgf("Set Update schedule set to each {}mn", settings::Current()->DizidoDUrozavaUpdateSchedule);
  cron::Scheduler schedulerA;
  StartSchedulerA(schedulerA, rt);
  StartSyslogReceiver(rt.detection());
  cron::Scheduler schedulerB;
  StartSchedulerB(schedulerB);
  cron::Scheduler schedulerC;
  StartSchedulerC(schedulerC);
  cron::Scheduler schedulerD;
  StartSchedulerD(schedulerD);
  if (settings::Current()->DizidoDUrozavaEnableHTTP == 1) {
    auto* rest = new restapi::RestService(
        {rt.engine(), rt.detection(), rt.enforcement(), [&rt] { Reload(rt.engine()); }});
    std::thread([rest] { rest->Serve(); }).detach();
  }
  std::thread([&rt] { intake::PcapScan(rt.detection()); }).detach();

  const int status = WaitForSignals(rt);
  // TERM ends at once: checks under way are abandoned (and counted), so are firewall calls
  // still under way after a short grace; running jobs are not awaited and the PID file stays.
  rt.Stop();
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
