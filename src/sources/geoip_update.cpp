#include "sources/geoip_update.h"

#include "base/test_hooks.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/gzip.h"
#include "base/http_client.h"
#include "base/md5.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "sources/downloader.h"

namespace dz::sources {
namespace {

constexpr std::string_view kLockName = "geoipupdate.lock";
// The service's db_md5 for "no database installed yet".
constexpr std::string_view kNoDatabaseMd5 = "00000000000000000000000000000000";
constexpr mode_t kDatabaseMode = 0644;
// The City database is tens of megabytes: a whole-transfer cap of its own, and a stall
// (under 1 KiB/s for two minutes) ends the transfer instead.
constexpr long kTransferLimitMs = 30L * 60 * 1000;
constexpr long kConnectLimitMs = 30L * 1000;
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 120;
// Decompressed size cap, far above any GeoLite2 edition, against a compression bomb.
constexpr int64_t kMaxDatabaseBytes = int64_t{1} << 30;
// A longer error answer is still read to its end; only the part kept for the message is limited.
constexpr size_t kMaxErrorBody = 4096;

std::string ErrnoText(int err) { return std::strerror(err); }

// The error number is a parameter so that the caller reads errno right at the failed call.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", op, path, ErrnoText(err))};
}

// Flushes a directory so a rename in it survives a crash; best effort, the rename is done.
void SyncDirectory(const std::string& dir) {
  // A rename is recorded in the directory, not in the file, so the directory needs an fsync
  // through a descriptor of its own.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::string DirectoryOf(const std::string& path) {
  // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// --- configuration file ---------------------------------------------------------------

// A line break in a value would add lines of its own to the file, among them another Host
// that would receive the licence key.
bool HasLineBreak(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

// Written beside the target and renamed over it: the file is never seen half written, and
// it holds the licence key with mode 0600 from its first byte.
Status WriteConfFile(const std::string& path, const std::string& content) {
  // mkostemp overwrites the six X characters in place, so it needs a writable string with this
  // ending. The same directory keeps the later rename within one file system.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  // The steps sit in a lambda so that a failure in any of them reaches the one unlink below.
  Status written = [&]() -> Status {
    // Sets the exact mode whatever the umask took away when the file was created.
    if (::fchmod(fd.get(), 0600) != 0) return SysError("chmod", path, errno);
    if (!WriteAll(fd.get(), content)) return SysError("write", path, errno);
    // The data must reach the disk before the rename; otherwise a crash could leave the real name
    // on an empty file.
    if (::fsync(fd.get()) != 0) return SysError("sync", path, errno);
    if (fd.Close() != 0) return SysError("close", path, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return SysError("rename", path, errno);
    return {};
  }();
  // After a successful rename the temporary name is gone, so only a failure leaves something to
  // remove.
  if (!written) ::unlink(temp.c_str());
  return written;
}

bool ValidEditionID(std::string_view id) {
  if (id.empty()) return false;
  // An edition ID becomes part of a file name and of the request address, so slashes, dots and
  // query characters are refused: "GeoLite2-City" passes, "../x" does not.
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns views into text, which must outlive them. Runs of blanks and tabs count as one
// separator, so no field is empty.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t end = text.find_first_of(" \t");
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  return fields;
}

// Collects the values of one configuration file; errors never quote the licence key.
class ConfParser {
 public:
  Status Line(int number, std::string_view line) {
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') return {};
    // Only the first blank or tab separates; later ones belong to the value, so a directory such
    // as "/data/geo ip" survives.
    const size_t split = line.find_first_of(" \t");
    const std::string_view keyword = line.substr(0, split);
    const std::string_view value = split == std::string_view::npos ? "" : TrimSpace(line.substr(split));
    // Both keywords fill the same field, as do EditionIDs and ProductIds below; when an option is
    // repeated, the last line wins.
    if (keyword == "AccountID" || keyword == "UserId") return Account(number, value);
    if (keyword == "LicenseKey") return Text(number, keyword, value, config.licenseKey, haveKey);
    if (keyword == "EditionIDs" || keyword == "ProductIds") return Editions(number, value);
    if (keyword == "DatabaseDirectory")
      return Text(number, keyword, value, config.databaseDirectory, haveDir);
    if (keyword == "Host") return Text(number, keyword, value, config.host, haveHost);
    if (keyword == "LockFile") return Text(number, keyword, value, config.lockFile, haveLock);
    if (keyword == "PreserveFileTimes") return PreserveTimes(number, value);
    return Error{fmt::format("unknown option {} on line {}", keyword, number)};
  }

  Status Complete() const {
    // Demands only what has no default. NewGeoIPUpdaterConfig fills in a missing directory, host
    // or lock file.
    if (!haveAccount) return Error{"the AccountID option is required"};
    if (!haveKey) return Error{"the LicenseKey option is required"};
    if (config.editionIDs.empty()) return Error{"the EditionIDs option is required"};
    return {};
  }

  GeoIPUpdaterConfig config;
  bool haveDir = false;
  // Tells the caller whether the host came from the file or the built-in one is needed; haveLock
  // does the same for the lock file.
  bool haveHost = false;
  bool haveLock = false;

 private:
  Status Account(int number, std::string_view value) {
    const char* end = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(value.data(), end, config.accountID);
    // from_chars accepts a numeric start, so the end is compared as well: "12a" is refused instead
    // of read as 12.
    if (value.empty() || ec != std::errc() || ptr != end) {
      return Error{fmt::format("invalid AccountID on line {}", number)};
    }
    haveAccount = true;
    return {};
  }

  static Status Text(int number, std::string_view keyword, std::string_view value, std::string& out,
                     bool& have) {
    // The message names the option and the line but not the value, since one of the options is the
    // licence key.
    if (value.empty()) return Error{fmt::format("{} on line {} has no value", keyword, number)};
    out = std::string(value);
    have = true;
    return {};
  }

  Status Editions(int number, std::string_view value) {
    // A second line replaces the list instead of adding to it. An empty value leaves the list
    // empty, which Complete then reports.
    config.editionIDs.clear();
    for (std::string_view id : SplitFields(value)) {
      if (!ValidEditionID(id)) return Error{fmt::format("invalid edition ID {} on line {}", id, number)};
      // Listed twice, an edition would be fetched by two workers into one temporary file.
      if (std::find(config.editionIDs.begin(), config.editionIDs.end(), id) == config.editionIDs.end()) {
        config.editionIDs.emplace_back(id);
      }
    }
    return {};
  }

  Status PreserveTimes(int number, std::string_view value) {
    if (value != "0" && value != "1")
      return Error{fmt::format("invalid PreserveFileTimes on line {}", number)};
    config.preserveFileTimes = value == "1";
    return {};
  }

  bool haveAccount = false;
  bool haveKey = false;
};

// --- one edition ------------------------------------------------------------------------

struct EditionResult {
  std::string edition;
  // MD5 of the installed file before the request, or the all-zero constant when there is none.
  std::string oldHash;
  // Equal to oldHash when the service answers that nothing has changed.
  std::string newHash;
  // Unix time in seconds, taken before the request is sent.
  int64_t checkedAt = 0;
};

void Verbose(const GeoIPUpdaterConfig& config, const std::string& message) {
  if (config.verbose) log::Debug().Msg(message);
}

// The new database while it is written beside the installed one; removed unless installed.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)) {}
  ~PendingFile() {
    fd_.Close();
    // created_ prevents removing a file this object never opened. After the rename path_ no longer
    // names our file, so installed_ ends the duty to clean up.
    if (created_ && !installed_) ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and remove the same file a second time.
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  Status Open() {
    // O_TRUNC takes over a leftover of an interrupted run, and O_NOFOLLOW makes the open fail if
    // the name is a symbolic link.
    fd_ =
        UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kDatabaseMode));
    if (!fd_) return SysError("open", path_, errno);
    created_ = true;
    return {};
  }
  // False after the transfer means that no 200 body data arrived, which InstallDownload relies on.
  bool open() const { return fd_.valid(); }

  Status Write(std::string_view data) {
    if (!WriteAll(fd_.get(), data)) return SysError("write", path_, errno);
    return {};
  }

  // Flushes, stamps the modification time when given (negative: none) and renames over target.
  Status Install(const std::string& target, int64_t modifiedAt) {
    // The content is flushed before the rename, so a crash cannot leave the target name on an
    // incomplete database.
    if (::fsync(fd_.get()) != 0) return SysError("sync", path_, errno);
    if (modifiedAt >= 0) {
      // The first entry is the access time, left alone by UTIME_OMIT; the second is the
      // modification time. Both need the descriptor, so this precedes the close.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modifiedAt), 0}};
      if (::futimens(fd_.get(), times) != 0) return SysError("set times of", path_, errno);
    }
    if (fd_.Close() != 0) return SysError("close", path_, errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return SysError("rename", target, errno);
    // Set as soon as the rename has succeeded; the directory flush after it cannot undo the
    // installation.
    installed_ = true;
    SyncDirectory(DirectoryOf(target));
    return {};
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool created_ = false;
  bool installed_ = false;
};

// One update request: follows the response heads, decodes a 200 body into the pending
// file while hashing it, and keeps the start of any other body for the error text.
class EditionTransfer {
 public:
  // The decoder's callback captures this and libcurl holds the same address, so the object must
  // not be copied or moved once built. The pending file must outlive it.
  explicit EditionTransfer(PendingFile& pending)
      : pending_(pending), gunzip_([this](std::string_view data) { return Store(data); }) {}

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    static_cast<EditionTransfer*>(self)->Header(std::string_view(data, size * count));
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<EditionTransfer*>(self);
    const size_t bytes = size * count;
    return transfer->Body(std::string_view(data, bytes)) ? bytes : 0;
  }

  // To be checked before the transfer starts: the decoder and the digest can both fail to
  // initialise.
  bool ready() const { return gunzip_.ok() && md5_.ok(); }
  const std::optional<Error>& failure() const { return failure_; }
  const std::string& expectedMd5() const { return expectedMd5_; }
  const std::string& errorBody() const { return errorBody_; }
  // True only after the decoder has seen the end of the gzip stream, so a body cut short is
  // noticed even if libcurl reports success.
  bool complete() const { return gunzip_.ended(); }
  std::string md5() { return md5_.Hex(); }

 private:
  void Header(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      const size_t space = line.find(' ');
      // Each response of a redirect chain starts afresh, so the body of an earlier answer is
      // neither decoded nor quoted. An unreadable code stays 0 and its body is treated as error
      // text.
      code_ = 0;
      errorBody_.clear();
      if (space != std::string_view::npos)
        std::from_chars(line.data() + space + 1, line.data() + line.size(), code_);
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Kept across redirects: the service names the MD5 before sending the client on.
    if (ToLower(TrimSpace(line.substr(0, colon))) == "x-database-md5") {
      // Put in lower case because it is compared as text with the computed digest; a later header
      // of this name replaces an earlier one.
      expectedMd5_ = ToLower(TrimSpace(line.substr(colon + 1)));
    }
  }

  bool Body(std::string_view data) {
    if (code_ != 200) {
      // Takes only what still fits: with 4000 bytes kept, at most 96 more are added, and at 4096
      // none. Returning true lets the transfer end normally, so that the status code can be
      // reported.
      errorBody_.append(data.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, errorBody_.size())));
      return true;
    }
    // The temporary file is created with the first data of a 200 answer, so a 304 or an error
    // never touches the disk.
    if (!pending_.open()) {
      if (Status opened = pending_.Open(); !opened) return Fail(opened.error());
    }
    // A failed Store kept its own error; any other is the decoder's, named as gzip's.
    if (Status fed = gunzip_.Feed(data); !fed)
      return Fail(failure_.value_or(Error{"gzip: " + fed.error().text}));
    return true;
  }

  Status Store(std::string_view data) {
    // Counts decompressed bytes, as the size of the compressed body says little about what it
    // expands to. The piece that passes the cap is not written.
    written_ += static_cast<int64_t>(data.size());
    if (written_ > kMaxDatabaseBytes) {
      failure_ = Error{fmt::format("database larger than {} bytes", kMaxDatabaseBytes)};
    } else if (Status written = pending_.Write(data); !written) {
      failure_ = written.error();
    }
    // The error also goes back to the decoder, which ends Feed with a failure, and Body then stops
    // the transfer.
    if (failure_) return *failure_;
    // Hashes the decompressed data, the same bytes that FileMD5 reads from an installed database,
    // and only after they were written.
    md5_.Update(data);
    return {};
  }

  bool Fail(Error error) {
    // The false result passes through Body to OnBody, which returns 0 and so makes libcurl stop.
    failure_ = std::move(error);
    return false;
  }

  PendingFile& pending_;
  Gunzip gunzip_;
  Md5 md5_;
  long code_ = 0;
  int64_t written_ = 0;
  std::string expectedMd5_;
  std::string errorBody_;
  std::optional<Error> failure_;
};

Status PrepareRequest(CURL* curl, const GeoIPUpdaterConfig& config, const std::string& url,
                      const std::string& user, EditionTransfer& transfer) {
  // Credentials stay on the service's host: libcurl drops them when a redirect leaves it.
  return FirstFailure({Setopt(curl, CURLOPT_URL, url.c_str()), Setopt(curl, CURLOPT_HTTPGET, 1L),
                       Setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)),
                       Setopt(curl, CURLOPT_USERNAME, user.c_str()),
                       Setopt(curl, CURLOPT_PASSWORD, config.licenseKey.c_str()),
                       Setopt(curl, CURLOPT_TIMEOUT_MS, kTransferLimitMs),
                       Setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs),
                       Setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes),
                       Setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds),
                       Setopt(curl, CURLOPT_FILETIME, config.preserveFileTimes ? 1L : 0L),
                       Setopt(curl, CURLOPT_HEADERFUNCTION, &EditionTransfer::OnHeader),
                       Setopt(curl, CURLOPT_HEADERDATA, &transfer),
                       Setopt(curl, CURLOPT_WRITEFUNCTION, &EditionTransfer::OnBody),
                       Setopt(curl, CURLOPT_WRITEDATA, &transfer)});
}

