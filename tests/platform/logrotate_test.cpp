#include "platform/logrotate.h"
#include <optional>
#include "base/clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/settings.h"
#include "testutil.h"

namespace dz {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

constexpr int64_t kMiB = 1048576;
constexpr int64_t kT = 1692000000;

int64_t FixedClock() { return kT; }

// Sets the length without writing data, so files above 100 MiB cost almost no time or disk space;
// they read back as zeros. The ASSERTs end only this helper, not the calling test.
void SparseFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Failures come back as marker texts, so a comparison with the expected content fails and shows
// the reason.
std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  // gzread returns 0 at the end of the data and a negative number on an error, so the last count
  // tells the two apart.
  return n < 0 ? "<corrupt>" : out;
}

// Uncompressed size modulo 2^32, from the gzip trailer.
uint32_t GzipISize(const std::string& path) {
  std::string data = ReadFile(path);
  if (data.size() < 4) return 0;
  // Going through unsigned char keeps bytes from 0x80 upwards from being sign-extended into the
  // higher bits.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  size_t e = data.size();
  // The trailer stores the size with its lowest byte first: 100 MiB is 0x06400000 and ends the
  // file as 00 00 40 06. Reading it avoids unpacking the large archives.
  return b(e - 4) | b(e - 3) << 8 | b(e - 2) << 16 | b(e - 1) << 24;
}

// Fresh root and settings with open logs at a fixed clock; restores the process-wide
// switches after.
class LogRotateTest : public ::testing::Test {
 protected:
  std::optional<dz::clock::ScopedClock> clock_;
  void SetUp() override {
    fs::create_directories(root_.at("/var/log"));
    savedDebug_ = log::DebugOn();
    savedTrace_ = log::TraceOn();
    log::SetDebug(false);
    log::SetTrace(false);
    SetThreshold(100);
    clock_.emplace(&FixedClock);
    log::OpenLogs(*store_.Current());
  }
  void TearDown() override {
    clock_.reset();
    // Trace switches debug on with it, so debug is set last.
    log::SetTrace(savedTrace_);
    log::SetDebug(savedDebug_);
  }
  void SetThreshold(int64_t mb) {
    store_.Update([mb](settings::Config& c) {
      c.LogsRotateDefaultSizeRotation = mb;
      c.DizidoDUrozavaLogFlow = 0;
    });
  }
  std::string MainLog() const { return root_.at("/var/log/dizidodurozava.log"); }
  std::string ServiceLog() const { return root_.at("/var/log/dizidodurozava-service.log"); }
  std::string Tmp() const { return root_.at("/var/log/dizidodurozava.1692000000.tmp"); }
  std::string Archive() const { return root_.at("/var/log/dizidodurozava.1692000000.gz"); }
  // Fills the main log through the logger until it holds at least `bytes`.
  std::string FillMainLog(int64_t bytes) const {
    for (int i = 0; static_cast<int64_t>(fs::file_size(MainLog())) < bytes; ++i) {
      log::Main(log::Level::Info)
          .Str("ip", "192.0.2." + std::to_string(i % 250))
          .Int("n", i)
          .Msg("bad address detected");
    }
    return ReadFile(MainLog());
  }

  testing::PrivateRoot root_;
  settings::Store store_{{}};
  bool savedDebug_ = false;
  bool savedTrace_ = false;
};

TEST_F(LogRotateTest, FileSizeMBCountsWholeMebibytes) {
  struct Case {
    int64_t bytes;  // -1: no file
    int64_t want;
  };
  // Sizes are rounded down: one byte short of a mebibyte counts as 0, and 100 MiB plus one byte
  // still counts as 100.
  const Case cases[] = {{-1, 0}, {0, 0}, {kMiB - 1, 0}, {kMiB, 1}, {100 * kMiB + 1, 100}, {101 * kMiB, 101}};
  for (const Case& c : cases) {
    std::string path = root_.at("/f" + std::to_string(c.bytes));
    if (c.bytes >= 0) SparseFile(path, c.bytes);
    EXPECT_EQ(log::FileSizeMB(path), c.want) << c.bytes;
  }
  EXPECT_EQ(ReadFile(ServiceLog()), "") << "a missing file is not an error";
}

