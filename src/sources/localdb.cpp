#include "sources/localdb.h"
#include "base/snapshot.h"
#include "base/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/ipaddr.h"
#include "engine/engine.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace dz::sources {
namespace {

// Longest line of a bulk file, without its line feed.
constexpr size_t kMaxLine = 64 * 1024 - 1;

constexpr std::string_view kCreateDatasources =
    "CREATE TABLE IF NOT EXISTS datasources (\n"
    "  ID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  ressourcename TEXT NOT NULL DEFAULT 'New data source',\n"
    "  enabled INTEGER NOT NULL DEFAULT 1,\n"
    "  url TEXT UNIQUE,\n"
    "  localmd5 TEXT NULL,\n"
    "  updated INTEGER NOT NULL DEFAULT 0,\n"
    "  records INTEGER NOT NULL DEFAULT 0\n"
    ")";
constexpr std::string_view kCreateWhitelisted =
    "CREATE TABLE IF NOT EXISTS whitelisted (\n"
    "  ID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  ipaddr TEXT UNIQUE\n"
    ")";
constexpr std::string_view kCreateWhitedoms =
    "CREATE TABLE IF NOT EXISTS whitedoms (\n"
    "  ID INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  domain TEXT UNIQUE\n"
    ")";

constexpr std::string_view kInsertWhiteIP = "INSERT OR IGNORE INTO whitelisted (ipaddr) VALUES (?)";
constexpr std::string_view kDeleteWhiteIP = "DELETE FROM whitelisted WHERE ipaddr=?";

// Public mail, search, government and cloud DNS providers.
constexpr std::array<std::string_view, 10> kDefaultWhiteDomains = {
    "google.com", "googlebot.com", "search.msn.com", "outlook.com",    "yahoo.com",
    "icloud.com", "gouv.fr",       "gov.uk",         "cloudflare.com", "quad9.net"};

// Flat lists: one address or CIDR network per line, "#" comments.
constexpr std::array<std::string_view, 9> kDefaultSources = {
    "https://iplists.firehol.org/files/firehol_level1.netset",
    "https://lists.blocklist.de/lists/all.txt",
    "https://cinsscore.com/list/ci-badguys.txt",
    "https://rules.emergingthreats.net/blockrules/compromised-ips.txt",
    "https://feodotracker.abuse.ch/downloads/ipblocklist.txt",
    "https://iplists.firehol.org/files/spamhaus_edrop.netset",
    "https://blocklist.greensnow.co/greensnow.txt",
    "rbl://zen.spamhaus.org/127.0.0.2",
    "rbl://bl.spamcop.net/127.0.0.2"};

// Runs one statement on a fresh connection.
Status ExecOnce(std::string_view sql, std::initializer_list<SqlValue> params) {
  auto db = ConnectDB();
  if (!db) return db.error();
  return db->Exec(sql, params);
}

Result<std::string> ReadWhole(const std::string& path) {
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  char buffer[65536];
  while (fd >= 0) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    ::close(fd);
    fd = -1;
  }
  if (error == 0) return content;
  std::string text = fmt::format("error reading {} {}: ", path, std::strerror(error));
  log::Error().Msg(text);
  return Error{text};
}

// Lines of a bulk file: line feeds end lines, a carriage return before one is dropped.
Result<std::vector<std::string>> SplitLines(const std::string& path, std::string_view content) {
  std::vector<std::string> lines;
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      return Error{fmt::format("error scanning {} line {} longer than 64 KiB: ", path, lines.size() + 1)};
    }
    lines.emplace_back(line);
  }
  return lines;
}

// A value the IP whitelist takes, as stored: IPv4 as written; with IPv6 on, IPv6 in
// canonical form (the form the check looks up).
std::optional<std::string> WhitelistEntry(std::string_view value, bool withIPv6) {
  if (isValidIPOrCIDR(value)) return std::string(value);
  if (withIPv6) return CanonicalIPv6(value);
  return std::nullopt;
}

// The valid addresses and networks of a file, trimmed.
Result<std::vector<std::string>> ReadAddressFile(const std::string& path, bool withIPv6) {
  auto content = ReadWhole(path);
  if (!content) return content.error();
  auto lines = SplitLines(path, *content);
  if (!lines) return lines.error();
  std::vector<std::string> values;
  for (const auto& line : *lines) {
    if (auto value = WhitelistEntry(TrimSpace(line), withIPv6)) values.push_back(*std::move(value));
  }
  return values;
}

