#include "base/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/gzip.h"
#include "base/md5.h"
#include "base/unique_fd.h"

namespace dz {
namespace {

constexpr size_t kBufSize = 64 * 1024;

std::string ErrnoText(int err) { return std::system_category().message(err); }

Error SysError(std::string_view op, const std::string& path, int err) {
  const ErrorKind kind = err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io;
  return Error{fmt::format("{} {}: {}", op, path, ErrnoText(err)), kind};
}

UniqueFd OpenRead(const std::string& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// read(2) without EINTR failures: bytes read, 0 at end of file, -1 on error.
ssize_t ReadSome(int fd, void* buf, size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Writes the whole buffer; false with errno set on failure.
bool WriteAll(int fd, const unsigned char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Feeds the whole file to consume(data, len); the error of opening or reading.
template <class Consume>
Status ReadFileChunks(const std::string& path, Consume&& consume) {
  UniqueFd fd = OpenRead(path);
  if (!fd.valid()) return SysError("open", path, errno);
  std::vector<unsigned char> buf(kBufSize);
  for (;;) {
    ssize_t n = ReadSome(fd.get(), buf.data(), buf.size());
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) return Status::Ok();
    consume(buf.data(), static_cast<size_t>(n));
  }
}

std::string_view AsChars(const unsigned char* data, size_t len) {
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Entry names of one directory in byte order; empty when it cannot be read.
std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Walk(const std::string& dir, std::vector<std::string>& out) {
  for (const std::string& name : SortedEntries(dir)) {
    std::string path = JoinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

// mkdir -p with mode 0755 (before the umask) for every directory it makes.
Status MkdirAll(const std::string& path) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return SysError("mkdir", prefix, errno);
    }
    if (pos == std::string::npos) return Status::Ok();
  }
}

std::string FormatLocal(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// --- gzip ------------------------------------------------------------------------------

Error GzipCopyError(const std::string& dst, std::string_view text) {
  return Error{fmt::format("Error copying data: {} {}", dst, text)};
}

// Feeds the first n bytes, already in buf, and then the rest of in to the decoder.
Status InflateFile(Gunzip& gunzip, int in, std::vector<unsigned char>& buf, ssize_t n,
                   const std::string& src) {
  for (; n > 0; n = ReadSome(in, buf.data(), buf.size())) {
    Status fed = gunzip.Feed(AsChars(buf.data(), static_cast<size_t>(n)));
    if (!fed) return fed;
  }
  if (n < 0) return SysError("read", src, errno);
  if (!gunzip.ended()) return Error{"unexpected end of file"};
  return Status::Ok();
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  std::string content;
  Status read = ReadFileChunks(
      path, [&](const unsigned char* data, size_t len) { content.append(AsChars(data, len)); });
  if (!read) return read.error();
  return content;
}

bool WriteAll(int fd, std::string_view data) {
  return WriteAll(fd, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

bool file_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Status isDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  return Status::Ok();
}

Status CreateDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Status::Ok();
  if (errno != ENOENT) return SysError("stat", path, errno);
  return MkdirAll(path);
}

Result<std::string> FileMD5(const std::string& path) {
  Md5 md5;
  if (!md5.ok()) return Error{"md5: cannot initialise digest"};
  Status read =
      ReadFileChunks(path, [&](const unsigned char* data, size_t len) { md5.Update(AsChars(data, len)); });
  if (!read) return read.error();
  std::string hex = md5.Hex();
  if (hex.empty()) return Error{"md5: cannot finish digest"};
  return hex;
}

Result<uint32_t> calculateCRC32(const std::string& path) {
  uLong crc = crc32(0L, Z_NULL, 0);
  Status read = ReadFileChunks(
      path, [&](const unsigned char* data, size_t len) { crc = crc32(crc, data, static_cast<uInt>(len)); });
  if (!read) return read.error();
  return static_cast<uint32_t>(crc);
}

Status copyFile(const std::string& src, const std::string& dst) {
  UniqueFd in = OpenRead(src);
  if (!in.valid()) return SysError("open", src, errno);
  // Opened without O_TRUNC so a copy onto itself is refused before anything is lost.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!out.valid()) return SysError("open", dst, errno);
  struct stat si {
  }, so{};
  if (::fstat(in.get(), &si) == 0 && ::fstat(out.get(), &so) == 0 && si.st_dev == so.st_dev &&
      si.st_ino == so.st_ino) {
    return Error{fmt::format("copy {} {}: same file", src, dst)};
  }
  if (::ftruncate(out.get(), 0) != 0) return SysError("truncate", dst, errno);
  std::vector<unsigned char> buf(kBufSize);
  for (;;) {
    ssize_t n = ReadSome(in.get(), buf.data(), buf.size());
    if (n < 0) return SysError("read", src, errno);
    if (n == 0) break;
    if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(n))) return SysError("write", dst, errno);
  }
  if (::fsync(out.get()) != 0) return SysError("sync", dst, errno);
  if (out.Close() != 0) return SysError("close", dst, errno);
  return Status::Ok();
}

std::string FileHumanSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "ERR";
  int64_t size = st.st_size;
  if (size > 1048576) return fmt::format("{}MB", size / 1048576);
  if (size > 1024) return fmt::format("{}KB", size / 1024);
  return fmt::format("{}bytes", size);
}

Result<std::vector<std::string>> ScanDir(const std::string& dir, bool trace) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    Error err = SysError("stat", dir, errno);
    if (trace) fmt::print(stderr, "{} {}\n", dir, err.text);
    return err;
  }
  if (!S_ISDIR(st.st_mode)) return SysError("scan", dir, ENOTDIR);
  if (trace) fmt::print(stderr, "Walk into  {}\n", dir);
  std::vector<std::string> files;
  Walk(dir, files);
  if (trace) fmt::print(stderr, "Walk into Directories:  {}\n", files.size());
  return files;
}