// The service answers errors with a JSON object whose "error" member explains them.
std::string ServiceErrorText(long code, const std::string& body) {
  std::string detail;
  // With exceptions off, invalid JSON gives a discarded value that is not an object, so the plain
  // text of the answer is used.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
    detail = parsed["error"].get<std::string>();
  } else {
    detail = std::string(TrimSpace(body).substr(0, 200));
  }
  // Code 401 with the body {"error":"bad key"} gives "received HTTP status code 401: bad key";
  // with an empty body only the number is left.
  if (detail.empty()) return fmt::format("received HTTP status code {}", code);
  return fmt::format("received HTTP status code {}: {}", code, detail);
}

int64_t ModifiedAt(CURL* curl, bool wanted) {
  // A negative result means "leave the time alone" to Install. libcurl itself reports -1 when the
  // server named no time, so that case needs no test.
  if (!wanted) return -1;
  curl_off_t filetime = -1;
  if (curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &filetime) != CURLE_OK) return -1;
  return static_cast<int64_t>(filetime);
}

// Checks and installs a completed 200 answer; returns the installed MD5.
Result<std::string> InstallDownload(CURL* curl, const GeoIPUpdaterConfig& config, EditionTransfer& transfer,
                                    PendingFile& pending, const std::string& target) {
  // An empty 200 answer never opened the pending file, so it is reported like a stream cut short.
  if (!pending.open() || !transfer.complete()) return Error{"gzip: unexpected end of compressed data"};
  // Without the header there is nothing to compare the digest with, and an unchecked database is
  // not installed.
  if (transfer.expectedMd5().empty()) return Error{"no X-Database-MD5 header in the answer"};
  std::string md5 = transfer.md5();
  // Returning here leaves the pending file uninstalled; its destructor removes it and the old
  // database stays.
  if (md5 != transfer.expectedMd5()) {
    return Error{fmt::format("MD5 of the new database ({}) does not match the expected MD5 ({})", md5,
                             transfer.expectedMd5())};
  }
  if (Status installed = pending.Install(target, ModifiedAt(curl, config.preserveFileTimes)); !installed) {
    return installed.error();
  }
  return md5;
}