// Applies one statement to every value of a file inside one transaction.
Status ApplyFile(const std::string& path, bool withIPv6, std::string_view sql, std::string_view failText) {
  auto values = ReadAddressFile(path, withIPv6);
  if (!values) return values.error();
  auto db = ConnectDB();
  if (!db) return db.error();
  SqliteTransaction tx(*db);
  if (Status s = tx.Begin(); !s) return s;
  auto stmt = SqliteStatement::Prepare(*db, sql);
  if (!stmt) return Error{fmt::format("Error preparing statement: {}", stmt.error().text)};
  for (const auto& value : *values) {
    Status bound = stmt->Bind({std::string_view(value)});
    auto stepped = bound ? stmt->Step() : Result<bool>(bound.error());
    if (!stepped) return Error{fmt::format("{} {} {}", failText, value, stepped.error().text)};
  }
  if (Status s = tx.Commit(); !s) {
    return Error{fmt::format("Error committing transaction: {}", s.error().text)};
  }
  return {};
}

// The single-value form, or the file form when a file of that name exists.
Status ApplyWhiteIP(const std::string& value, bool withIPv6, std::string_view sql, const char* invalidText,
                    Status (*fileForm)(const std::string&, bool)) {
  if (file_exists(value)) return fileForm(value, withIPv6);
  auto entry = WhitelistEntry(value, withIPv6);
  if (!entry) return Error{invalidText};
  return ExecOnce(sql, {std::string_view(*entry)});
}

std::string SourceRow(const SqliteStatement& row, const std::string& url) {
  return fmt::format("{}||{}||{}||{}||{}||{}||{}", row.Int(0), row.Text(1).value_or(""), row.Int(2), url,
                     row.Text(4).value_or(""), row.Int(5), row.Int(6));
}

bool ValidPort(std::string_view port) {
  return port.find_first_not_of("0123456789") == std::string_view::npos;
}

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

namespace {

// The ipv6 column of datasources, added to a database made before it.
Status AddIPv6Column(const SqliteDb& db) {
  auto stmt =
      SqliteStatement::Prepare(db, "SELECT name FROM pragma_table_info('datasources') WHERE name='ipv6'");
  if (!stmt) return stmt.error();
  auto found = stmt->Step();
  if (!found) return found.error();
  if (*found) return {};
  return db.Exec("ALTER TABLE datasources ADD COLUMN ipv6 INTEGER NOT NULL DEFAULT 0");
}

// IDs of the sources asked about IPv6; none when the database predates the column.
std::set<int64_t> IPv6SourceIds() {
  std::set<int64_t> ids;
  auto db = ConnectDB();
  if (!db) return ids;
  auto stmt = SqliteStatement::Prepare(*db, "SELECT ID FROM datasources WHERE ipv6=1");
  if (!stmt) return ids;
  for (auto more = stmt->Step(); more && *more; more = stmt->Step()) ids.insert(stmt->Int(0));
  return ids;
}

}  // namespace

// ---- database and sources ----

Result<SqliteDb> ConnectDB() {
  std::string file = paths::LocalDb();
  if (Status s = CreateDir(std::filesystem::path(file).parent_path().string()); !s) return s.error();
  return SqliteDb::Open(file);
}

Result<SqliteDb> ConnectDBBrimtaInterface() { return SqliteDb::OpenReadOnly(paths::InterfacesDb()); }

Status CreateDB() {
  auto db = ConnectDB();
  if (!db) return db.error();
  const std::pair<std::string_view, std::string_view> tables[] = {{"datasources", kCreateDatasources},
                                                                  {"whitelisted", kCreateWhitelisted},
                                                                  {"whitedoms", kCreateWhitedoms}};
  for (const auto& [name, sql] : tables) {
    if (Status s = db->Exec(sql); !s) return Error{fmt::format("Create table {} {}", name, s.error().text)};
  }
  return AddIPv6Column(*db);
}

Status AddSource(const std::string& url) {
  std::string name = urlToDomain(url);
  return ExecOnce("INSERT OR IGNORE INTO datasources (url,ressourcename) VALUES (?,?)",
                  {std::string_view(url), std::string_view(name)});
}

