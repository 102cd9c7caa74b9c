// The CyberCrime feed: download of the server's index and package, import into the host
// PostgreSQL with its restore tool, the per-category counts, and the kernel set
// "CyberCrimeIP" filled from an ipset restore file. Owns the restore file's writer; the
// feed's state lives in the settings, the PostgreSQL tables and the two files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/tasks.h"
#include "base/unique_fd.h"
#include "platform/ipset_client.h"
#include "platform/postgresql.h"
#include "sources/downloader.h"

namespace dz::engine {
struct Engine;
}

namespace dz::sources {

// Name of the kernel set the feed is enforced through.
inline constexpr std::string_view kCyberCrimeSet = "CyberCrimeIP";

// Buffered writer of the ipset restore file (4096-byte buffer). The first failure sticks:
// later lines are dropped and Close reports it.
class RestoreFileWriter {
 public:
  // Creates or truncates the file (0666 before the umask).
  static Result<RestoreFileWriter> Create(const std::string& path);

  RestoreFileWriter(RestoreFileWriter&&) = default;
  RestoreFileWriter& operator=(RestoreFileWriter&&) = default;

  // Appends the text and a line feed.
  Status Line(std::string_view text);
  // Writes what is buffered and closes the file.
  Status Close();

 private:
  RestoreFileWriter(UniqueFd fd, std::string path);
  Status Drain();

  UniqueFd fd_;
  std::string path_;
  std::string buffer_;
  std::optional<Error> failure_;
};

// Base address of the feed server: DIZIDODUROZAVA_TEST_FEED_URL when set (tests only),
// else the HTTPS address when BrimtaRepoSSL is 1, the HTTP one otherwise.
std::string CyberCrimeFeedBaseUrl(const settings::Store& store);

// Downloads the feed when the index announces a new package (or in force mode), checks
// it and replaces the rows of ipset_auto with its rows in one transaction (a failed
// restore keeps the old rows), and records it in the settings when at least 5000 rows
// arrived. Results go to the service log.
void CyberCrimeIPFeedUpdate(const settings::Store& store, const Downloader& downloads);

// Runs CyberCrimeIPFeedUpdate on a thread of its own among the tasks (the loader's use:
// the engine's jobs).
void LaunchCyberCrimeIPFeedUpdate(const settings::Store& store, const Downloader& downloads, Tasks& tasks);

// Recounts ipset_auto per category and type into ipset_categories; false after the first
// failure (logged).
bool CyberCrimeIPCategories();

// Writes the restore file and, when it changed or the set is missing, replaces the kernel
// set with its content. An unchanged run leaves a present set as it is.
void CyberCrimeIPSetImport(engine::Engine& engine, ipset::IpsetClient& ipset);

// Appends the addresses of every enabled category to the restore file. False when the
// feed could not be read at all (connection or category query failed).
bool CyberCrimeIPSetCategories(engine::Engine& engine, RestoreFileWriter& writer);

// Appends the addresses of one category and type, counting them into the feed record
// counter. Texts that are not an IPv4 address or network are skipped: ipset would
// refuse them and abandon the whole restore.
Status CyberCrimeIPSetRecords(engine::Engine& engine, const pg::PgConnection& conn, RestoreFileWriter& writer,
                              const std::string& category, const std::string& ztype);

// The id of the category in ipset_categories; nullopt when absent, 0 or unreadable.
// Calls visit(category, ztype) for each enabled category of ipset_categories. Logs, under
// the caller's name, the query error (then false), an unreadable row (skipped) and each
// visit's error (the walk goes on).
using CategoryVisit = std::function<Status(const std::string& category, const std::string& ztype)>;
bool ForEachEnabledCategory(const pg::PgConnection& conn, std::string_view caller,
                            const CategoryVisit& visit);

std::optional<int64_t> CyberCrimeIPCategoryID(const pg::PgConnection& conn, const std::string& category);

}  // namespace dz::sources