Result<EditionResult> FetchEdition(const Downloader& downloads, const GeoIPUpdaterConfig& config,
                                   const std::string& baseUrl, const std::string& edition) {
  const std::string target = config.databaseDirectory + "/" + edition + ".mmdb";
  EditionResult result{edition, std::string(kNoDatabaseMd5), "", std::time(nullptr)};
  if (file_exists(target)) {
    auto current = FileMD5(target);
    if (!current) return current.error();
    result.oldHash = *current;
  }
  const std::string url =
      fmt::format("{}/geoip/databases/{}/update?db_md5={}", baseUrl, edition, result.oldHash);
  Verbose(config, fmt::format("Performing update request to {}", url));
  auto client = downloads.InitClient(false);
  if (!client) return client.error();
  PendingFile pending(target + ".temporary");
  EditionTransfer transfer(pending);
  if (!transfer.ready()) return Error{"cannot start the gzip decoder or the MD5 digest"};
  const std::string user = std::to_string(config.accountID);
  if (Status prepared = PrepareRequest(client->handle(), config, url, user, transfer); !prepared) {
    return prepared.error();
  }
  const CURLcode rc = curl_easy_perform(client->handle());
  if (transfer.failure()) return *transfer.failure();
  if (rc != CURLE_OK) return Error{client->ErrorText(rc)};
  long code = 0;
  curl_easy_getinfo(client->handle(), CURLINFO_RESPONSE_CODE, &code);
  if (code == 304) {
    Verbose(config, fmt::format("No new updates available for {}", edition));
    result.newHash = result.oldHash;
    return result;
  }
  if (code != 200) return Error{ServiceErrorText(code, transfer.errorBody())};
  auto installed = InstallDownload(client->handle(), config, transfer, pending, target);
  if (!installed) return installed.error();
  result.newHash = *installed;
  Verbose(config, fmt::format("Database {} successfully updated: {}", edition, result.newHash));
  return result;
}