Status DeleteSource(int64_t id) { return ExecOnce("DELETE FROM datasources WHERE id=?", {id}); }

Status SetSourceEnabled(int64_t id, int64_t enabled) {
  return ExecOnce("UPDATE datasources set enabled=? WHERE id=?", {enabled, id});
}

Status SetSourceIPv6(int64_t id, int64_t on) {
  if (Status created = CreateDB(); !created) return created;
  auto db = ConnectDB();
  if (!db) return db.error();
  auto stmt = SqliteStatement::Prepare(*db, "SELECT url FROM datasources WHERE ID=?");
  if (!stmt) return stmt.error();
  if (Status bound = stmt->Bind({id}); !bound) return bound;
  auto found = stmt->Step();
  if (!found) return found.error();
  if (!*found) return Error{fmt::format("No source with id {}", id), ErrorKind::NotFound};
  if (!stmt->Text(0).value_or("").starts_with("rbl://")) {
    return Error{
        fmt::format("Source {} is not a DNS blocklist (rbl://): only those are asked about IPv6", id)};
  }
  return db->Exec("UPDATE datasources SET ipv6=? WHERE ID=?", {on, id});
}

SourceListing ListSourceRows() {
  SourceListing listing;
  auto db = ConnectDB();
  if (!db) return {{}, db.error()};
  auto stmt = SqliteStatement::Prepare(
      *db, "SELECT ID,ressourcename,enabled,url,localmd5,records,updated FROM datasources ORDER BY ID DESC");
  if (!stmt) return {{}, stmt.error()};
  while (true) {
    auto more = stmt->Step();
    if (!more) {
      listing.status = more.error();
      return listing;
    }
    if (!*more) return listing;
    auto url = stmt->RequiredText(3);
    if (!url) {
      listing.status = url.error();
      return listing;
    }
    listing.rows.push_back(SourceRow(*stmt, *url));
  }
}

Result<std::vector<std::string>> ListSources() {
  SourceListing listing = ListSourceRows();
  if (!listing.status) return listing.status.error();
  return std::move(listing.rows);
}

Status dbset_SourceUpdate(int64_t id, const std::string& md5) {
  return ExecOnce("UPDATE datasources SET updated=?, localmd5=? WHERE ID=?",
                  {static_cast<int64_t>(std::time(nullptr)), std::string_view(md5), id});
}

Status dbset_SourceUpdateRecords(int64_t id, int64_t count) {
  return ExecOnce("UPDATE datasources SET records=? WHERE ID=?", {count, id});
}

std::vector<std::string> SplitSourceRow(std::string_view row) {
  std::vector<std::string> fields;
  while (true) {
    size_t at = row.find("||");
    fields.emplace_back(row.substr(0, at));
    if (at == std::string_view::npos) return fields;
    row.remove_prefix(at + 2);
  }
}

std::string urlToDomain(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || !ValidScheme(url.substr(0, sep))) return {};
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    port = rest.empty() ? rest : rest.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!ValidPort(port)) return {};
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return {};
    }
  }
  return std::string(host);
}

engine::RBLZoneTable LoadRBLServices(const engine::Engine& engine) {
  // One unreadable row must not cost the zones listed before it.
  SourceListing listing = ListSourceRows();
  if (!listing.status) {
    const std::string& error = listing.status.error().text;
    fmt::print("Panic: Unable to list ressources {}\n", error);
    log::Error().Msgf("Panic: Unable to list ressources {}", error);
    // Nor may an unreadable database cost the zones in force: they stay, with their own
    // IPv6 marks, beside those read before the failure.
    engine::RBLZoneTable zones = engine::RBLZonesFromRows(listing.rows);
    const std::shared_ptr<const engine::RBLZoneTable> current = engine.zones.load();
    for (const auto& [zone, how] : *current) zones.insert_or_assign(zone, how);
    if (!current->empty()) {
      log::Warn().Msgf("Local database unreadable ({}): the {} blocklist zone(s) in force are kept", error,
                       current->size());
    }
    return zones;
  }
  const std::set<int64_t> ipv6 = IPv6SourceIds();
  for (std::string& row : listing.rows) {
    if (ipv6.contains(settings::StrToInt64(row.substr(0, row.find("||"))))) row += "||1";
  }
  return engine::RBLZonesFromRows(listing.rows);
}

