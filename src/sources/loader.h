// The full load of reputation data into memory: the source files of the sources
// directory into the source cache, the whitelists into the IP whitelist table, and the
// CyberCrime feed through cybercrime_memory.h; marks the engine's data loaded.
#pragma once

#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/ipset_client.h"

namespace dz::engine {
struct Engine;
}

namespace dz::sources {

class Downloader;

// Whitelists, the feed, then every file below the sources directory in lexical path
// order. Fails only when the directory cannot be listed. Safe to run beside the packet
// path; two loads at once each clear the flag at their start and set it at their end.
Status LoadDataInCache(engine::Engine& engine, const Downloader& downloads, ipset::IpsetClient& ipset);

// Outcome of one source file: the records found and, on failure, the error. The records
// stored before a failure stay in the source cache.
struct FileLoad {
  Status status;
  int64_t records = 0;
};

// Reads one source file whole and classifies its lines; with load off it only counts.
// The source ID is the file name read as a decimal. Updates the loaded-record and
// skipped-line counters in both modes. A line longer than 64 KiB ends the reading.
FileLoad LoadFileInMem(engine::Engine& engine, const std::string& path, bool load);

// The text a source line yields before the record test: the leading run of digits and
// dots when white space follows it, otherwise the whole line; trimmed of white space.
// The result views into line.
std::string_view SourceLineText(std::string_view line);

// Built-in whitelist, the local whitelisted table, then DumpBrimtaWhitelists. False when
// the local whitelist cannot be read: what was read before stays, and the entries the
// table's last Replace set aside come back, with one warning saying so.
bool WhiteListDump(engine::Engine& engine);

// The trusted networks of the host's interface database, then the host trusted list.
// A missing interface database is no error and loads neither.
Status DumpBrimtaWhitelists(engine::Engine& engine);

// The host trusted list from the host PostgreSQL; with print on each address is also
// written to err as "Whitelist: <address>".
Status DumpBrimtaWhitelistsPostgreSQL(engine::Engine& engine, bool print, std::ostream& err = std::cerr);

}  // namespace dz::sources
