// File and process helpers shared by every subsystem: existence tests, directories,
// temporary names, digests, copying, sizes, gzip, the shell runner and time formatting.
// Each is a free function without state; every handle opened is closed before return.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.h"
#include "core/result.h"

namespace dz {

// False only when the path does not exist; any other stat failure counts as existing.
bool file_exists(const std::string& path);

// ok() when the path exists, of any type; otherwise the stat error.
Status isDir(const std::string& path);

// Creates the path with its parents (0755) when missing. ok() when it exists afterwards;
// the error of the creation, or of a stat that failed for a reason other than absence.
Status CreateDir(const std::string& path);

// The temporary directory: the setting SysTmpDir, TMPDIR for "/tmp", or the built-in
// default when the setting is shorter than 4 characters. Created when missing.
std::string LinuxTEMPDIR();

// "<tmpdir>/tempfile_<nanoseconds>.tmp"; the file is not created.
std::string LinuxTempFileName();

// MD5 of the file's content as 32 lower-case hex characters.
// The whole file; the error is "open|read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);
// Writes all of data, retrying short writes; false with errno set on failure.
bool WriteAll(int fd, std::string_view data);

Result<std::string> FileMD5(const std::string& path);
Result<std::string> LinuxMD5File(const std::string& path);

// CRC-32 (IEEE) of the file's content.
Result<uint32_t> calculateCRC32(const std::string& path);

// Copies src over dst (created 0666 before umask or truncated) and flushes dst to disk.
Status copyFile(const std::string& src, const std::string& dst);

// "<n>bytes", "<n>KB" above 1024 bytes, "<n>MB" above 1048576 bytes; "ERR" when unreadable.
std::string FileHumanSize(const std::string& path);

// Every non-directory path below dir, depth first, entries of each directory in lexical
// order. Symbolic links are listed, not followed. Unreadable entries are skipped.
Result<std::vector<std::string>> ScanDir(const std::string& dir);

// Writes the decompressed content of the gzip file src (one or more members) to dst.
Status UncompressGZ(const std::string& src, const std::string& dst);

// Outcome of a shell command: its status and whatever it wrote to stdout and stderr.
using ShellResult = ProgramResult;

// Runs `bash -c cmd` with stdin from /dev/null and stdout+stderr on one pipe. A start
// failure or a non-zero exit is logged as "Execute failed <cmd>" and returned as the
// error. The caller owns the command line: never build it from outside input.
ShellResult LinuxExecuteShell(const std::string& cmd);

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string TimeStampToDate(int64_t unixSeconds);
std::string TimeStampToDateStr(int64_t unixSeconds);

// a minus b in whole minutes, truncated toward zero.
int64_t DistanceInMins(int64_t a, int64_t b);
// b minus a in seconds (note the opposite sense to DistanceInMins).
int64_t DistanceInSeconds(int64_t a, int64_t b);

}  // namespace dz