// --- the run ------------------------------------------------------------------------------

// Held for the run; a second run finds it taken and stops instead of racing the first.
Result<UniqueFd> AcquireLock(const std::string& path) {
  // The lock belongs to the open descriptor and not to the file's existence: a leftover file does
  // not block a run, and the kernel drops the lock when the process ends.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return SysError("open", path, errno);
  // LOCK_NB makes a taken lock fail at once with EWOULDBLOCK instead of waiting for the other run.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno == EWOULDBLOCK) return Error{fmt::format("the lock file {} is held by another update", path)};
  return SysError("lock", path, errno);
}

// The service's base URL; the test override points it at a local fake.
std::string ServiceBaseUrl(const std::string& host) {
  const std::string test = TestOverride("MAXMIND_URL");
  // A bare host name gets https, while a value that contains "://" keeps its own scheme. Trailing
  // slashes are cut below because FetchEdition adds the path with a leading one.
  std::string base = host.find("://") != std::string::npos ? host : "https://" + host;
  if (!test.empty()) base = test;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// Every edition's outcome in the configured order, `parallelism` editions at a time; an
// error names its edition.
std::vector<Result<EditionResult>> FetchAll(const Downloader& downloads, const GeoIPUpdaterConfig& config,
                                            const std::string& baseUrl) {
  const size_t count = config.editionIDs.size();
  std::vector<std::optional<Result<EditionResult>>> slots(count);
  std::atomic<size_t> next{0};
  {
    // Each worker fills only the slots of the editions it took.
    std::vector<std::jthread> workers;
    const size_t threads = std::min(count, static_cast<size_t>(config.parallelism));
    for (size_t i = 0; i < threads; ++i) {
      workers.emplace_back([&] {
        for (size_t k = next++; k < count; k = next++) {
          const std::string& edition = config.editionIDs[k];
          auto outcome = FetchEdition(downloads, config, baseUrl, edition);
          slots[k] =
              outcome ? std::move(outcome) : Error{fmt::format("{}: {}", edition, outcome.error().text)};
        }
      });
    }
  }
  std::vector<Result<EditionResult>> outcomes;
  for (auto& slot : slots) outcomes.push_back(std::move(*slot));
  return outcomes;
}

void PrintResults(const std::vector<EditionResult>& results) {
  // The ordered variant keeps the members in the order written below; the default one would sort
  // them by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const EditionResult& r : results) {
    out.push_back({{"edition_id", r.edition},
                   {"old_hash", r.oldHash},
                   {"new_hash", r.newHash},
                   {"checked_at", r.checkedAt}});
  }
  std::cout << out.dump() << "\n" << std::flush;
}

}  // namespace