TEST_F(LogRotateTest, FileSizeMBLogsUnreadableSize) {
  // Two links that point at each other make the size lookup fail for a reason other than a missing
  // file. That failure is logged with the path as its message, and the size is given as 0.
  std::string a = root_.at("/loop-a"), b = root_.at("/loop-b");
  fs::create_symlink(b, a);
  fs::create_symlink(a, b);
  EXPECT_EQ(log::FileSizeMB(a), 0);
  EXPECT_EQ(ReadFile(ServiceLog()),
            R"({"level":"error","error":"Too many levels of symbolic links","time":1692000000,)"
            R"("message":")" +
                a + "\"}\n");
}

TEST_F(LogRotateTest, ThresholdsDecideWhatRotates) {
  struct Case {
    int64_t setting;
    int64_t serviceBytes;
    int64_t mainBytes;
    bool serviceRemoved;
    bool mainArchived;
  };
  const Case cases[] = {
      {100, 100 * kMiB + 1, 100 * kMiB - 1, false, false},
      {100, 101 * kMiB, 100 * kMiB, true, true},
      {0, 100 * kMiB + 1, 100 * kMiB - 1, false, false},
      {0, 101 * kMiB, 100 * kMiB, true, true},
      {5, 6 * kMiB - 1, 5 * kMiB, false, true},
      {5, 6 * kMiB, 5 * kMiB - 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("threshold " + std::to_string(c.setting) + ", service " + std::to_string(c.serviceBytes) +
                 ", main " + std::to_string(c.mainBytes));
    for (const auto& entry : fs::directory_iterator(root_.at("/var/log"))) fs::remove(entry.path());
    SetThreshold(c.setting);
    log::OpenLogs(*store_.Current());
    SparseFile(ServiceLog(), c.serviceBytes);
    SparseFile(MainLog(), c.mainBytes);

    log::LogRotateAt(store_, kT);

    if (c.setting == 0) {
      EXPECT_EQ(store_.Current()->LogsRotateDefaultSizeRotation, 100) << "stored in memory";
    }
    if (c.serviceRemoved) {
      EXPECT_EQ(ReadFile(ServiceLog()), R"({"level":"info","time":1692000000,)"
                                        R"("message":"Removed service log file..."})"
                                        "\n");
    } else {
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(ServiceLog())), c.serviceBytes);
    }
    EXPECT_FALSE(fs::exists(Tmp()));
    if (c.mainArchived) {
      EXPECT_EQ(fs::file_size(MainLog()), 0u);
      ASSERT_TRUE(fs::is_regular_file(Archive()));
      EXPECT_EQ(GzipISize(Archive()), static_cast<uint32_t>(c.mainBytes));
    } else {
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(MainLog())), c.mainBytes);
      EXPECT_FALSE(fs::exists(Archive()));
    }
  }
}

TEST_F(LogRotateTest, ArchiveHoldsOldMainLogAndNewLogStartsEmpty) {
  SetThreshold(1);
  std::string old = FillMainLog(kMiB);
  std::string service = ReadFile(ServiceLog());

  log::LogRotateAt(store_, kT);

  EXPECT_EQ(Gunzip(Archive()), old);
  EXPECT_FALSE(fs::exists(Tmp()));
  EXPECT_EQ(ReadFile(MainLog()), "");
  EXPECT_EQ(ReadFile(ServiceLog()), service) << "the service log was below the threshold";
  log::Main(log::Level::Info).Str("ip", "198.51.100.7").Msg("next");
  EXPECT_EQ(ReadFile(MainLog()), R"({"level":"info","ip":"198.51.100.7","time":1692000000,"message":"next"})"
                                 "\n");
}

TEST_F(LogRotateTest, FailedCompressionKeepsMovedLog) {
  SetThreshold(1);
  std::string old = FillMainLog(kMiB);
  fs::create_directory(Archive());

  log::LogRotateAt(store_, kT);

  EXPECT_EQ(ReadFile(Tmp()), old);
  EXPECT_TRUE(fs::is_directory(Archive()));
  EXPECT_EQ(ReadFile(MainLog()), "");
  EXPECT_EQ(ReadFile(ServiceLog()), "{\"level\":\"error\",\"file\":\"" + Tmp() +
                                        "\",\"error\":\"Error creating file: " + Archive() +
                                        " with error Is a directory\",\"time\":1692000000,"
                                        "\"message\":\"Main log archive failed, rotated log kept\"}\n");
}

