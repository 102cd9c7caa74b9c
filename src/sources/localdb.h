// The local SQLite database of sources and whitelists: its three tables, every statement
// run on them, the source row text, the built-in whitelist, the whitelisted-domain table
// (process-wide, replaced whole) and the command-line listings. Each operation opens the
// file, runs its statements and closes it again; SQLite's file locks arbitrate processes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/rbl.h"
#include "platform/sqlite.h"

namespace dz::engine {
struct Engine;
}

namespace dz::sources {

// The connection types of platform/sqlite.h, under the names callers already use.
using sqlite::SqliteDb;
using sqlite::SqliteStatement;
using sqlite::SqliteTransaction;
using sqlite::SqlValue;

// Addresses whitelisted whatever the database holds, in listing order.
inline constexpr std::array<std::string_view, 7> kBuiltInWhitelist = {
    "8.8.8.8", "8.8.4.4", "1.1.1.1", "255.255.255.255", "239.255.255.250", "224.0.0.7", "0.0.0.0"};

// whitedoms ID -> domain suffix as stored.
// Creates the database directory when missing, then opens the local database.
Result<SqliteDb> ConnectDB();
// Opens the host's interface database, read only, creating nothing.
Result<SqliteDb> ConnectDBBrimtaInterface();
// Creates datasources, whitelisted and whitedoms; stops at the first failure with
// "Create table <name> <message>". A database made before the ipv6 column of datasources
// gains it (0 for every row).
Status CreateDB();

Status AddSource(const std::string& url);
Status DeleteSource(int64_t id);
// Sets the enabled column: 0 disables, 1 enables.
Status SetSourceEnabled(int64_t id, int64_t enabled);
// Sets whether a DNS blocklist source is asked about IPv6 addresses (1) or not (0). Fails
// for an unknown ID and for a source that is not "rbl://".
Status SetSourceIPv6(int64_t id, int64_t on);
// Every source as its row text "ID||name||enabled||url||md5||records||updated",
// highest ID first.
Result<std::vector<std::string>> ListSources();
// The source rows with how the listing ended: on a row error, the rows read before it
// and the error, for callers that can use part of the list.
struct SourceListing {
  std::vector<std::string> rows;
  Status status;
};
SourceListing ListSourceRows();
// The zone table of the enabled "rbl://" sources, each marked as asked about IPv6 or not.
// When the listing fails a "Panic: Unable to list ressources" line is printed and logged
// at error level; the rows read before the failure still count, and so do the zones in
// force (with a warning when there are any).
engine::RBLZoneTable LoadRBLServices(const engine::Engine& engine);
// Download bookkeeping: the current time and the MD5, then the record count.
Status dbset_SourceUpdate(int64_t id, const std::string& md5);
Status dbset_SourceUpdateRecords(int64_t id, int64_t count);
// The fields of a source row, split on "||".
std::vector<std::string> SplitSourceRow(std::string_view row);
// Host of a URL without port or IPv6 brackets; "" when it does not parse.
std::string urlToDomain(std::string_view url);

Status AddWhiteDomain(const std::string& domain);
Status DelWhiteDomain(int64_t id);
// Replaces the whitelisted-domain table with the whitedoms rows, longest domain first.
// Only a whole read replaces it: on any error the table in force stays (with a warning
// when it holds domains).
Status LoadWhiteDomains(engine::Engine& engine);
// Reloads and prints the whitelisted-domain table.
Status ListWhiteDomains(engine::Engine& engine, std::ostream& out);

// One address, network or file of them; a value naming an existing file is a file.
Status AddWhiteIP(const std::string& value, bool withIPv6);
Status RMWhiteIP(const std::string& value, bool withIPv6);
// A file of addresses and networks applied in one transaction: all lines or none.
Status AddWhiteIPImport(const std::string& path, bool withIPv6);
Status RMWhiteIPImport(const std::string& path, bool withIPv6);
// Prints the built-in whitelist and the whitelisted rows.
Status WhiteListDumpCmdLine(std::ostream& out);

// Seeds the default white domains and sources, reporting each step on err. False when
// one failed: the "Panic: ..." line is on out and the run must end with status 1.
bool AddDefaultDatabases(std::ostream& out, std::ostream& err);

}  // namespace dz::sources