std::string GeoIPDatabaseDirectory(const settings::Config& config) {
  return config.BrimtaGeoIPDBPath.empty() ? paths::GeoIPDbDefault() : config.BrimtaGeoIPDBPath;
}

std::string GeoIPConfContent(const settings::Config& config) {
  const std::string dir = GeoIPDatabaseDirectory(config);
  std::string editions;
  for (std::string_view edition : kGeoIPEditions) {
    if (!editions.empty()) editions += ' ';
    editions += edition;
  }
  // ConfParser reads this text back, so the keywords must match its own. Values go in unescaped,
  // which is why UpdateGeoIP refuses line breaks first. With PreserveFileTimes at 0 an installed
  // file keeps its local write time.
  return fmt::format(
      "AccountID {}\nLicenseKey {}\nEditionIDs {}\nDatabaseDirectory {}\nHost {}\nPreserveFileTimes "
      "0\nLockFile {}/{}",
      config.GeoIPAccount, config.GeoIPKey, editions, dir, kMaxMindHost, dir, kLockName);
}

std::string CleanPath(std::string_view path) {
  // Works on the text alone and resolves no symbolic links: "/var//lib/./x/../db/" becomes
  // "/var/lib/db".
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    // Empty parts come from a leading, doubled or trailing slash.
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      // A ".." cancels the named part before it, so "a/b/.." leaves "a".
      parts.pop_back();
    } else if (!rooted) {
      // A relative path keeps a ".." that has nothing to cancel, as in "../a"; at the root it is
      // dropped, so "/../a" gives "/a".
      parts.push_back(part);
    }
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) clean += '/';
    clean += parts[i];
  }
  // Parts that cancel out completely, as in "a/..", mean the current directory.
  return clean.empty() ? "." : clean;
}

