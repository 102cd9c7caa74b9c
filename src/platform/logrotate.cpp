#include "platform/logrotate.h"
#include "base/fileutil.h"
#include "base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace dz::log {
namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kDefaultThresholdMB = 100;
constexpr size_t kChunk = 64 * 1024;
constexpr const char* kArchiveBase = "dizidodurozava";

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

struct GzipStream {
  z_stream s{};
  bool ok = false;
  // windowBits 15 + 16 makes zlib write the gzip header and trailer.
  GzipStream() {
    ok = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStream() {
    if (ok) deflateEnd(&s);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
};

ssize_t ReadSome(int fd, unsigned char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Streams in through gzip into out; "" when done, else the reason.
std::string Deflate(int in, int out) {
  GzipStream z;
  if (!z.ok) return "cannot initialise zlib";
  std::vector<unsigned char> inBuf(kChunk), outBuf(kChunk);
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    ssize_t n = ReadSome(in, inBuf.data(), inBuf.size());
    if (n < 0) return ErrnoText(errno);
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.s.next_in = inBuf.data();
    z.s.avail_in = static_cast<uInt>(n);
    do {
      z.s.next_out = outBuf.data();
      z.s.avail_out = static_cast<uInt>(outBuf.size());
      if (deflate(&z.s, flush) == Z_STREAM_ERROR) return z.s.msg ? z.s.msg : "zlib stream error";
      const std::string_view piece(reinterpret_cast<const char*>(outBuf.data()),
                                   outBuf.size() - z.s.avail_out);
      if (!WriteAll(out, piece)) return ErrnoText(errno);
    } while (z.s.avail_out == 0);
  }
  return "";
}

// The threshold in MiB; an unset (or nonsensical) setting becomes 100 in memory.
int64_t RotationThresholdMB(settings::Store& store) {
  int64_t m = store.Current()->LogsRotateDefaultSizeRotation;
  if (m > 0) return m;
  store.Update([](settings::Config& c) { c.LogsRotateDefaultSizeRotation = kDefaultThresholdMB; });
  return kDefaultThresholdMB;
}

// A log that cannot be opened is fatal as at start, except for a lack of descriptors
// (a flood of connections): that passes, so the old file stays in use and the next check
// tries again.
void ReopenFailed(const dz::Error& error) {
  if (error.kind != ErrorKind::Unavailable) Fatal().Err(error.text).Msg("Failed to open log file");
  Error().Err(error.text).Msg("Cannot reopen a log for its rotation, retried at the next check");
}

// The service log holds only diagnostics: it is dropped, not archived. The new file is
// opened first and then renamed over the old one, so a failure leaves the old one whole.
void DropServiceLog() {
  const std::string path = paths::ServiceLog();
  if (log::DebugOn()) {
    // The service log goes to the console: only the old file is removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error().Err(ErrnoText(errno)).Msg(path);
    return Info().Msg("Removed service log file...");
  }
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  if (Status opened = ReplaceLogFile(Target::Service, fresh); !opened) return ReopenFailed(opened.error());
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const int err = errno;
    (void)ReplaceLogFile(Target::Service, path);
    ::unlink(fresh.c_str());
    return Error().Err(ErrnoText(err)).Msg(path);
  }
  Info().Msg("Removed service log file...");
}

void ArchiveMainLog(int64_t unixSeconds) {
  std::string mainLog = paths::MainLog();
  std::string dir = std::filesystem::path(mainLog).parent_path().string();
  std::string tmp = fmt::format("{}/{}.{}.tmp", dir, kArchiveBase, unixSeconds);
  std::string archive = fmt::format("{}/{}.{}.gz", dir, kArchiveBase, unixSeconds);
  if (!MoveFile(mainLog, tmp)) return;
  if (Status reopened = ReplaceLogFile(Target::Main, mainLog); !reopened) {
    // Still writing to the moved file: put it back for the next check.
    if (reopened.error().kind == ErrorKind::Unavailable) (void)MoveFile(tmp, mainLog);
    return ReopenFailed(reopened.error());
  }
  Status compressed = CompressGz(tmp, archive);
  if (!compressed) {
    // The detections must survive: keep the moved file for a person to deal with.
    Error().Str("file", tmp).Err(compressed.error().text).Msg("Main log archive failed, rotated log kept");
    return;
  }
  ::unlink(tmp.c_str());
}

}  // namespace

void LogRotate(settings::Store& store) { LogRotateAt(store, static_cast<int64_t>(std::time(nullptr))); }

void LogRotateAt(settings::Store& store, int64_t unixSeconds) {
  // Checks run every minute; a compression that takes longer is not joined by a second.
  static std::mutex running;
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock) return;
  int64_t threshold = RotationThresholdMB(store);
  if (FileSizeMB(paths::ServiceLog()) > threshold) DropServiceLog();
  if (FileSizeMB(paths::MainLog()) >= threshold) ArchiveMainLog(unixSeconds);
}

int64_t FileSizeMB(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return static_cast<int64_t>(st.st_size) / kMiB;
  int err = errno;
  if (err != ENOENT) Error().Err(ErrnoText(err)).Msg(path);
  return 0;
}

Status MoveFile(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  return dz::Error{fmt::format("Error moving file: {} {}", src, ErrnoText(errno))};
}

Status CompressGz(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    return dz::Error{fmt::format("Error opening file: {} with error {}", src, ErrnoText(errno))};
  }
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) {
    return dz::Error{fmt::format("Error creating file: {} with error {}", dst, ErrnoText(errno))};
  }
  std::string failure = Deflate(in.get(), out.get());
  // The source is removed after a success, so the archive must be on disk first.
  if (failure.empty() && ::fsync(out.get()) != 0) failure = ErrnoText(errno);
  if (failure.empty() && out.Close() != 0) failure = ErrnoText(errno);
  if (failure.empty()) return {};
  ::unlink(dst.c_str());
  return dz::Error{fmt::format("Error compressing file: {} with error {}", dst, failure)};
}

}  // namespace dz::log