Status UncompressGZ(const std::string& src, const std::string& dst) {
  UniqueFd in = OpenRead(src);
  if (!in.valid()) return SysError("open", src, errno);
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) {
    Error err = SysError("open", dst, errno);
    return Error{fmt::format("Error creating uncompressed file: {} {}", dst, err.text)};
  }
  auto readerError = [&](std::string_view text) {
    return Error{fmt::format("Error creating Gzip Reader: {} {}", src, text)};
  };
  // A file that is not gzip at all is the reader's error, as is an empty one; zlib alone
  // would call both a failed copy.
  std::vector<unsigned char> buf(kBufSize);
  ssize_t n = ReadSome(in.get(), buf.data(), buf.size());
  if (n < 0) return readerError(SysError("read", src, errno).text);
  if (n == 0) return readerError("unexpected end of file");
  if (!HasGzipMagic(AsChars(buf.data(), static_cast<size_t>(n)))) {
    return readerError("invalid gzip header");
  }
  Gunzip gunzip([&](std::string_view piece) -> Status {
    if (!WriteAll(out.get(), piece)) return SysError("write", dst, errno);
    return Status::Ok();
  });
  if (!gunzip.ok()) return readerError("cannot initialise inflate");
  Status copied = InflateFile(gunzip, in.get(), buf, n, src);
  if (!copied) return GzipCopyError(dst, copied.error().text);
  if (out.Close() != 0) return GzipCopyError(dst, SysError("close", dst, errno).text);
  return Status::Ok();
}

std::string TimeStampToDate(int64_t unixSeconds) { return FormatLocal(unixSeconds); }
std::string TimeStampToDateStr(int64_t unixSeconds) { return FormatLocal(unixSeconds); }

int64_t DistanceInMins(int64_t a, int64_t b) { return (a - b) / 60; }
int64_t DistanceInSeconds(int64_t a, int64_t b) { return b - a; }

}  // namespace dz