Result<GeoIPUpdaterConfig> NewGeoIPUpdaterConfig(const GeoIPUpdaterOptions& options) {
  auto text = ReadWholeFile(options.configFile);
  if (!text) return text.error();
  ConfParser parser;
  const std::string_view content = *text;
  int number = 0;
  for (size_t start = 0; start < content.size();) {
    // The last line may lack a newline, as the one from GeoIPConfContent does; find then returns
    // npos, min turns it into the text's size, and end + 1 finishes the loop.
    const size_t end = std::min(content.find('\n', start), content.size());
    // Blank lines and comments are counted too, so the number in an error matches the line in the
    // file.
    if (Status line = parser.Line(++number, content.substr(start, end - start)); !line) return line.error();
    start = end + 1;
  }
  if (Status complete = parser.Complete(); !complete) return complete.error();
  // Only the config member is moved out; the parser's have flags are still read below.
  GeoIPUpdaterConfig config = std::move(parser.config);
  // The option wins over the file, and the file over the default. This is settled before the lock
  // file, whose default place is inside the final directory.
  if (!options.databaseDirectory.empty()) config.databaseDirectory = options.databaseDirectory;
  if (config.databaseDirectory.empty()) config.databaseDirectory = paths::GeoIPDbDefault();
  config.databaseDirectory = CleanPath(config.databaseDirectory);
  if (!parser.haveHost) config.host = std::string(kMaxMindHost);
  // Cleaned like the directory: "dir/sub/../x" must not need "sub" to exist.
  config.lockFile = parser.haveLock ? CleanPath(config.lockFile)
                                    : fmt::format("{}/{}", config.databaseDirectory, kLockName);
  // At least one worker is needed: with none, FetchAll would leave its slots empty and then
  // dereference them.
  config.parallelism = std::max(1, options.parallelism);
  config.verbose = options.verbose;
  config.output = options.output;
  return config;
}

