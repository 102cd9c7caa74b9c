// Full load of the reputation data: whitelists, the feed, then the source files.
#include "sources/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/ipaddr.h"
#include "base/unique_fd.h"
#include "engine/engine.h"
#include "engine/metrics.h"
#include "engine/record.h"
#include "engine/whitelist_table.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/postgresql.h"
#include "platform/settings.h"
#include "sources/cybercrime_memory.h"
#include "sources/localdb.h"

namespace dz::sources {

using engine::CacheRecordsPack;
using engine::SourceCache;
namespace words = engine::words;
namespace {

constexpr size_t kMaxLineBytes = 64 * 1024;

std::string SystemText(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::system_category().message(err));
}

// The whole file; the error names the failing system call and its reason.
Result<std::string> ReadWhole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error{SystemText("open", path, errno)};
  struct stat st {};
  size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // One byte more than the size, so the end of the file is seen without a regrowth.
  std::string data(expected + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{SystemText("read", path, errno)};
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

// The last element of a path.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int64_t SourceId(std::string_view path) { return settings::StrToInt64(BaseName(path)); }

// White space of the line pattern: \s is [\t\n\f\r ].
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsDigitOrDot(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Bytes of the white-space character that s starts with (ASCII or UTF-8 encoded
// Unicode white space), 0 when it starts with something else.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2) return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  const uint32_t three = (uint32_t{c} << 16) | (uint32_t{b(1)} << 8) | b(2);
  const bool space = three == 0xE19A80                            // U+1680
                     || (three >= 0xE28080 && three <= 0xE2808A)  // U+2000..U+200A
                     || three == 0xE280A8 || three == 0xE280A9    // U+2028, U+2029
                     || three == 0xE280AF || three == 0xE2819F    // U+202F, U+205F
                     || three == 0xE38080;                        // U+3000
  return space ? 3 : 0;
}

size_t SpaceBefore(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    if (SpaceAt(s.substr(s.size() - k)) == k) return k;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

constexpr size_t kBatchKeys = 65536;

// Totals of one file, added to the process counters once the file is done. Records
// wait in a batch (views into the file's content) and are stored together.
struct LineCounts {
  int64_t loaded = 0;
  int64_t skipped = 0;
  int64_t unstored = 0;
  Error firstStoreError;
  std::vector<std::string_view> batch;
  // With IPv6 on, IPv6 records are stored in canonical form, the form the check looks up;
  // the rewritten texts live here until their batch is stored.
  bool canonicalIPv6 = false;
  std::deque<std::string> rewritten;

  void Flush(SourceCache* cache, std::string_view value) {
    if (batch.empty()) return;
    SourceCache::BatchResult r = cache->AppendMany(batch, value);
    if (r.failed > 0 && unstored == 0) firstStoreError = r.firstError;
    loaded += static_cast<int64_t>(r.stored);
    unstored += static_cast<int64_t>(r.failed);
    batch.clear();
    rewritten.clear();
  }
};

bool IPv6On(const engine::Engine& engine) { return engine.settings.Current()->DizidoDUrozavaIPv6 == 1; }

void Whitelist(engine::Engine& engine, std::string_view address, bool ipv6) {
  engine.whitelist.Set(ListEntryKey(address, ipv6), words::kGood);
}

void ClassifyLine(std::string_view line, SourceCache* cache, std::string_view value, LineCounts& counts) {
  if (!line.empty() && line.front() == '#') {
    ++counts.skipped;
    return;
  }
  std::string_view text = SourceLineText(line);
  // A NUL would end the text early for the C parsers behind isIPOrCIDR.
  if (text.find('\0') != std::string_view::npos || !isIPOrCIDR(text)) {
    if (log::TraceOn()) log::Debug().Msgf("SKIP {}", text);
    ++counts.skipped;
    return;
  }
  if (counts.canonicalIPv6 && text.find(':') != std::string_view::npos) {
    if (auto canonical = CanonicalIPv6(text); canonical && *canonical != text) {
      text = counts.rewritten.emplace_back(std::move(*canonical));
    }
  }
  if (log::TraceOn()) log::Debug().Msgf("Loading {}", text);
  if (cache == nullptr) {
    ++counts.loaded;
    return;
  }
  counts.batch.push_back(text);
  if (counts.batch.size() == kBatchKeys) counts.Flush(cache, value);
}

// Walks the lines of the content; stops with an error at a line longer than the limit,
// keeping the records before it.
Status ClassifyLines(std::string_view content, SourceCache* cache, std::string_view value,
                     LineCounts& counts) {
  if (cache != nullptr) counts.batch.reserve(kBatchKeys);
  while (!content.empty()) {
    size_t end = content.find('\n');
    const bool lastLine = end == std::string_view::npos;
    std::string_view line = content.substr(0, lastLine ? content.size() : end);
    if (line.size() > kMaxLineBytes) {
      counts.Flush(cache, value);
      return Error{fmt::format("line longer than {} bytes", kMaxLineBytes)};
    }
    content.remove_prefix(lastLine ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ClassifyLine(line, cache, value, counts);
  }
  counts.Flush(cache, value);
  return {};
}

void LoadSourceFile(engine::Engine& engine, const std::string& path, const std::string& dir) {
  const std::string name(BaseName(path));
  if (log::DebugOn()) log::Debug().Msgf("Scanning file: {}", name);
  const int64_t id = settings::StrToInt64(name);
  if (log::DebugOn()) log::Debug().Msgf("Scanning file: {} == {}", name, id);
  if (id == 0) {
    log::Error().Msgf("Incorrect file {} in storage directory {}", name, dir);
    if (std::remove(path.c_str()) != 0) {
      log::Error().Msgf("Cannot remove {}: {}", path, std::system_category().message(errno));
    }
    return;
  }
  FileLoad result = LoadFileInMem(engine, path, true);
  if (!result.status) log::Info().Msgf("Failed to scan {} with error {}", name, result.status.error().text);
  log::Info().Msgf("{} ({}) record(s)", name, result.records);
}

// Stores the first column of every row of the statement as "GOOD". Row errors come
// back wrapped by the caller's formats.
struct SqliteFormats {
  std::string_view unreadable;  // a row that cannot be read
  std::string_view failed;      // the row iteration failed
};

Status WhitelistSqliteRows(engine::Engine& engine, const sources::SqliteDb& db, std::string_view sql,
                           const SqliteFormats& formats) {
  const bool ipv6 = IPv6On(engine);
  auto stmt = sources::SqliteStatement::Prepare(db, sql);
  if (!stmt) return stmt.error();
  for (;;) {
    auto more = stmt->Step();
    if (!more) return Error{fmt::format(fmt::runtime(formats.failed), more.error().text)};
    if (!*more) return {};
    auto address = stmt->RequiredText(0);
    if (!address) return Error{fmt::format(fmt::runtime(formats.unreadable), address.error().text)};
    Whitelist(engine, *address, ipv6);
  }
}

// A local database that cannot be read (locked past the busy time-out, corrupt) must not
// take the whitelist away: what the last good load put there comes back, rows read
// before the failure included. Always false, the dump's result.
bool KeepPreviousWhitelist(engine::Engine& engine, const Error& error) {
  log::Error().Msg(error.text);
  const size_t kept = engine.whitelist.RestorePrevious();
  if (kept > 0) {
    log::Warn().Msgf("Local database unreadable ({}): the IP whitelist in force is kept ({} entries)",
                     error.text, kept);
  }
  return false;
}

}  // namespace

std::string_view SourceLineText(std::string_view line) {
  size_t run = 0;
  while (run < line.size() && IsDigitOrDot(line[run])) ++run;
  if (run > 0 && run < line.size() && IsPatternSpace(line[run])) return line.substr(0, run);
  return TrimSpace(line);
}

FileLoad LoadFileInMem(engine::Engine& engine, const std::string& path, bool load) {
  if (log::DebugOn()) log::Debug().Msgf("Reading Dataset {}: ", path);
  auto content = ReadWhole(path);
  if (!content) {
    std::string text = fmt::format("error reading {} {}: ", path, content.error().text);
    log::Info().Msg(text);
    return {Error{std::move(text)}, 0};
  }
  SourceCache* cache = load ? &engine.sources() : nullptr;
  const std::string value = CacheRecordsPack({SourceId(path), std::string(words::kSource), ""});
  LineCounts counts;
  counts.canonicalIPv6 = IPv6On(engine);
  Status scanned = ClassifyLines(*content, cache, value, counts);
  engine.counters.loadedRecords += counts.loaded;
  engine.counters.skippedLines += counts.skipped;
  if (counts.unstored > 0) {
    log::Error().Msgf("{} record(s) of {} not stored: {}", counts.unstored, path,
                      counts.firstStoreError.text);
  }
  if (!scanned)
    return {Error{fmt::format("error scanning {} {}: ", path, scanned.error().text)}, counts.loaded};
  return {{}, counts.loaded};
}

namespace {

void NoteFullLoad(engine::Engine& engine, std::chrono::steady_clock::time_point started) {
  metrics::Process& m = engine.metrics;
  m.lastLoadSeconds.Set(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  m.lastLoadTime.Set(metrics::UnixSeconds());
}

Status LoadEverySource(engine::Engine& engine, const Downloader& downloads, ipset::IpsetClient& ipset) {
  engine.data.BeginReload();
  (void)WhiteListDump(engine);  // its failures are logged; the load goes on without them
  CyberCrimeIPSetCategoriesInMemory(engine, downloads, ipset);

  const std::string dir = paths::SourcesDir();
  if (log::TraceOn()) log::Debug().Msgf("Scanning {}", dir);
  (void)CreateDir(dir);  // a failure shows in the listing below
  auto files = ScanDir(dir, log::TraceOn());
  engine.counters.loadedRecords = 0;
  engine.counters.skippedLines = 0;
  if (log::TraceOn()) std::cerr << "Loading default whitelisted addresses \n";
  if (!files) {
    log::Info().Msgf("Error scanning {} with error {}", dir, files.error().text);
    return files.error();
  }
  if (files->empty()) return {};
  if (log::DebugOn()) std::cout << fmt::format("Scanned {} files in {}\n", files->size(), dir);
  for (const std::string& path : *files) LoadSourceFile(engine, path, dir);
  engine.data.MarkLoaded();
  return {};
}

}  // namespace

Status LoadDataInCache(engine::Engine& engine, const Downloader& downloads, ipset::IpsetClient& ipset) {
  const auto started = std::chrono::steady_clock::now();
  Status loaded = LoadEverySource(engine, downloads, ipset);
  if (loaded) NoteFullLoad(engine, started);
  return loaded;
}

bool WhiteListDump(engine::Engine& engine) {
  for (std::string_view address : sources::kBuiltInWhitelist) {
    if (log::TraceOn()) log::Debug().Msgf("Loading Whitelisted {}", address);
    engine.whitelist.Set(address, words::kGood);
  }
  auto db = sources::ConnectDB();
  if (!db) return KeepPreviousWhitelist(engine, db.error());
  // Both row failures are reported with the driver's text alone.
  Status rows =
      WhitelistSqliteRows(engine, *db, "SELECT ipaddr FROM whitelisted ORDER BY ID DESC", {"{}", "{}"});
  if (!rows) return KeepPreviousWhitelist(engine, rows.error());
  engine.whitelist.DropPrevious();
  if (Status s = DumpBrimtaWhitelists(engine); !s) log::Error().Msg(s.error().text);
  return true;
}

Status DumpBrimtaWhitelists(engine::Engine& engine) {
  if (!file_exists(paths::InterfacesDb())) return {};
  Status rows;
  {
    auto db = sources::ConnectDBBrimtaInterface();
    if (!db) return db.error();
    rows = WhitelistSqliteRows(engine, *db, "SELECT ipaddr FROM networks_infos WHERE trusted=1 AND enabled=1",
                               {"Brimta SQLite parse rows: {}", "Brimta SQLite Error rows: {}"});
  }
  if (!rows) return rows;
  return DumpBrimtaWhitelistsPostgreSQL(engine, false);
}

Status DumpBrimtaWhitelistsPostgreSQL(engine::Engine& engine, bool print, std::ostream& err) {
  auto conn = pg::PostGreSQLConnect();
  if (!conn) return Error{fmt::format("PostGreSQLConnect Error: {}", conn.error().text)};
  auto rows = conn->Query("SELECT ipaddr FROM ipset_whitelists");
  const bool ipv6 = IPv6On(engine);
  if (!rows) return Error{fmt::format("PostGreSQLConnect Query error: {}", rows.error().text)};
  for (int row = 0; row < rows->rows(); ++row) {
    auto address = rows->RequiredText(row, 0, "ipaddr");
    if (!address) return Error{fmt::format("PostGreSQLConnect Error scanning row: {}", address.error().text)};
    if (print) err << "Whitelist: " << *address << "\n";
    Whitelist(engine, *address, ipv6);
  }
  pg::PostGreSQLClose(*conn);
  return {};
}

}  // namespace dz::sources
