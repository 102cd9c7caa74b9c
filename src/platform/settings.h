// Settings store: one text file per key in the settings directory, optionally read from
// and mirrored into the host's memcached, and the in-memory settings loaded from it.
// The in-memory settings are one immutable snapshot replaced whole at each load, so a
// reader on any thread sees either the old or the new values, never a mix. The runtime
// owns the one store of a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dz::settings {

// Bytes asked for the syslog socket's receive buffer when the setting is unset: about
// 13,000 datagrams, a burst of 65 ms at 200,000 datagrams/s.
inline constexpr int64_t kDefaultSyslogReceiveBuffer = 16 << 20;

// In-memory settings, one member per key, named after the key; defaults already applied.
struct Config {
  int64_t DizidoDUrozavaSyslogEnabled = 0;
  int64_t DizidoDUrozavaSyslogUDPPort = 0;
  int64_t DizidoDUrozavaDaemon = 0;
  int64_t LogsRotateDefaultSizeRotation = 0;
  int64_t DizidoDUrozavaDNSTimeOut = 0;
  int64_t DizidoDUrozavaPacketTimeOut = 0;
  int64_t DizidoDUrozavaUpdateSchedule = 0;
  int64_t DizidoDUrozavaIpSetEnabled = 0;
  std::string DizidoDUrozavaIpSetObject;
  int64_t DizidoDUrozavaIpSetTimeout = 0;
  int64_t DizidoDUrozavaProxMoxEnabled = 0;
  std::string DizidoDUrozavaProxMoxServer;
  std::string DizidoDUrozavaProxMoxuser;
  std::string DizidoDUrozavaProxMoxPass;
  std::string DizidoDUrozavaProxMoxIpSet;
  int64_t DizidoDUrozavaProxMoxSched = 0;
  int64_t DizidoDUrozavaProxMoxTTL = 0;
  std::string DizidoDUrozavaFortigateMethod;
  int64_t DizidoDUrozavaFortigateEnable = 0;
  int64_t DizidoDUrozavaFortigateAPI = 0;
  std::string DizidoDUrozavaFortigateAddr;
  std::string DizidoDUrozavaFortigateUser;
  std::string DizidoDUrozavaFortigateIPset;
  std::string DizidoDUrozavaFortigateVdom;
  int64_t DizidoDUrozavaFortigateTTL = 0;
  std::string DizidoDUrozavaFortigateDummy;
  int64_t DizidoDUrozavaFortigateSchedule = 0;
  int64_t DizidoDUrozavaGeoIPSchedule = 0;
  std::string DizidoDUrozavaLogFlowPath;
  int64_t DizidoDUrozavaMaxBufferRecords = 0;
  int64_t DizidoDUrozavaMaxBufferTTL = 0;
  int64_t DizidoDUrozavaMaxBufferLife = 0;
  int64_t DizidoDUrozavaPfSenseEnable = 0;
  int64_t DizidoDUrozavaEnableHTTP = 0;
  std::string DizidoDUrozavaHTTPInterface;
  int64_t DizidoDUrozavaHTTPPort = 0;
  std::string DizidoDUrozavaHTTPApi;
  std::string DizidoDUrozavaHTTPApiWhite;
  int64_t CrowdSecCyberCrimeIPfeed = 0;
  std::string DizidoDUrozavaPfSenseIPset;
  std::string DizidoDUrozavaPfSenseAPIKEY;
  int64_t DizidoDUrozavaPfSenseTTL = 0;
  std::string DizidoDUrozavaPfSenseAddr;
  std::string DizidoDUrozavaPfSenseID;
  int64_t DizidoDUrozavaLogFlow = 0;
  std::string BrimtaGeoIPAllow;
  std::string BrimtaGeoIPDeny;
  std::string DizidoDUrozavaGeoIPPorts;
  int64_t DizidoDUrozavaSyslogKernel = 0;
  int64_t EnableFireholIPSets = 0;
  int64_t IPFeedsUseIPset = 0;
  int64_t DizidoDUrozavaGeoIPEnable = 0;
  std::string BrimtaGeoIPDBPath;
  int64_t GeoIPAccount = 0;
  std::string GeoIPKey;
  // Bytes asked for the syslog socket's receive buffer, so bursts wait in the kernel.
  int64_t DizidoDUrozavaSyslogReceiveBuffer = 0;
  // 1: IPv6 sources are captured, checked and blocked like IPv4 ones.
  int64_t DizidoDUrozavaIPv6 = 0;
  // FortiGate address group that holds the IPv6 address objects.
  std::string DizidoDUrozavaFortigateIPset6;
  // 1: bad addresses also go into an nftables set (inet family) of our own table.
  int64_t DizidoDUrozavaNftEnabled = 0;
  std::string DizidoDUrozavaNftTable;
  std::string DizidoDUrozavaNftSet;
  // CrowdSec local API stream; crowdsec_settings.h hands these to its client.
  int64_t DizidoDUrozavaCrowdSecStream = 0;
  std::string DizidoDUrozavaCrowdSecURL;
  std::string DizidoDUrozavaCrowdSecKey;
  int64_t DizidoDUrozavaCrowdSecPoll = 0;
  std::string DizidoDUrozavaCrowdSecCA;
  std::string DizidoDUrozavaCrowdSecCert;
  std::string DizidoDUrozavaCrowdSecCertKey;
  std::string DizidoDUrozavaCrowdSecOrigins;
  std::string DizidoDUrozavaCrowdSecScenariosContaining;
  std::string DizidoDUrozavaCrowdSecScenariosNotContaining;
  // Alerts pushed to the same local API, logged in as a machine (watcher).
  int64_t DizidoDUrozavaCrowdSecPush = 0;
  std::string DizidoDUrozavaCrowdSecMachine;
  std::string DizidoDUrozavaCrowdSecPassword;
  // 1: bad sources are also dropped by our XDP program on the capture interface, in the
  // mode DizidoDUrozavaXdpMode names ("auto", "native" or "generic").
  int64_t DizidoDUrozavaXdpEnabled = 0;
  std::string DizidoDUrozavaXdpMode;
  // Resolver file in force: DizidoDUrozavaResolvConf or its fallback, or -resolvconf.
  std::string DizidoDUrozavaResolvConf;
};

