// File helpers shared by every subsystem: existence tests, directories, whole-file
// reads and writes, digests, copying, sizes, gzip, directory walks and time formatting.
// Each is a free function without state; every handle opened is closed before return.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.h"
#include "base/result.h"

namespace dz {

// False only when the path does not exist; any other stat failure counts as existing.
bool file_exists(const std::string& path);

// ok() when the path exists, of any type; otherwise the stat error.
Status isDir(const std::string& path);

// Creates the path with its parents (0755) when missing. ok() when it exists afterwards;
// the error of the creation, or of a stat that failed for a reason other than absence.
Status CreateDir(const std::string& path);

// The whole file; the error is "open|read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);
// Writes all of data, retrying short writes; false with errno set on failure.
bool WriteAll(int fd, std::string_view data);

// MD5 of the file's content as 32 lower-case hex characters.
Result<std::string> FileMD5(const std::string& path);

// CRC-32 (IEEE) of the file's content.
Result<uint32_t> calculateCRC32(const std::string& path);

// Copies src over dst (created 0666 before umask or truncated) and flushes dst to disk.
Status copyFile(const std::string& src, const std::string& dst);

// "<n>bytes", "<n>KB" above 1024 bytes, "<n>MB" above 1048576 bytes; "ERR" when unreadable.
std::string FileHumanSize(const std::string& path);

// Every non-directory path below dir, depth first, entries of each directory in lexical
// order. Symbolic links are listed, not followed. Unreadable entries are skipped. With
// trace on, the walk is told on standard error.
Result<std::vector<std::string>> ScanDir(const std::string& dir, bool trace = false);

// Writes the decompressed content of the gzip file src (one or more members) to dst.
Status UncompressGZ(const std::string& src, const std::string& dst);

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string TimeStampToDate(int64_t unixSeconds);
std::string TimeStampToDateStr(int64_t unixSeconds);

// a minus b in whole minutes, truncated toward zero.
int64_t DistanceInMins(int64_t a, int64_t b);
// b minus a in seconds (note the opposite sense to DistanceInMins).
int64_t DistanceInSeconds(int64_t a, int64_t b);

}  // namespace dz
