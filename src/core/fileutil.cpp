#include "core/unique_fd.h"
#include "core/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/runflags.h"
#include "core/settings.h"

extern char** environ;

namespace dz {
namespace {

constexpr size_t kBufSize = 64 * 1024;


std::string ErrnoText(int err) { return std::system_category().message(err); }

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", op, path, ErrnoText(err))};
}

UniqueFd OpenRead(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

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

std::string HexLower(const unsigned char* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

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

struct InflateEnd {
  void operator()(z_stream* zs) const { inflateEnd(zs); }
};

Error GzipCopyError(const std::string& dst, std::string_view text) {
  return Error{fmt::format("Error copying data: {} {}", dst, text)};
}

// Inflates every gzip member read from in into out; the first bytes are already in buf.
Status InflateMembers(z_stream& zs, int in, int out, std::vector<unsigned char>& buf,
                      const std::string& src, const std::string& dst) {
  std::vector<unsigned char> outBuf(kBufSize);
  bool eof = false;
  for (;;) {
    if (zs.avail_in == 0 && !eof) {
      ssize_t n = ReadSome(in, buf.data(), buf.size());
      if (n < 0) return GzipCopyError(dst, SysError("read", src, errno).text);
      eof = (n == 0);
      zs.next_in = buf.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = outBuf.data();
    zs.avail_out = static_cast<uInt>(outBuf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = outBuf.size() - zs.avail_out;
    if (produced > 0 && !WriteAll(out, outBuf.data(), produced)) {
      return GzipCopyError(dst, SysError("write", dst, errno).text);
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 && !eof) {
        ssize_t n = ReadSome(in, buf.data(), buf.size());
        if (n < 0) return GzipCopyError(dst, SysError("read", src, errno).text);
        eof = (n == 0);
        zs.next_in = buf.data();
        zs.avail_in = static_cast<uInt>(n);
      }
      if (zs.avail_in == 0 && eof) return Status::Ok();
      inflateReset(&zs);  // a further member follows
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && eof) {
      return GzipCopyError(dst, "unexpected end of file");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return GzipCopyError(dst, zs.msg != nullptr ? zs.msg : zError(rc));
    }
  }
}

// --- shell -----------------------------------------------------------------------------

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // stdin from /dev/null, stdout and stderr into the pipe. The daemon blocks signals
  // for its own handling: the child starts with an empty mask and default handlers.
  int Prepare(int pipeWrite) {
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, pipeWrite, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, pipeWrite, 2);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::string ReadAllFrom(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ReadSome(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WaitChild(pid_t pid) {
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error{fmt::format("wait: {}", ErrnoText(errno))};
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return Status::Ok();
    return Error{fmt::format("exit status {}", code)};
  }
  if (WIFSIGNALED(wstatus)) return Error{fmt::format("signal: {}", strsignal(WTERMSIG(wstatus)))};
  return Error{"unknown child status"};
}

ShellResult RunBash(const std::string& cmd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {Error{fmt::format("pipe: {}", ErrnoText(errno))}, ""};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SpawnSetup setup;
  int rc = setup.Prepare(writeEnd.get());
  if (rc != 0) return {Error{fmt::format("fork/exec bash: {}", ErrnoText(rc))}, ""};
  std::string bash = "bash", dashC = "-c", line = cmd;
  char* argv[] = {bash.data(), dashC.data(), line.data(), nullptr};
  pid_t pid = 0;
  rc = ::posix_spawnp(&pid, "bash", setup.actions(), setup.attr(), argv, environ);
  writeEnd.Close();
  if (rc != 0) return {Error{fmt::format("fork/exec bash: {}", ErrnoText(rc))}, ""};
  std::string output = ReadAllFrom(readEnd.get());
  return {WaitChild(pid), std::move(output)};
}

}  // namespace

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

std::string LinuxTEMPDIR() {
  std::string dir = settings::GET_INFO_STR("SysTmpDir");
  if (dir.size() < 4) {
    std::string fallback = paths::TmpDirDefault();
    (void)CreateDir(fallback);  // a failure shows at the first file made there
    return fallback;
  }
  if (dir == "/tmp") {
    const char* env = std::getenv("TMPDIR");
    return (env != nullptr && *env != '\0') ? std::string(env) : dir;
  }
  (void)CreateDir(dir);
  return dir;
}

std::string LinuxTempFileName() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t nanos = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return fmt::format("{}/tempfile_{}.tmp", LinuxTEMPDIR(), nanos);
}

Result<std::string> FileMD5(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return Error{"md5: cannot initialise digest"};
  }
  Status read = ReadFileChunks(path, [&](const unsigned char* data, size_t len) {
    EVP_DigestUpdate(ctx.get(), data, len);
  });
  if (!read) return read.error();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Error{"md5: cannot finish digest"};
  return HexLower(digest, len);
}

Result<std::string> LinuxMD5File(const std::string& path) { return FileMD5(path); }

Result<uint32_t> calculateCRC32(const std::string& path) {
  uLong crc = crc32(0L, Z_NULL, 0);
  Status read = ReadFileChunks(path, [&](const unsigned char* data, size_t len) {
    crc = crc32(crc, data, static_cast<uInt>(len));
  });
  if (!read) return read.error();
  return static_cast<uint32_t>(crc);
}

Status copyFile(const std::string& src, const std::string& dst) {
  UniqueFd in = OpenRead(src);
  if (!in.valid()) return SysError("open", src, errno);
  // Opened without O_TRUNC so a copy onto itself is refused before anything is lost.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!out.valid()) return SysError("open", dst, errno);
  struct stat si {}, so {};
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

Result<std::vector<std::string>> ScanDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    Error err = SysError("stat", dir, errno);
    if (run::Trace()) fmt::print(stderr, "{} {}\n", dir, err.text);
    return err;
  }
  if (!S_ISDIR(st.st_mode)) return SysError("scan", dir, ENOTDIR);
  if (run::Trace()) fmt::print(stderr, "Walk into  {}\n", dir);
  std::vector<std::string> files;
  Walk(dir, files);
  if (run::Trace()) fmt::print(stderr, "Walk into Directories:  {}\n", files.size());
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
  // zlib would pass plain data through, so the header is checked before inflating.
  std::vector<unsigned char> buf(kBufSize);
  ssize_t n = ReadSome(in.get(), buf.data(), buf.size());
  if (n < 0) return readerError(SysError("read", src, errno).text);
  if (n == 0) return readerError("unexpected end of file");
  if (n < 2 || buf[0] != 0x1f || buf[1] != 0x8b) return readerError("invalid gzip header");
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return readerError("cannot initialise inflate");
  std::unique_ptr<z_stream, InflateEnd> zsGuard(&zs);
  zs.next_in = buf.data();
  zs.avail_in = static_cast<uInt>(n);
  Status copied = InflateMembers(zs, in.get(), out.get(), buf, src, dst);
  if (!copied) return copied;
  if (out.Close() != 0) return GzipCopyError(dst, SysError("close", dst, errno).text);
  return Status::Ok();
}

ShellResult LinuxExecuteShell(const std::string& cmd) {
  ShellResult result = RunBash(cmd);
  if (!result.status) log::Error().Err(result.status.error().text).Msgf("Execute failed {}", cmd);
  return result;
}

std::string TimeStampToDate(int64_t unixSeconds) { return FormatLocal(unixSeconds); }
std::string TimeStampToDateStr(int64_t unixSeconds) { return FormatLocal(unixSeconds); }

int64_t DistanceInMins(int64_t a, int64_t b) { return (a - b) / 60; }
int64_t DistanceInSeconds(int64_t a, int64_t b) { return b - a; }

}  // namespace dz