// Decimal parse after trimming white space; any failure (empty, letters, overflow) is 0.
int StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);

// True for the keys that hold secrets: mode 0600, never mirrored.
bool IsSecretKey(std::string_view key);

// Switches of one run, set by the command line (-force, -fortigate-verbose,
// -debug-headers, -limit) and read where they apply.
struct RunSwitches {
  std::atomic<bool> force{false};
  std::atomic<bool> fortigateVerbose{false};
  std::atomic<bool> downloadHeaders{false};
  std::atomic<int64_t> importLimit{0};
};

// The settings store and the in-memory settings loaded from it. Thread-safe.
class Store {
 public:
  struct Options {
    // Reads of text keys ask the host's memcached first and writes are mirrored there
    // (secrets never): the daemon on a host where memcached is installed.
    bool mirrored = false;
  };
  explicit Store(Options options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- single keys ---
  // A missing file is an unset key ("" or 0); a file that exists but cannot be read
  // (descriptors used up, permissions, I/O) is an error, never an empty value.
  Result<std::string> ReadInfoStr(std::string_view key) const;
  Result<int64_t> ReadInfoInt(std::string_view key) const;
  // The same, with a read failure taken as unset: for reads where a default is harmless.
  std::string GET_INFO_STR(std::string_view key) const;
  int64_t GET_INFO_INT(std::string_view key) const;
  // True when the file was written. Text writes create the directory, integer writes do not.
  bool SET_INFO_STR(std::string_view key, std::string_view value) const;
  bool SET_INFO_INT(std::string_view key, int64_t value) const;

  // --- in-memory settings ---
  // The current snapshot; never null (an all-unset Config before the first load).
  std::shared_ptr<const Config> Current() const;
  // Replaces the snapshot whole.
  void Replace(std::shared_ptr<const Config> next);
  // Copy-modify-replace for the few commands that change an in-memory value.
  void Update(const std::function<void(Config&)>& change);

  // Loads every in-memory setting from the store, applies defaults and writes back the
  // generated REST key, a free REST port and the Proxmox schedule when unset. When a
  // setting cannot be read nothing is written and the snapshot in force stays whole.
  Status TryLoadMemConfig();
  // TryLoadMemConfig, with a read failure written to the service log.
  void LoadMemConfig();
  // True once a load succeeded for this store.
  bool Loaded() const;
  // Takes the settings another store of the same run loaded, as if loaded here, and its
  // run switches.
  void Adopt(const Store& other);

  RunSwitches switches;

 private:
  const Options options_;
  mutable std::mutex mu_;  // guards config_
  std::shared_ptr<const Config> config_;
  std::atomic<bool> loaded_{false};
};

// A new REST key: 8 characters drawn uniformly from the 67-character alphabet with the
// system's secure random source; empty when that source fails.
std::string GenerateApiKey();
// A TCP port the system assigns on localhost; 0 when no listener can be opened.
int64_t FindFreePort();

}  // namespace dz::settings
