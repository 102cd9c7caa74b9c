#include "sources/cybercrime_feed.h"

#include "base/test_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/fileutil.h"
#include "base/ipaddr.h"
#include "base/php_unserialize.h"
#include "engine/engine.h"
#include "engine/whitelist_table.h"
#include "platform/ipset_client.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/shell.h"
#include "platform/tempdir.h"
#include "sources/downloader.h"
#include "sources/loader.h"

namespace dz::sources {
namespace {

// The bases carry no trailing slash, because FetchIndex and FetchPackage add one before the file
// name. CyberCrimeFeedBaseUrl chooses between them.
constexpr std::string_view kHttpsBase = "https://feeds.brimta.com/cybercrime";
constexpr std::string_view kHttpBase = "http://feeds.brimta.com/cybercrime";
constexpr std::string_view kIndexName = "ipsetauto.index";
constexpr std::string_view kPackageName = "ipsetauto.gz";
constexpr std::string_view kDumpName = "ipsetauto.pgsql";
// The dump as SQL text, written by the restore tool and read back while loading.
constexpr std::string_view kScriptName = "ipsetauto.sql";
// Rows per insert statement while loading the dump.
constexpr size_t kInsertRows = 10000;
// Fewer rows than this means a truncated or wrong package, not a real feed.
constexpr int64_t kMinFeedRows = 5000;
// RestoreFileWriter drains its buffer before a line would take it past this many bytes, so a feed
// of many short lines needs few write calls.
constexpr size_t kWriteBuffer = 4096;

// Takes the number as an argument, so a caller must read errno before another library call can
// change it.
std::string ErrnoText(int err) { return std::system_category().message(err); }

// --- index ---------------------------------------------------------------------------

int Base64Digit(char c) {
  // The alphabet runs A-Z as 0 to 25, a-z as 26 to 51 and 0-9 as 52 to 61, so 'b' gives 1 + 26 =
  // 27. The padding sign '=' gives -1 like any foreign character; DecodeBase64 handles the valid
  // padding before it asks here.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; line breaks and blanks between the groups are ignored.
Result<std::string> DecodeBase64(std::string_view text) {
  // Blanks are dropped first, so the length check and the position within a group count
  // significant characters. The position in a later error message refers to this reduced text as
  // well.
  std::string digits;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') digits += c;
  }
  if (digits.size() % 4 != 0) return Error{"illegal base64 data: length is not a multiple of 4"};
  // At most two signs at the end count as padding. An '=' further to the left reaches Base64Digit
  // and fails the decoding.
  size_t padding = 0;
  while (padding < 2 && padding < digits.size() && digits[digits.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(digits.size() / 4 * 3);
  // Collects four digits of 6 bits into 24 bits and writes them as three bytes. Padding counts as
  // zero bits, and the bytes it produced are cut off after the loop: "QUI=" has the digits 16, 20,
  // 8 and 0, gives 'A', 'B' and a zero byte, and the resize by one leaves "AB".
  uint32_t group = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    const bool pad = i >= digits.size() - padding;
    const int digit = pad ? 0 : Base64Digit(digits[i]);
    if (digit < 0) return Error{fmt::format("illegal base64 data at input byte {}", i)};
    group = (group << 6) | static_cast<uint32_t>(digit);
    if (i % 4 != 3) continue;
    out += static_cast<char>((group >> 16) & 0xFF);
    out += static_cast<char>((group >> 8) & 0xFF);
    out += static_cast<char>(group & 0xFF);
    // Without the reset, bits of this group would be shifted into the next one.
    group = 0;
  }
  out.resize(out.size() - padding);
  return out;
}

// What the index announces about the current package.
struct FeedIndex {
  std::string md5;
  int64_t time = 0;
  int64_t items = 0;
};

// A key that is absent, or a number that cannot be read, is no error here: the field keeps an
// empty text or 0.
FeedIndex ReadIndex(const PhpValue& index) {
  FeedIndex feed;
  if (const PhpValue* md5 = index.Find("md5")) feed.md5 = md5->AsText();
  if (const PhpValue* time = index.Find("time")) feed.time = time->AsInt().value_or(0);
  if (const PhpValue* items = index.Find("items")) feed.items = items->AsInt().value_or(0);
  return feed;
}

// The index decoded, or nullopt after logging why it could not be.
std::optional<FeedIndex> FetchIndex(const Downloader& downloads, const std::string& base) {
  const std::string url = fmt::format("{}/{}", base, kIndexName);
  auto content = downloads.GetContent(url);
  if (!content) {
    log::Error().Err(content.error().text).Msg(url);
    return std::nullopt;
  }
  auto serialized = DecodeBase64(*content);
  if (!serialized) {
    log::Error().Err(serialized.error().text).Msg("Decoding base64 data");
    return std::nullopt;
  }
  auto index = PhpUnserialize(*serialized);
  if (!index) {
    log::Error().Err(index.error().text).Msg("Decoding Unserialize data");
    return std::nullopt;
  }
  return ReadIndex(*index);
}

// --- package -------------------------------------------------------------------------

void RemoveFile(const std::string& path) {
  // A file that does not exist counts as removed. Callers can therefore clean up without knowing
  // whether the step that creates the file got that far.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    log::Error().Err(ErrnoText(errno)).Msgf("Cannot remove {}", path);
  }
}

// Downloads and checks the package into the temporary file package, and leaves it
// uncompressed at dumpPath; false after logging the failure. The temporary package never
// outlives the call.
bool FetchPackage(const Downloader& downloads, const std::string& base, const FeedIndex& index,
                  const std::string& package, const std::string& dumpPath) {
  if (Status got = downloads.GetFile(fmt::format("{}/{}", base, kPackageName), package); !got) {
    log::Error().Err(got.error().text).Msg("CyberCrimeIPSetRecords: Download the CyberCrime update package");
    RemoveFile(package);
    return false;
  }
  auto md5 = FileMD5(package);
  if (!md5) {
    RemoveFile(package);
    log::Error().Err(md5.error().text).Msg("CyberCrimeIPSetRecords: Decoding MD5 of temporary file");
    return false;
  }
  if (*md5 != index.md5) {
    log::Info().Msg("CyberCrimeIPSetRecords: Corrupted package, aborting");
    RemoveFile(package);
    return false;
  }
  (void)CreateDir(paths::FeedDir());  // a failure shows when the dump is written
  if (log::DebugOn()) log::Debug().Msg("Uncompressing " + package);
  Status uncompressed = UncompressGZ(package, dumpPath);
  RemoveFile(package);
  if (!uncompressed) {
    log::Error().Err(uncompressed.error().text).Msg("CyberCrimeIPSetRecords: Uncompressing temporary file");
    return false;
  }
  return true;
}

// The restore tool only turns the dump into its SQL script, without a connection: the
// rows then reach the table in a transaction of ours, so a failure keeps the old feed.
// The arguments are fixed paths and names: nothing from the feed server reaches them,
// and no shell parses them.
std::vector<std::string> ScriptArgs(const std::string& dumpPath, const std::string& scriptPath) {
  // With --data-only the script carries rows and no table definition, so ipset_auto must already
  // exist in the database. The file after -f is the one LoadScript reads.
  return {paths::PgRestoreCommand(),
          "--data-only",
          "--format=custom",
          "--table=ipset_auto",
          "-f",
          scriptPath,
          dumpPath};
}

// An identifier of the COPY statement's column list, unquoted; the rest of the list
// follows in text.
Result<std::string> TakeColumn(std::string_view& text) {
  // A doubled quote inside a quoted name stands for one quote. For the text "a""b", c) the loop
  // collects a, one quote and b, stops at the closing quote at index 5, and leaves the text from
  // the comma on for CopyColumns.
  std::string name;
  if (text.starts_with('"')) {
    size_t at = 1;
    for (;; ++at) {
      if (at >= text.size()) return Error{"unterminated quoted column name"};
      if (text[at] != '"') {
        name += text[at];
      } else if (at + 1 < text.size() && text[at + 1] == '"') {
        name += '"';
        ++at;
      } else {
        break;
      }
    }
    text.remove_prefix(at + 1);
  } else {
    // An unquoted name ends before the comma or the closing parenthesis, which stays in text
    // because CopyColumns uses it to tell whether another column follows.
    const size_t end = text.find_first_of(",)");
    name = std::string(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  if (name.empty()) return Error{"empty column name"};
  return name;
}

// The columns of "COPY [schema.]ipset_auto (a, b, c) FROM stdin;".
Result<std::vector<std::string>> CopyColumns(std::string_view line) {
  constexpr std::string_view kHead = "COPY ";
  constexpr std::string_view kTail = ") FROM stdin;";
  const size_t open = line.find(" (");
  if (!line.starts_with(kHead) || !line.ends_with(kTail) || open == std::string_view::npos) {
    return Error{"unexpected COPY statement"};
  }
  std::string_view table = line.substr(kHead.size(), open - kHead.size());
  if (table != "ipset_auto" && !table.ends_with(".ipset_auto")) return Error{"COPY into another table"};
  // The + 1 keeps the closing parenthesis in the list as its end mark. "COPY ipset_auto (a, b)
  // FROM stdin;" has 34 characters, open is 15 and the tail has 13, so the length is 34 - 15 - 2 -
  // 13 + 1 = 5 and the list is "a, b)".
  std::string_view list = line.substr(open + 2, line.size() - open - 2 - kTail.size() + 1);
  std::vector<std::string> columns;
  // Each round takes one name and then needs either the lone parenthesis, which ends the list, or
  // a comma with one blank. An empty list fails in TakeColumn, so a successful result holds at
  // least one column.
  for (;;) {
    auto column = TakeColumn(list);
    if (!column) return column.error();
    columns.push_back(*std::move(column));
    if (list == ")") return columns;
    if (!list.starts_with(", ")) return Error{"malformed COPY column list"};
    list.remove_prefix(2);
  }
}

// Value of a hexadecimal digit; 16 for any other character.
int DigitValue(char c) {
  // The value 16 is not below any base in use, so one comparison with the base serves both the
  // octal and the hexadecimal test.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 16;
}

// Up to `most` digits of the base from text[at], as one byte; at moves past them.
char TakeNumber(std::string_view text, size_t& at, int base, size_t most) {
  // Octal 101 gives 1 * 64 + 0 * 8 + 1 = 65, the letter 'A'; hexadecimal 41 gives 4 * 16 + 1 = 65
  // as well. Three octal digits can exceed a byte, and the cast then keeps the low eight bits.
  int value = 0;
  for (size_t n = 0; n < most && at < text.size() && DigitValue(text[at]) < base; ++n, ++at) {
    value = value * base + DigitValue(text[at]);
  }
  return static_cast<char>(value);
}

// A field of COPY's text format with its backslash escapes undone; nullopt for \N.
Result<std::optional<std::string>> CopyField(std::string_view field) {
  // The null mark is compared with the raw field, before any unescaping. A value that really
  // consists of a backslash and N arrives with its backslash doubled and so does not match.
  if (field == "\\N") return std::optional<std::string>();
  // The two strings run in parallel: the position of a letter in the first is the position of its
  // control character in the second. Both must change together.
  constexpr std::string_view kLetters = "bfnrtv";
  constexpr std::string_view kControls = "\b\f\n\r\t\v";
  std::string out;
  size_t at = 0;
  while (at < field.size()) {
    const char c = field[at++];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at == field.size()) return Error{"backslash at the end of a field"};
    const char escaped = field[at];
    // The digit is looked at but not consumed, because TakeNumber has to read it as the first of
    // up to three.
    if (DigitValue(escaped) < 8) {
      out += TakeNumber(field, at, 8, 3);
      continue;
    }
    ++at;
    // An x with no hexadecimal digit after it is no number and falls through to the lookup below,
    // which yields a plain 'x'.
    if (escaped == 'x' && at < field.size() && DigitValue(field[at]) < 16) {
      out += TakeNumber(field, at, 16, 2);
      continue;
    }
    // A character without a special meaning stands for itself, which is how a doubled backslash
    // becomes a single one.
    const size_t letter = kLetters.find(escaped);
    out += letter == std::string_view::npos ? escaped : kControls[letter];
  }
  return std::optional<std::string>(std::move(out));
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
}

// One data line as a JSON object keyed by column name, appended to the batch text.
Status AppendRow(std::string& batch, std::string_view line, const std::vector<std::string>& columns) {
  // An empty batch means this is the first row, which also opens the array. The closing bracket is
  // left to the flush in InsertCopyData, since more rows may follow.
  batch += batch.empty() ? "[{" : ",{";
  for (size_t column = 0; column < columns.size(); ++column) {
    const size_t tab = line.find('\t');
    // A missing tab is right for the last column and wrong for the others. With three columns the
    // line must hold exactly two tabs: fewer fail at an earlier column, more fail at the third.
    // Tabs inside a value do not interfere, because COPY's text format writes them as an escape.
    if ((tab == std::string_view::npos) != (column + 1 == columns.size())) {
      return Error{fmt::format("data line with a field count other than {}", columns.size())};
    }
    auto value = CopyField(line.substr(0, tab));
    if (!value) return value.error();
    if (column > 0) batch += ',';
    AppendJsonString(batch, columns[column]);
    batch += ':';
    // A null field becomes JSON null and ends up as SQL NULL, while an empty field becomes an
    // empty string.
    if (*value) {
      AppendJsonString(batch, **value);
    } else {
      batch += "null";
    }
    line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
  }
  batch += '}';
  return {};
}

// Column names become part of the SQL text, as identifiers cannot be bound parameters. Each is put
// in quotes with inner quotes doubled, so a"b is written as "a""b" and remains one identifier.
std::string QuotedColumns(const std::vector<std::string>& columns) {
  std::string list;
  for (const auto& column : columns) {
    if (!list.empty()) list += ',';
    list += '"';
    for (char c : column) list += c == '"' ? std::string("\"\"") : std::string(1, c);
    list += '"';
  }
  return list;
}

// Inserts the COPY data that follows in the script, a batch of rows per statement. The
// values travel as one bound JSON parameter, converted to each column's type by the server.
Status InsertCopyData(const pg::PgConnection& conn, std::istream& script,
                      const std::vector<std::string>& columns) {
  const std::string list = QuotedColumns(columns);
  // The same list names the target columns and the selected ones, so their order agrees whatever
  // the order in the dump. The NULL::ipset_auto argument gives the server the row type, and it
  // matches the JSON keys to columns by name.
  const std::string sql = fmt::format(
      "INSERT INTO ipset_auto ({0}) SELECT {0} FROM json_populate_recordset(NULL::ipset_auto, $1::json)",
      list);
  std::string batch;
  size_t rows = 0;
  auto flush = [&]() -> Status {
    // With no rows the batch has no opening bracket, so there is no valid array to send. This
    // happens for an empty table and when the row count is an exact multiple of kInsertRows.
    if (rows == 0) return {};
    batch += ']';
    Status inserted = conn.Exec(sql, {batch});
    // Clearing the text is also what makes AppendRow open a new array for the next row.
    batch.clear();
    rows = 0;
    return inserted;
  };
  // One line is one row, because COPY's text format escapes line breaks within values. A dump of
  // 25000 rows makes two statements of 10000 rows here and a last one of 5000 at the end marker.
  for (std::string line; std::getline(script, line);) {
    if (line == "\\.") return flush();
    if (Status s = AppendRow(batch, line, columns); !s) return s;
    if (++rows == kInsertRows) {
      if (Status s = flush(); !s) return s;
    }
  }
  // A script that breaks off is an error even if its rows so far were inserted: LoadScript then
  // returns without the commit.
  return Error{"the table data ends without its end marker"};
}

// Replaces the rows of ipset_auto with the script's table data in one transaction; the
// connection closes without a commit on any failure, which rolls everything back.
bool LoadScript(const std::string& scriptPath, const std::string& packageName) {
  std::ifstream script(scriptPath);
  std::optional<std::vector<std::string>> columns;
  for (std::string line; !columns && std::getline(script, line);) {
    if (!line.starts_with("COPY ")) continue;
    auto parsed = CopyColumns(line);
    if (!parsed) {
      log::Error().Err(parsed.error().text).Msg("CyberCrimeIPSetRecords: Restore table error");
      return false;
    }
    columns = *std::move(parsed);
  }
  if (!columns) {
    log::Error()
        .Err("no data of ipset_auto in the package")
        .Msg("CyberCrimeIPSetRecords: Restore table error");
    return false;
  }
  auto conn = pg::PostGreSQLConnect();
  Status truncated = conn ? conn->Exec("BEGIN") : Status(conn.error());
  if (truncated) truncated = conn->Exec("TRUNCATE TABLE ipset_auto");
  if (!truncated) {
    log::Error().Err(truncated.error().text).Msg("CyberCrimeIPSetRecords: Truncate table error");
    return false;
  }
  if (log::DebugOn()) log::Debug().Msg("Injecting data into PostgreSQL " + packageName);
  Status loaded = InsertCopyData(*conn, script, *columns);
  if (loaded) loaded = conn->Exec("COMMIT");
  if (!loaded) {
    log::Error().Err(loaded.error().text).Msg("CyberCrimeIPSetRecords: Restore table error");
    return false;
  }
  return true;
}

// Restores the dump into ipset_auto; false after logging the failure, with the table as
// it was before.
bool RestoreDump(const std::string& dumpPath, const std::string& packageName) {
  const std::string scriptPath = fmt::format("{}/{}", paths::FeedDir(), kScriptName);
  ProgramResult converted = RunProgram(ScriptArgs(dumpPath, scriptPath));
  // The script is loaded only when the tool succeeded. It is deleted in either case, since a
  // failed tool may have written part of it.
  const bool restored = converted.status && LoadScript(scriptPath, packageName);
  if (!converted.status) log::Error().Err(converted.status.error().text).Msg(converted.output);
  RemoveFile(scriptPath);
  return restored;
}

void RecordImport(const settings::Store& store, const FeedIndex& index) {
  log::Info().Msg("Success update Cyber CrimeIP Feeds new database");
  (void)store.SET_INFO_INT("FireholIPSetsTime", index.time);
  (void)store.SET_INFO_INT("FireholIPSetsEntries", index.items);
  (void)store.SET_INFO_STR("FireholIPSetsMD5", index.md5);
  (void)CyberCrimeIPCategories();
}

// --- rows ----------------------------------------------------------------------------

struct CategoryGroup {
  // The count stays text, as it goes from the query result straight into a statement parameter.
  std::string count;
  std::string category;
  std::string ztype;
};

// The column numbers follow the select list in CyberCrimeIPCategories and have to change with it.
Result<CategoryGroup> ReadGroup(const pg::PgResult& rows, int row) {
  auto count = rows.RequiredText(row, 0, "tcount");
  if (!count) return count.error();
  auto category = rows.RequiredText(row, 1, "category");
  if (!category) return category.error();
  auto ztype = rows.RequiredText(row, 2, "ztype");
  if (!ztype) return ztype.error();
  return CategoryGroup{*count, *category, *ztype};
}

// An update leaves the enabled column alone, so a category that was switched off stays off when
// the feed is refreshed. A new category starts enabled.
bool StoreGroup(const pg::PgConnection& conn, const CategoryGroup& group) {
  if (auto id = CyberCrimeIPCategoryID(conn, group.category)) {
    Status updated = conn.Exec("UPDATE ipset_categories SET ztype=$1, items=$2 WHERE id=$3",
                               {group.ztype, group.count, std::to_string(*id)});
    if (updated) return true;
    log::Info().Msgf("CyberCrimeIPCategories UPDATE ipset_categoriess: {}", updated.error().text);
    return false;
  }
  Status inserted =
      conn.Exec("INSERT INTO ipset_categories (category, ztype, enabled, items) VALUES ($1, $2, 1, $3)",
                {group.category, group.ztype, group.count});
  if (inserted) return true;
  log::Info().Msgf("CyberCrimeIPCategories Error INSERT INTO ipset_categories: {}", inserted.error().text);
  return false;
}

// --- kernel set ----------------------------------------------------------------------

// What ipset accepts in a hash:net set of family inet: an IPv4 address or a network with
// a prefix of 1 to 32. Anything else (IPv6, host names, text with blanks) would make the
// restore stop at that line and leave the set empty.
bool IsSetEntry(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return isValidIP(text);
  return isValidCIDR(text) && settings::StrToInt64(text.substr(slash + 1)) > 0;
}

// The option is "nomatch" for an exception, which ipset treats as not being in the set even inside
// a wider listed network, or "-exist" for feed entries, where a repeated address must not stop the
// restore.
std::string SetLine(std::string_view entry, std::string_view option) {
  return fmt::format("add {} {} {}", kCyberCrimeSet, entry, option);
}

// The create line has to come first, because the add lines that follow refer to the set by name.
// The loopback exceptions are written whatever the whitelist holds.
Status WriteHeader(RestoreFileWriter& writer) {
  for (std::string line :
       {fmt::format("create {} hash:net family inet hashsize 1024 maxelem 5000000", kCyberCrimeSet),
        SetLine("127.0.0.1", "nomatch"), SetLine("127.0.0.0/8", "nomatch")}) {
    if (Status s = writer.Line(line); !s) return s;
  }
  return {};
}

Status WriteWhitelist(const engine::Engine& engine, RestoreFileWriter& writer) {
  for (const auto& [entry, value] : engine.whitelist.Snapshot()) {
    if (entry == "0.0.0.0" || !IsSetEntry(entry)) continue;
    if (Status s = writer.Line(SetLine(entry, "nomatch")); !s) return s;
  }
  return {};
}

// Writes the whole restore file; false after logging why (the partial file is removed).
bool WriteRestoreFile(engine::Engine& engine, const std::string& path) {
  auto writer = RestoreFileWriter::Create(path);
  if (!writer) {
    log::Error().Err(writer.error().text).Msgf("IO Error creating the file: {}", path);
    return false;
  }
  // A file that is not complete must not be taken as the set's content by the next run.
  auto abandon = [&] {
    (void)writer->Close();
    RemoveFile(path);
    return false;
  };
  if (Status s = WriteHeader(*writer); !s) {
    log::Error().Err(s.error().text).Msgf("IO Error writing the file: {}", path);
    return abandon();
  }
  if (Status s = WriteWhitelist(engine, *writer); !s) {
    log::Error().Err(s.error().text).Msgf("CyberCrime IP Feeds: IO Error writing the file: {}", path);
    return abandon();
  }
  engine.counters.feedRecords = 0;
  if (!CyberCrimeIPSetCategories(engine, *writer)) {
    // Without the feed the new file would empty the set: keep what the kernel holds.
    log::Error().Msgf("CyberCrime IP Feeds: feed unavailable, IPSet {} kept as it is", kCyberCrimeSet);
    return abandon();
  }
  if (Status s = writer->Close(); !s) {
    log::Error().Err(s.error().text).Msgf("IO Error writing the file: {}", path);
    return abandon();
  }
  return true;
}

// Makes room for the restore: the set is destroyed, or, when something holds it (a
// firewall rule), emptied so no stale entry survives the restore.
void ClearSet(ipset::IpsetClient& ipset) {
  log::Info().Msgf("CyberCrime IP Feeds: Destroy the IPSet {}", kCyberCrimeSet);
  Status destroyed = ipset.Destroy(kCyberCrimeSet);
  if (destroyed) return;
  log::Error().Err(destroyed.error().text).Msg("CyberCrime IP Feeds: Unable to destroy the IPset !");
  log::Info().Msgf("Reseting IPset {}", kCyberCrimeSet);
  if (Status flushed = ipset.Flush(kCyberCrimeSet); !flushed) {
    log::Error().Err(flushed.error().text).Msgf("IPset {}", kCyberCrimeSet);
  }
}

void RestoreSet(const engine::Engine& engine, const std::string& path) {
  const std::vector<std::string> args = {paths::IpsetCommand(), "restore", "-!"};
  ProgramResult restored = RunProgram(args, path);
  if (!restored.status) {
    log::Error()
        .Err(restored.status.error().text + ": " + restored.output)
        .Msgf("CyberCrime IP Feeds: IPSet {} in final", ProgramLine(args, path));
    // The file no longer matches the set: the next run must restore again.
    RemoveFile(path);
    return;
  }
  (void)engine.settings.SET_INFO_INT("CyberCrimeIPfeedsRecords", engine.counters.feedRecords.load());
  log::Info().Msgf("CyberCrime IP Feeds: [{}]", restored.output);
}

}  // namespace

// --- RestoreFileWriter ---------------------------------------------------------------

RestoreFileWriter::RestoreFileWriter(UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {
  buffer_.reserve(kWriteBuffer);
}

Result<RestoreFileWriter> RestoreFileWriter::Create(const std::string& path) {
  // O_TRUNC discards the previous content at once, so CyberCrimeIPSetImport takes the old checksum
  // before it gets here. O_CLOEXEC keeps the descriptor out of the programs this process starts.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return Error{fmt::format("open {}: {}", path, ErrnoText(errno))};
  return RestoreFileWriter(std::move(fd), path);
}

Status RestoreFileWriter::Line(std::string_view text) {
  // The first failure sticks: later lines are refused with the same error, so the file cannot
  // continue after a gap.
  if (failure_) return *failure_;
  // The 1 is for the line break. With 4090 bytes waiting, a line of 20 makes 4111, more than 4096,
  // so the buffer is written out first. A line longer than the whole buffer is still taken in one
  // piece, and the string grows for it.
  if (buffer_.size() + text.size() + 1 > kWriteBuffer) {
    if (Status s = Drain(); !s) return s;
  }
  buffer_.append(text);
  buffer_ += '\n';
  return {};
}

Status RestoreFileWriter::Drain() {
  size_t done = 0;
  // A write may take only part of the data, so the loop goes on from where it stopped. A call
  // interrupted by a signal is repeated and is not an error.
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_.get(), buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure_ = Error{fmt::format("write {}: {}", path_, ErrnoText(errno))};
      return *failure_;
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return {};
}

Status RestoreFileWriter::Close() {
  // Without an open descriptor there is nothing to write, and the stored outcome is returned.
  if (!fd_) return failure_ ? Status(*failure_) : Status();
  Status drained = failure_ ? Status(*failure_) : Drain();
  // The descriptor is closed even after a failed write. An error from closing is recorded only if
  // there was none before, so the first cause is the one reported.
  if (fd_.Close() != 0 && drained) failure_ = Error{fmt::format("close {}: {}", path_, ErrnoText(errno))};
  return failure_ ? Status(*failure_) : Status();
}

// --- feed update ---------------------------------------------------------------------

std::string CyberCrimeFeedBaseUrl(const settings::Store& store) {
  if (std::string test = TestOverride("FEED_URL"); !test.empty()) return test;
  return std::string(store.GET_INFO_INT("BrimtaRepoSSL") == 1 ? kHttpsBase : kHttpBase);
}

void CyberCrimeIPFeedUpdate(const settings::Store& store, const Downloader& downloads) {
  const std::string base = CyberCrimeFeedBaseUrl(store);
  auto index = FetchIndex(downloads, base);
  if (!index) return;
  if (!store.switches.force.load() && index->md5 == store.GET_INFO_STR("FireholIPSetsMD5")) {
    log::Info().Msg("CyberCrimeIPSetRecords: No new updates");
    return;
  }
  log::Info().Msgf("New update {} with {} records", TimeStampToDate(index->time), index->items);
  const std::string dumpPath = fmt::format("{}/{}", paths::FeedDir(), kDumpName);
  const std::string package = TempFileName(store);
  if (!FetchPackage(downloads, base, *index, package, dumpPath)) return;
  if (!RestoreDump(dumpPath, package)) return;
  (void)pg::PostGreSQLExec("DELETE FROM ipset_auto WHERE category='iblocklist_iana_private'");
  (void)pg::PostGreSQLExec("DELETE FROM ipset_auto WHERE ipaddr='127.0.0.1'");
  const int64_t rows = pg::PostGreSQLCountOfRows("ipset_auto").value_or(0);
  if (log::DebugOn()) log::Debug().Msg("Injecting data into PostgreSQL Done");
  if (rows >= kMinFeedRows) {
    RecordImport(store, *index);
    return;
  }
  log::Error().Msg(
      "CyberCrimeIPSetRecords: Unable to inject Cybercrime IP Feeds pattern count is lower 5000");
  RemoveFile(dumpPath);
}

void LaunchCyberCrimeIPFeedUpdate(const settings::Store& store, const Downloader& downloads, Tasks& tasks) {
  tasks.Launch("feed update", [&store, &downloads] { CyberCrimeIPFeedUpdate(store, downloads); });
}

bool CyberCrimeIPCategories() {
  auto conn = pg::PostGreSQLConnect();
  if (!conn) {
    log::Info().Msgf("CyberCrimeIPCategories Error: {}", conn.error().text);
    return false;
  }
  auto groups =
      conn->Query("SELECT count(*) as tcount,category,ztype FROM ipset_auto group by category,ztype");
  if (!groups) {
    log::Info().Msgf("CyberCrimeIPCategories Query error: {}", groups.error().text);
    return false;
  }
  for (int row = 0; row < groups->rows(); ++row) {
    auto group = ReadGroup(*groups, row);
    if (!group) {
      log::Info().Msgf("CyberCrimeIPCategories Error scanning row: {}", group.error().text);
      return false;
    }
    if (log::DebugOn()) {
      log::Debug().Msgf("CyberCrimeIPCategories category={} ztype={} tcount={}", group->category,
                        group->ztype, group->count);
    }
    if (!StoreGroup(*conn, *group)) return false;
  }
  return true;
}

std::optional<int64_t> CyberCrimeIPCategoryID(const pg::PgConnection& conn, const std::string& category) {
  auto rows = conn.Query("SELECT id FROM ipset_categories WHERE category=$1", {category});
  // No row, a null id, an id of 0 and a failed query all give nullopt, so a caller cannot tell
  // them apart.
  if (!rows || rows->rows() == 0 || rows->isNull(0, 0)) return std::nullopt;
  const int64_t id = settings::StrToInt64(rows->text(0, 0));
  if (id == 0) return std::nullopt;
  return id;
}

// --- kernel set ----------------------------------------------------------------------

void CyberCrimeIPSetImport(engine::Engine& engine, ipset::IpsetClient& ipset) {
  auto cfg = engine.settings.Current();
  if (cfg->EnableFireholIPSets == 0) {
    log::Info().Msg("Cybercrime IP Feeds is disabled, aborting loading data");
    return;
  }
  if (cfg->IPFeedsUseIPset == 0) {
    if (log::DebugOn()) log::Debug().Msg("IPFeedsUseIPset is Disabled, aborting filling Local IPSet");
    return;
  }
  const std::string path = paths::FeedRestoreFile();
  (void)CreateDir(std::filesystem::path(path).parent_path().string());  // a failure shows at the file
  (void)sources::WhiteListDump(engine);  // its failures are logged; the built-in entries are always there
  const uint32_t previous = calculateCRC32(path).value_or(0);
  if (!WriteRestoreFile(engine, path)) return;
  const uint32_t current = calculateCRC32(path).value_or(0);
  const bool present = ipset.Exists(kCyberCrimeSet).ok();
  if (current == previous && present) {
    log::Info().Msgf("CyberCrime IP Feeds: {:08x} = {:08x}, no changes", current, previous);
    return;
  }
  if (current == previous)
    log::Info().Msgf("CyberCrime IP Feeds: IPSet {} is missing, restoring it", kCyberCrimeSet);
  log::Info().Msgf("CyberCrime IP Feeds: Starting to inject {} records", engine.counters.feedRecords.load());
  if (present) ClearSet(ipset);
  RestoreSet(engine, path);
}

bool ForEachEnabledCategory(const pg::PgConnection& conn, std::string_view caller,
                            const CategoryVisit& visit) {
  auto categories = conn.Query("SELECT category,ztype FROM ipset_categories WHERE enabled=1");
  if (!categories) {
    log::Info().Msgf("{} Query error: {}", caller, categories.error().text);
    return false;
  }
  for (int row = 0; row < categories->rows(); ++row) {
    auto category = categories->RequiredText(row, 0, "category");
    // When the category could not be read, its error is carried over into ztype, so the single
    // test below covers both columns.
    auto ztype = category ? categories->RequiredText(row, 1, "ztype") : category;
    if (!ztype) {
      log::Info().Msgf("{} Error scanning row: {}", caller, ztype.error().text);
      continue;
    }
    // A failed visit is logged and the remaining categories still get their turn. The result is
    // false only when the list itself could not be read.
    if (Status s = visit(*category, *ztype); !s) {
      log::Info().Msgf("{} Error on category {} type:{} {}", caller, *category, *ztype, s.error().text);
    }
  }
  return true;
}

bool CyberCrimeIPSetCategories(engine::Engine& engine, RestoreFileWriter& writer) {
  auto conn = pg::PostGreSQLConnect();
  if (!conn) {
    log::Info().Msgf("IPFeedsDump Error: {}", conn.error().text);
    return false;
  }
  const bool listed = ForEachEnabledCategory(
      *conn, "CyberCrimeIPSetCategories", [&](const std::string& category, const std::string& ztype) {
        return CyberCrimeIPSetRecords(engine, *conn, writer, category, ztype);
      });
  if (!listed) return false;
  pg::PostGreSQLClose(*conn);
  log::Info().Msgf("{} CyberCrime IP feeds records loaded in IPSet", engine.counters.feedRecords.load());
  (void)CyberCrimeIPCategories();
  return true;
}

Status CyberCrimeIPSetRecords(engine::Engine& engine, const pg::PgConnection& conn, RestoreFileWriter& writer,
                              const std::string& category, const std::string& ztype) {
  auto rows = conn.Query("SELECT ipaddr FROM ipset_auto WHERE category=$1 AND ztype=$2", {category, ztype});
  if (!rows) return Error{fmt::format("CyberCrimeIPSetRecords: Query error: {}", rows.error().text)};
  for (int row = 0; row < rows->rows(); ++row) {
    auto address = rows->RequiredText(row, 0, "ipaddr");
    if (!address)
      return Error{fmt::format("CyberCrimeIPSetRecords: Error scanning row: {}", address.error().text)};
    if (*address == "0.0.0.0" || !IsSetEntry(*address)) continue;
    if (Status s = writer.Line(SetLine(*address, "-exist")); !s) {
      return Error{fmt::format("CyberCrimeIPSetRecords: IO Error writing the file: {}", s.error().text)};
    }
    ++engine.counters.feedRecords;
  }
  return {};
}

}  // namespace dz::sources