// ---- white domains ----

Status AddWhiteDomain(const std::string& domain) {
  (void)CreateDB();  // a failure shows again in the insert
  return ExecOnce("INSERT OR IGNORE INTO whitedoms (domain) VALUES (?)", {std::string_view(domain)});
}

Status DelWhiteDomain(int64_t id) { return ExecOnce("DELETE FROM whitedoms WHERE id=?", {id}); }

Status LoadWhiteDomains(engine::Engine& engine) {
  engine::WhiteDomainTable table;
  // Only a whole read replaces the table: a locked or damaged database leaves the domains
  // in force, or every reverse-name whitelisting would end until the next good load.
  auto fail = [&engine](const Error& error) -> Status {
    if (const size_t kept = engine.whiteDomains.load()->size(); kept > 0) {
      log::Warn().Msgf("Local database unreadable ({}): the {} whitelisted domain(s) in force are kept",
                       error.text, kept);
    }
    return error;
  };
  auto db = ConnectDB();
  if (!db) return fail(db.error());
  auto stmt = SqliteStatement::Prepare(*db, "SELECT ID,domain FROM whitedoms ORDER BY LENGTH(domain) DESC");
  if (!stmt) return fail(stmt.error());
  while (true) {
    auto more = stmt->Step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto domain = stmt->RequiredText(1);
    if (!domain) return fail(domain.error());
    table[stmt->Int(0)] = *std::move(domain);
  }
  engine.whiteDomains.store(std::make_shared<const engine::WhiteDomainTable>(std::move(table)));
  return {};
}

Status ListWhiteDomains(engine::Engine& engine, std::ostream& out) {
  Status loaded = LoadWhiteDomains(engine);
  out << "\n\nID\tWhitelisted domains\n";
  if (!loaded) {
    out << "\n" << loaded.error().text << "\n";
    return loaded;
  }
  auto table = engine.whiteDomains.load();
  for (const auto& [id, domain] : *table) out << id << "\t" << domain << "\n";
  out << "\n\n";
  return {};
}

// ---- white addresses ----

Status AddWhiteIPImport(const std::string& path, bool withIPv6) {
  return ApplyFile(path, withIPv6, kInsertWhiteIP, "Error inserting row:");
}

Status RMWhiteIPImport(const std::string& path, bool withIPv6) {
  return ApplyFile(path, withIPv6, kDeleteWhiteIP, "Error deleting row:");
}

Status AddWhiteIP(const std::string& value, bool withIPv6) {
  return ApplyWhiteIP(value, withIPv6, kInsertWhiteIP, "Not a valid IP address record of file to import",
                      AddWhiteIPImport);
}

Status RMWhiteIP(const std::string& value, bool withIPv6) {
  return ApplyWhiteIP(value, withIPv6, kDeleteWhiteIP, "Not a valid IP address record of file",
                      RMWhiteIPImport);
}

Status WhiteListDumpCmdLine(std::ostream& out) {
  out << "\n\nID\tWhitelisted IP addresses\n";
  for (auto address : kBuiltInWhitelist) out << 0 << "\t" << address << " (Hard coded)\n";
  auto db = ConnectDB();
  if (!db) return db.error();
  auto stmt = SqliteStatement::Prepare(*db, "SELECT ID,ipaddr FROM whitelisted ORDER BY ID DESC");
  if (!stmt) return stmt.error();
  while (true) {
    auto more = stmt->Step();
    if (!more) return more.error();
    if (!*more) return {};
    auto value = stmt->RequiredText(1);
    if (!value) return value.error();
    out << stmt->Int(0) << "\t" << *value << "\n";
  }
}

// ---- defaults ----

bool AddDefaultDatabases(std::ostream& out, std::ostream& err) {
  for (auto domain : kDefaultWhiteDomains) {
    Status s = AddWhiteDomain(std::string(domain));
    err << "Adding White domain " << domain << "\n";
    if (!s) {
      out << "Panic: Unable to add whitelisted domain " << domain << " " << s.error().text << "\n";
      return false;
    }
  }
  for (auto url : kDefaultSources) {
    err << "Adding Source list " << url << "\n";
    if (Status s = AddSource(std::string(url)); !s) {
      out << "Panic: Unable to add source " << url << " " << s.error().text << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace dz::sources