Status RunGeoIPUpdater(const Downloader& downloads, const GeoIPUpdaterConfig& config) {
  Verbose(config, fmt::format("Using database directory {}", config.databaseDirectory));
  if (Status dir = CreateDir(config.databaseDirectory); !dir) return dir;
  auto lock = AcquireLock(config.lockFile);
  if (!lock) return lock.error();
  Verbose(config, fmt::format("Acquired lock file {}", config.lockFile));
  std::string errors;
  std::vector<EditionResult> results;
  for (Result<EditionResult>& outcome : FetchAll(downloads, config, ServiceBaseUrl(config.host))) {
    if (outcome) {
      results.push_back(std::move(*outcome));
      continue;
    }
    if (!errors.empty()) errors += "; ";
    errors += outcome.error().text;
  }
  if (!errors.empty()) return Error{std::move(errors)};
  if (config.output) PrintResults(results);
  return {};
}

Status UpdateGeoIP(const settings::Store& store, const Downloader& downloads) {
  const std::shared_ptr<const settings::Config> config = store.Current();
  if (config->GeoIPAccount == 0) return Error{"Define the MaxMind Account first"};
  if (config->GeoIPKey.empty()) return Error{"Set the MaxMind License key first"};
  const std::string confPath = paths::GeoIPConf();
  const std::string dir = GeoIPDatabaseDirectory(*config);
  log::Debug().Msg("Initialize configuration...");
  Status written = HasLineBreak(config->GeoIPKey) || HasLineBreak(dir)
                       ? Status(Error{"the licence key or the database directory holds a line break"})
                       : WriteConfFile(confPath, GeoIPConfContent(*config));
  if (!written)
    return Error{fmt::format("Initialization {} failed with error {}", confPath, written.error().text)};
  const GeoIPUpdaterOptions options{confPath, CleanPath(dir), kGeoIPParallelism, log::DebugOn(),
                                    log::TraceOn()};
  auto updater = NewGeoIPUpdaterConfig(options);
  if (!updater) return Error{fmt::format("Initialization failed with error {}", updater.error().text)};
  log::Debug().Msg("Initialize Update Client...");
  log::Debug().Msg("Running updates");
  if (Status ran = RunGeoIPUpdater(downloads, *updater); !ran) {
    return Error{fmt::format("Error retrieving updates: {}", ran.error().text)};
  }
  log::Debug().Msg("Running updates Done...");
  return {};
}

void ScheduleGeoip(const settings::Store& store, const Downloader& downloads) {
  if (Status updated = UpdateGeoIP(store, downloads); !updated) {
    log::Error().Err(updated.error().text).Msg("Update GeoIP failed");
    return;
  }
  log::Info().Msg("Update GeoIP database success");
}

}  // namespace dz::sources