TEST_F(LogRotateTest, FailedMoveLeavesMainLogInPlace) {
  SetThreshold(1);
  std::string old = FillMainLog(kMiB);
  WriteFile(Tmp() + "/occupied", "x");  // a non-empty directory cannot be renamed over

  log::LogRotateAt(store_, kT);

  EXPECT_EQ(ReadFile(MainLog()), old);
  EXPECT_FALSE(fs::exists(Archive()));
  EXPECT_EQ(ReadFile(ServiceLog()), "");
}

class CompressGzTest : public ::testing::Test {
 protected:
  std::string At(const std::string& name) const { return root_.at("/" + name); }
  testing::PrivateRoot root_;
};

TEST_F(CompressGzTest, RoundTrips) {
  std::string mixed;
  uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245 + 12345;
    // Every seventh byte is pseudo-random and the rest repeat the alphabet, so the data compresses
    // only in part. The fixed seed gives the same 300000 bytes on each run, more than one 64 KiB
    // read in Gunzip can return.
    mixed.push_back(static_cast<char>(i % 7 == 0 ? x >> 24 : 'a' + i % 26));
  }
  for (const std::string& content : {std::string(), std::string("one line\n"), mixed}) {
    WriteFile(At("src"), content);
    ASSERT_TRUE(log::CompressGz(At("src"), At("dst.gz"))) << content.size();
    EXPECT_EQ(Gunzip(At("dst.gz")), content);
    EXPECT_EQ(ReadFile(At("src")), content) << "the source is left alone";
  }
}

TEST_F(CompressGzTest, TruncatesDestinationAndHonoursUmask) {
  WriteFile(At("src"), "short");
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    // Permissions are set when a file is created, so an archive left by the previous round would
    // keep its old mode.
    fs::remove(At("dst.gz"));
    // The mask applies to the whole process and is put back right after the call, before an ASSERT
    // can leave the test.
    mode_t previous = ::umask(mask);
    Status st = log::CompressGz(At("src"), At("dst.gz"));
    ::umask(previous);
    ASSERT_TRUE(st);
    struct stat s {};
    ASSERT_EQ(::stat(At("dst.gz").c_str(), &s), 0);
    // New archives ask for 0666 less the mask: 022 gives 0644, and 0 gives 0666.
    EXPECT_EQ(s.st_mode & 0777, 0666 & ~mask);
  }
  // The old file is much longer than the new archive, so this covers replacing existing content.
  WriteFile(At("dst.gz"), std::string(100000, 'z'));
  ASSERT_TRUE(log::CompressGz(At("src"), At("dst.gz")));
  EXPECT_EQ(Gunzip(At("dst.gz")), "short");
}

TEST_F(CompressGzTest, ReportsEachFailure) {
  WriteFile(At("src"), "content");
  fs::create_directory(At("dir"));
  struct Case {
    std::string src, dst, error;
  };
  // The first two cases fail while opening a file. In the third the directory can be opened, but
  // reading it fails, by which time the destination may already have been created; the check below
  // wants it gone.
  const Case cases[] = {
      {At("missing"), At("a.gz"),
       "Error opening file: " + At("missing") + " with error No such file or directory"},
      {At("src"), At("nodir/a.gz"),
       "Error creating file: " + At("nodir/a.gz") + " with error No such file or directory"},
      {At("dir"), At("b.gz"), "Error compressing file: " + At("b.gz") + " with error Is a directory"},
  };
  for (const Case& c : cases) {
    Status st = log::CompressGz(c.src, c.dst);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text, c.error);
    EXPECT_FALSE(fs::exists(c.dst)) << "no half-written archive is left";
  }
}

TEST_F(CompressGzTest, MoveFileRenamesOrReportsWhy) {
  WriteFile(At("a"), "data");
  ASSERT_TRUE(log::MoveFile(At("a"), At("b")));
  EXPECT_FALSE(fs::exists(At("a")));
  EXPECT_EQ(ReadFile(At("b")), "data");

  // The first move took the source away, so the same source now gives the error for a missing
  // file.
  Status st = log::MoveFile(At("a"), At("c"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Error moving file: " + At("a") + " No such file or directory");
}

}  // namespace
}  // namespace dz
