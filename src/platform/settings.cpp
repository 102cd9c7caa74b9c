#include "platform/settings.h"
#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/crowdsec_settings.h"
#include "platform/log.h"
#include "platform/memcache.h"
#include "platform/paths.h"

namespace dz::settings {
namespace {

// Reads put this once before the key and ask for "SET:X". Mirror applies it through ReadKey and
// memcache_set adds it again, so a mirrored item is stored as "SET:SET:X".
constexpr std::string_view kReadPrefix = "SET:";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// Modes passed to open and mkdir are still reduced by the process umask: under 027 a 0644 file is
// created as 0640.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kSecretMode = 0600;
constexpr mode_t kDirMode = 0755;

// The result is a view into the argument, so the text behind it must outlive the result.
std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// Parses the whole text or gives 0: " +5\n" is 5, "12x" is 0, and 3000000000 is 0 for a 32-bit int
// but fits int64_t. Callers cannot tell a stored 0 from a failure.
template <class T>
T ParseDecimal(std::string_view text) {
  text = Trim(text);
  // from_chars takes a minus sign but no plus sign; "+-5" must still fail.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;
  }
  T value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

// A key names one file of the settings directory and one memcached item: nothing that
// leaves the directory or breaks the memcached text protocol.
bool ValidKey(std::string_view key) {
  if (key.empty() || key == "." || key == "..") return false;
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8, would be negative in a signed char
  // and fail the test against the space.
  for (unsigned char c : key) {
    if (c == '/' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::string ReadKey(std::string_view key) { return std::string(kReadPrefix) + std::string(key); }

Error ReadError(std::string_view key, int err) {
  return Error{fmt::format("cannot read setting {}: {}", key, std::strerror(err)), ErrorKind::Io};
}

// Only a file that is not there is an unset key: EMFILE, EACCES, EISDIR or EIO say
// nothing about the value.
Result<std::string> ReadSettingFile(std::string_view key) {
  UniqueFd fd(::open(paths::SettingFile(key).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return ReadError(key, errno);
  }
  std::string content;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) return std::string(Trim(content));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadError(key, errno);
    content.append(buffer.data(), static_cast<size_t>(n));
  }
}

// write may take only part of the data, so the loop carries on with the rest. A result of 0 counts
// as failure, which keeps the loop from spinning.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WriteSettingFile(std::string_view key, std::string_view value) {
  const std::string path = paths::SettingFile(key);
  if (!IsSecretKey(key)) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    // The close result counts too, because some file systems report a failed write only then.
    return fd && WriteAll(fd.get(), value) && fd.Close() == 0;
  }
  // A secret never sits in a readable file: the mode is tightened before the old
  // content is dropped and the new one written, also for a file that existed as 0644.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kSecretMode));
  // The mode given to open applies only to a file it creates, so fchmod covers an existing one. If
  // that is refused, the old content is still untouched, as open was called without O_TRUNC.
  if (!fd || ::fchmod(fd.get(), kSecretMode) != 0) return false;
  if (::ftruncate(fd.get(), 0) != 0) return false;
  return WriteAll(fd.get(), value) && fd.Close() == 0;
}

// mkdir -p with a fixed mode for every level created.
bool MakeDirs(const std::string& dir) {
  // The search starts at 1 to skip the leading slash: "/a/b" creates "/a", then finds no further
  // slash and creates the full path before the loop ends.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // EEXIST is also what mkdir reports when a regular file has that name, so the final path is
  // checked to be a directory.
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string MemcacheGet(const std::string& key) { return memcache::Get(paths::MemcachedSocket(), key); }

// Stores under "SET:" + key.
bool MemcacheSet(const std::string& key, const std::string& value) {
  return memcache::Set(paths::MemcachedSocket(), std::string(kReadPrefix) + key, value);
}

void Mirror(bool mirrored, std::string_view key, std::string_view value) {
  if (!mirrored || IsSecretKey(key)) return;
  // MemcacheSet adds one more "SET:", so the item lands under the write key.
  MemcacheSet(ReadKey(key), std::string(value));
}

bool FillRandom(unsigned char* data, size_t size) {
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until
    // the buffer is full.
    const ssize_t n = ::getrandom(data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// --- LoadMemConfig ---------------------------------------------------------------------

// One loaded key: exactly one of the two members is set.
struct Field {
  std::string_view key;
  int64_t Config::*integer = nullptr;
  std::string Config::*text = nullptr;
};

// The key text and the member come from the same token, so they cannot drift apart, and using the
// macro of the wrong type does not compile. A new setting needs a Config member and a row in the
// table below.
#define DZ_INT(name) \
  Field { #name, &Config::name, nullptr }
#define DZ_STR(name) \
  Field { #name, nullptr, &Config::name }

// The keys in the order in which they are read.
const Field kFields[] = {
    DZ_INT(DizidoDUrozavaSyslogEnabled),
    DZ_INT(DizidoDUrozavaSyslogUDPPort),
    DZ_INT(DizidoDUrozavaDaemon),
    DZ_INT(LogsRotateDefaultSizeRotation),
    DZ_INT(DizidoDUrozavaDNSTimeOut),
    DZ_INT(DizidoDUrozavaPacketTimeOut),
    DZ_INT(DizidoDUrozavaUpdateSchedule),
    DZ_INT(DizidoDUrozavaIpSetEnabled),
    DZ_STR(DizidoDUrozavaIpSetObject),
    DZ_INT(DizidoDUrozavaIpSetTimeout),
    DZ_INT(DizidoDUrozavaProxMoxEnabled),
    DZ_STR(DizidoDUrozavaProxMoxServer),
    DZ_STR(DizidoDUrozavaProxMoxuser),
    DZ_STR(DizidoDUrozavaProxMoxPass),
    DZ_STR(DizidoDUrozavaProxMoxIpSet),
    DZ_INT(DizidoDUrozavaProxMoxSched),
    DZ_INT(DizidoDUrozavaProxMoxTTL),
    DZ_STR(DizidoDUrozavaFortigateMethod),
    DZ_INT(DizidoDUrozavaFortigateEnable),
    DZ_INT(DizidoDUrozavaFortigateAPI),
    DZ_STR(DizidoDUrozavaFortigateAddr),
    DZ_STR(DizidoDUrozavaFortigateUser),
    DZ_STR(DizidoDUrozavaFortigateIPset),
    DZ_STR(DizidoDUrozavaFortigateVdom),
    DZ_INT(DizidoDUrozavaFortigateTTL),
    DZ_STR(DizidoDUrozavaFortigateDummy),
    DZ_INT(DizidoDUrozavaFortigateSchedule),
    DZ_INT(DizidoDUrozavaGeoIPSchedule),
    DZ_STR(DizidoDUrozavaLogFlowPath),
    DZ_INT(DizidoDUrozavaMaxBufferRecords),
    DZ_INT(DizidoDUrozavaMaxBufferTTL),
    DZ_INT(DizidoDUrozavaMaxBufferLife),
    DZ_INT(DizidoDUrozavaPfSenseEnable),
    DZ_INT(DizidoDUrozavaEnableHTTP),
    DZ_STR(DizidoDUrozavaHTTPInterface),
    DZ_INT(DizidoDUrozavaHTTPPort),
    DZ_STR(DizidoDUrozavaHTTPApi),
    DZ_STR(DizidoDUrozavaHTTPApiWhite),
    DZ_INT(CrowdSecCyberCrimeIPfeed),
    DZ_STR(DizidoDUrozavaPfSenseIPset),
    DZ_STR(DizidoDUrozavaPfSenseAPIKEY),
    DZ_INT(DizidoDUrozavaPfSenseTTL),
    DZ_STR(DizidoDUrozavaPfSenseAddr),
    DZ_STR(DizidoDUrozavaPfSenseID),
    DZ_INT(DizidoDUrozavaLogFlow),
    DZ_STR(BrimtaGeoIPAllow),
    DZ_STR(BrimtaGeoIPDeny),
    DZ_STR(DizidoDUrozavaGeoIPPorts),
    DZ_INT(DizidoDUrozavaSyslogKernel),
    DZ_INT(EnableFireholIPSets),
    DZ_INT(IPFeedsUseIPset),
    DZ_INT(DizidoDUrozavaGeoIPEnable),
    DZ_STR(BrimtaGeoIPDBPath),
    DZ_INT(GeoIPAccount),
    DZ_STR(GeoIPKey),
    DZ_INT(DizidoDUrozavaSyslogReceiveBuffer),
    DZ_INT(DizidoDUrozavaIPv6),
    DZ_STR(DizidoDUrozavaFortigateIPset6),
    DZ_INT(DizidoDUrozavaNftEnabled),
    DZ_STR(DizidoDUrozavaNftTable),
    DZ_STR(DizidoDUrozavaNftSet),
    DZ_INT(DizidoDUrozavaCrowdSecStream),
    DZ_STR(DizidoDUrozavaCrowdSecURL),
    DZ_STR(DizidoDUrozavaCrowdSecKey),
    DZ_INT(DizidoDUrozavaCrowdSecPoll),
    DZ_STR(DizidoDUrozavaCrowdSecCA),
    DZ_STR(DizidoDUrozavaCrowdSecCert),
    DZ_STR(DizidoDUrozavaCrowdSecCertKey),
    DZ_STR(DizidoDUrozavaCrowdSecOrigins),
    DZ_STR(DizidoDUrozavaCrowdSecScenariosContaining),
    DZ_STR(DizidoDUrozavaCrowdSecScenariosNotContaining),
    DZ_INT(DizidoDUrozavaCrowdSecPush),
    DZ_STR(DizidoDUrozavaCrowdSecMachine),
    DZ_STR(DizidoDUrozavaCrowdSecPassword),
    DZ_INT(DizidoDUrozavaXdpEnabled),
    DZ_STR(DizidoDUrozavaXdpMode),
};

#undef DZ_INT
#undef DZ_STR

Status ReadFields(const Store& store, Config& c) {
  for (const Field& f : kFields) {
    if (f.integer != nullptr) {
      Result<int64_t> value = store.ReadInfoInt(f.key);
      if (!value) return value.error();
      c.*f.integer = *value;
    } else {
      Result<std::string> value = store.ReadInfoStr(f.key);
      if (!value) return value.error();
      c.*f.text = std::move(*value);
    }
  }
  return {};
}

// A stored 0 counts as unset, so it cannot be used to switch such a value off. Negative numbers
// pass through unchanged.
void Default(int64_t& value, int64_t fallback) {
  if (value == 0) value = fallback;
}

// Text shorter than minLength counts as unset: with a minimum of 3, "/a" is replaced and "/ab" is
// kept.
void Default(std::string& value, std::string fallback, size_t minLength = 1) {
  if (value.size() < minLength) value = std::move(fallback);
}

void ApplyDefaults(Config& c) {
  Default(c.DizidoDUrozavaSyslogUDPPort, 5514);
  if (c.DizidoDUrozavaSyslogReceiveBuffer <= 0)
    c.DizidoDUrozavaSyslogReceiveBuffer = kDefaultSyslogReceiveBuffer;
  Default(c.LogsRotateDefaultSizeRotation, 100);
  Default(c.DizidoDUrozavaDNSTimeOut, 5);
  Default(c.DizidoDUrozavaPacketTimeOut, 4);
  if (c.DizidoDUrozavaPacketTimeOut < 2) c.DizidoDUrozavaPacketTimeOut = 2;
  Default(c.DizidoDUrozavaIpSetTimeout, 30);
  Default(c.DizidoDUrozavaNftTable, "dizidodurozava");
  Default(c.DizidoDUrozavaNftSet, "blocklist");
  Default(c.DizidoDUrozavaXdpMode, "auto");
  Default(c.DizidoDUrozavaFortigateMethod, "src");
  Default(c.DizidoDUrozavaFortigateTTL, 30);
  Default(c.DizidoDUrozavaFortigateDummy, "10.1.254.254");
  Default(c.DizidoDUrozavaFortigateSchedule, 30);
  Default(c.DizidoDUrozavaGeoIPSchedule, 2);
  Default(c.DizidoDUrozavaLogFlowPath, paths::FlowLogDefault(), 3);
  Default(c.DizidoDUrozavaMaxBufferRecords, 1000000);
  Default(c.DizidoDUrozavaMaxBufferTTL, 5);
  Default(c.DizidoDUrozavaMaxBufferLife, 15);
  Default(c.DizidoDUrozavaHTTPInterface, "lo", 2);
  Default(c.DizidoDUrozavaHTTPApiWhite, "127.0.0.1");
  Default(c.DizidoDUrozavaPfSenseTTL, 30);
  Default(c.BrimtaGeoIPAllow, "all");
  Default(c.BrimtaGeoIPDeny, "none");
  Default(c.BrimtaGeoIPDBPath, paths::GeoIPDbDefault());
  Default(c.DizidoDUrozavaCrowdSecURL, std::string(kCrowdSecDefaultURL));
  c.DizidoDUrozavaCrowdSecPoll = CrowdSecPollInForce(c.DizidoDUrozavaCrowdSecPoll);
}

// The three defaults that are also stored, in this order, so that every later run and
// the host's software see the same REST key, REST port and Proxmox schedule.
void WriteBackDefaults(const Store& store, Config& c) {
  if (c.DizidoDUrozavaHTTPApi.empty()) {
    std::string key = GenerateApiKey();
    if (key.empty()) {
      // No fallback key: the REST API stays without one rather than use a guessable one.
      dz::log::Error().Msg("Cannot generate a REST API key: the secure random source failed");
    } else {
      if (!store.SET_INFO_STR("DizidoDUrozavaHTTPApi", key)) {
        dz::log::Error().Msg("Cannot store the new REST API key");
      }
      c.DizidoDUrozavaHTTPApi = std::move(key);
    }
  }
  if (c.DizidoDUrozavaHTTPPort == 0) {
    c.DizidoDUrozavaHTTPPort = FindFreePort();
    if (c.DizidoDUrozavaHTTPPort > 0) store.SET_INFO_INT("DizidoDUrozavaHTTPPort", c.DizidoDUrozavaHTTPPort);
  }
  if (c.DizidoDUrozavaProxMoxSched == 0) {
    c.DizidoDUrozavaProxMoxSched = 15;
    store.SET_INFO_INT("DizidoDUrozavaProxMoxSched", 15);
  }
}

void ApplyCrowdSec(Config& c) {
  // CrowdSec blocks the feed itself through its own set; the file keeps the host's name.
  if (c.CrowdSecCyberCrimeIPfeed == 1) c.DizidoDUrozavaIpSetObject = "crowdsec-blacklists";
  dz::log::Debug().Msgf("CrowdSecCyberCrimeIPfeed={} DizidoDUrozavaIpSetObject={}",
                        c.CrowdSecCyberCrimeIPfeed, c.DizidoDUrozavaIpSetObject);
}

}  // namespace

// --- single keys -------------------------------------------------------------------------

Store::Store(Options options) : options_(options), config_(std::make_shared<const Config>()) {}

Result<std::string> Store::ReadInfoStr(std::string_view key) const {
  if (!ValidKey(key)) return std::string();
  if (options_.mirrored) {
    std::string cached = MemcacheGet(ReadKey(key));
    if (!cached.empty()) return cached;
  }
  return ReadSettingFile(key);
}

Result<int64_t> Store::ReadInfoInt(std::string_view key) const {
  if (!ValidKey(key)) return int64_t{0};
  // Integers ask memcached whether the store is mirrored or not; its answer wins even
  // when it is not a number.
  std::string cached = MemcacheGet(ReadKey(key));
  if (!cached.empty()) return StrToInt64(cached);
  Result<std::string> text = ReadSettingFile(key);
  if (!text) return text.error();
  return StrToInt64(*text);
}

std::string Store::GET_INFO_STR(std::string_view key) const {
  return ReadInfoStr(key).value_or(std::string());
}

int64_t Store::GET_INFO_INT(std::string_view key) const { return ReadInfoInt(key).value_or(0); }

bool Store::SET_INFO_STR(std::string_view key, std::string_view value) const {
  if (!ValidKey(key)) return false;
  if (!MakeDirs(paths::SettingsDir())) return false;
  Mirror(options_.mirrored, key, value);
  return WriteSettingFile(key, value);
}

bool Store::SET_INFO_INT(std::string_view key, int64_t value) const {
  if (!ValidKey(key)) return false;
  const std::string text = std::to_string(value);
  Mirror(options_.mirrored, key, text);
  // The directory is not created here: a missing one fails the write.
  return WriteSettingFile(key, text);
}

int StrToInt(std::string_view text) { return ParseDecimal<int>(text); }

int64_t StrToInt64(std::string_view text) { return ParseDecimal<int64_t>(text); }

bool IsSecretKey(std::string_view key) {
  return key == "DizidoDUrozavaProxMoxPass" || key == "DizidoDUrozavaFortigateUser" ||
         key == "DizidoDUrozavaPfSenseAPIKEY" || key == "GeoIPKey" || key == "DizidoDUrozavaHTTPApi" ||
         key == "DizidoDUrozavaCrowdSecKey" || key == "DizidoDUrozavaCrowdSecPassword";
}

// --- in-memory settings ------------------------------------------------------------------

std::shared_ptr<const Config> Store::Current() const {
  std::lock_guard lock(mu_);
  return config_;
}

void Store::Replace(std::shared_ptr<const Config> next) {
  if (!next) next = std::make_shared<const Config>();
  // The old snapshot may be the last reference: let it go after the lock is released.
  std::lock_guard lock(mu_);
  config_.swap(next);
}

void Store::Update(const std::function<void(Config&)>& change) {
  for (;;) {
    std::shared_ptr<const Config> base = Current();
    auto next = std::make_shared<Config>(*base);
    change(*next);
    std::lock_guard lock(mu_);
    // Another writer replaced the snapshot meanwhile: apply the change to its result.
    if (config_ != base) continue;
    config_ = std::move(next);
    return;
  }
}

Status Store::TryLoadMemConfig() {
  Config c;
  // Everything is read before anything is written back: a REST key or port that could
  // not be read must not be replaced by a new one.
  if (Status read = ReadFields(*this, c); !read) return read;
  Result<std::string> resolvConf = ReadInfoStr("DizidoDUrozavaResolvConf");
  if (!resolvConf) return resolvConf.error();
  ApplyDefaults(c);
  WriteBackDefaults(*this, c);
  ApplyCrowdSec(c);
  c.DizidoDUrozavaResolvConf = std::move(*resolvConf);
  Default(c.DizidoDUrozavaResolvConf, paths::ResolvConfDefault(), 3);
  Replace(std::make_shared<const Config>(std::move(c)));
  loaded_.store(true);
  return {};
}

void Store::LoadMemConfig() {
  if (Status st = TryLoadMemConfig(); !st) {
    dz::log::Error().Err(st.error().text).Msg("Cannot read the settings, the previous ones stay in force");
  }
}

bool Store::Loaded() const { return loaded_.load(); }

void Store::Adopt(const Store& other) {
  Replace(other.Current());
  loaded_.store(other.Loaded());
  switches.force = other.switches.force.load();
  switches.fortigateVerbose = other.switches.fortigateVerbose.load();
  switches.downloadHeaders = other.switches.downloadHeaders.load();
  switches.importLimit = other.switches.importLimit.load();
}

std::string GenerateApiKey() {
  constexpr std::string_view kAlphabet =
      "0123456789-_@=#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static_assert(kAlphabet.size() == 67);
  constexpr size_t kLength = 8;
  // Bytes at or above the largest multiple of 67 would favour the first characters.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string key;
  std::array<unsigned char, 32> pool;
  while (key.size() < kLength) {
    // 32 random bytes are usually more than enough for 8 characters; when too many are rejected,
    // the pool is filled again.
    if (!FillRandom(pool.data(), pool.size())) return {};
    for (unsigned char byte : pool) {
      // 256 % 67 is 55, so the limit is 201, three full rounds of the alphabet. Byte 200 maps to
      // index 66, the last character, and bytes 201 to 255 are dropped.
      if (byte < kLimit && key.size() < kLength) key.push_back(kAlphabet[byte % kAlphabet.size()]);
    }
  }
  return key;
}

// Binding to port 0 makes the kernel choose a port. The result is a pick and not a reservation,
// because the socket is closed on return.
int64_t FindFreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (::bind(fd.get(), sa, sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) return 0;
  socklen_t length = sizeof addr;
  // sa points at addr, so this call replaces the 0 in addr.sin_port with the assigned port, in
  // network byte order.
  if (::getsockname(fd.get(), sa, &length) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace dz::settings
