#include "base/fileutil.h"
#include "platform/settings.h"
#include "platform/shell.h"
#include "platform/tempdir.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "testutil.h"

namespace dz {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied, because setenv may invalidate the pointer getenv returned. The name
  // is kept as a bare pointer and must outlive the object. An absent value unsets the variable,
  // which differs from setting it to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
    // The C library caches the zone it read from TZ; without this call a changed TZ might not
    // reach local time conversion.
    tzset();
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class FileUtilTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so root_ must stay declared above dir_, whose
  // path is built from it.
  FileUtilTest() : dir_(root_.at("/work")) { fs::create_directories(dir_); }
  std::string Make(const std::string& rel, const std::string& content) {
    std::string path = dir_ + "/" + rel;
    testing::WriteFile(path, content);
    return path;
  }
  // Writes content as a gzip file of its own.
  std::string MakeGz(const std::string& rel, const std::string& content) {
    std::string path = dir_ + "/" + rel;
    gzFile gz = gzopen(path.c_str(), "wb");
    EXPECT_NE(gz, nullptr);
    // gzwrite returns the count of uncompressed bytes taken, hence the comparison with the content
    // size.
    EXPECT_EQ(gzwrite(gz, content.data(), static_cast<unsigned>(content.size())),
              static_cast<int>(content.size()));
    // Closing flushes the pending data and writes the trailer; reading the file earlier would give
    // a cut archive.
    EXPECT_EQ(gzclose(gz), Z_OK);
    return path;
  }
  // Repeatable pseudo-random bytes from a fixed seed. They compress badly, so archives made from
  // them stay large enough to cut and overwrite. Bits 16 to 23 are used because the low bits of
  // such a generator repeat quickly. The first step gives x = 3554416254, or 0xD3DC167E, so the
  // first byte is 0xDC.
  static std::string Pattern(size_t size) {
    std::string s(size, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 16);
    }
    return s;
  }

  testing::PrivateRoot root_;
  std::string dir_;
};

TEST_F(FileUtilTest, ExistenceAndDirectories) {
  std::string file = Make("plain", "x");
  EXPECT_TRUE(file_exists(file));
  EXPECT_TRUE(isDir(file).ok());  // any type counts
  EXPECT_TRUE(isDir(dir_).ok());
  EXPECT_FALSE(file_exists(dir_ + "/missing"));
  Status missing = isDir(dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text.find("missing"), std::string::npos);
  // A stat failure other than absence still counts as existing.
  EXPECT_TRUE(file_exists(file + "/below"));

  // The umask is fixed for the call so that the resulting mode doesn't depend on the caller's
  // environment: 0777 without 022 is 0755. It belongs to the process, so it is restored at once.
  mode_t old = umask(022);
  std::string nested = dir_ + "/a/b/c";
  EXPECT_TRUE(CreateDir(nested).ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Creating a directory that already exists counts as success.
  EXPECT_TRUE(CreateDir(nested).ok());
  EXPECT_FALSE(CreateDir(file + "/sub").ok());  // parent is a file
}

TEST_F(FileUtilTest, TempDirFollowsSysTmpDir) {
  const settings::Store store({});
  // Unset: the built-in default under the root, created on first use.
  EXPECT_EQ(TempDir(store), root_.at("/home/brimta/tmp"));
  EXPECT_TRUE(fs::is_directory(root_.at("/home/brimta/tmp")));

  root_.setSetting("SysTmpDir", "/tm");  // shorter than 4: default again
  EXPECT_EQ(TempDir(store), root_.at("/home/brimta/tmp"));

  root_.setSetting("SysTmpDir", "/tmp");
  {
    ScopedEnv env("TMPDIR", dir_);
    EXPECT_EQ(TempDir(store), dir_);
  }
  {
    ScopedEnv env("TMPDIR", std::nullopt);
    EXPECT_EQ(TempDir(store), "/tmp");
  }

  std::string custom = dir_ + "/custom/tmp";
  root_.setSetting("SysTmpDir", custom);
  EXPECT_EQ(TempDir(store), custom);
  EXPECT_TRUE(fs::is_directory(custom));

  std::string name = TempFileName(store);
  EXPECT_EQ(name.rfind(custom + "/tempfile_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  EXPECT_FALSE(fs::exists(name));
}

TEST_F(FileUtilTest, HumanSizeBoundaries) {
  // A unit changes only when the size exceeds the limit, and division drops the rest. So 1024 is
  // still bytes, 1025 / 1024 gives 1KB, 1048576 stays at 1024KB and one byte more becomes 1MB.
  struct Case {
    uintmax_t size;
    const char* want;
  } cases[] = {{0, "0bytes"},       {1024, "1024bytes"}, {1025, "1KB"},
               {1048576, "1024KB"}, {1048577, "1MB"},    {5 * 1048576 + 7, "5MB"}};
  for (const Case& c : cases) {
    std::string path = Make("size", "");
    // Setting the length gives a file of the wanted size without writing megabytes of content.
    fs::resize_file(path, c.size);
    EXPECT_EQ(FileHumanSize(path), c.want) << c.size;
  }
  EXPECT_EQ(FileHumanSize(dir_ + "/missing"), "ERR");
}

// The two functions subtract in opposite directions: minutes are first minus second, seconds are
// second minus first. The same pair therefore gives 60 and -3600. With -119 seconds the minutes
// are -1, where rounding down would give -2.
TEST(FileUtilTime, DistanceSenses) {
  const int64_t b = 1700000000;
  EXPECT_EQ(DistanceInMins(b + 3600, b), 60);
  EXPECT_EQ(DistanceInSeconds(b + 3600, b), -3600);
  EXPECT_EQ(DistanceInMins(b + 119, b), 1);
  EXPECT_EQ(DistanceInMins(b, b + 119), -1);  // toward zero, not down
  EXPECT_EQ(DistanceInSeconds(b, b + 119), 119);
}

TEST(FileUtilTime, LocalDateFormat) {
  {
    ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(TimeStampToDate(0), "1970-01-01 00:00:00");
    EXPECT_EQ(TimeStampToDateStr(1700000000), "2023-11-14 22:13:20");
  }
  // POSIX zone strings count westward, so "CET-1" is one hour ahead of UTC and the epoch reads
  // 01:00:00.
  ScopedEnv tz("TZ", "CET-1");
  EXPECT_EQ(TimeStampToDate(0), "1970-01-01 01:00:00");
  // A negative timestamp is a valid time before the epoch, not an error.
  EXPECT_EQ(TimeStampToDate(-1), "1970-01-01 00:59:59");
}

TEST_F(FileUtilTest, ScanDirWalksFilesInLexicalOrder) {
  std::string top = dir_ + "/tree";
  for (const char* rel : {"tree/b.txt", "tree/a.txt", "tree/a/z.txt", "tree/a/sub/y.txt", "tree/B.txt"}) {
    Make(rel, "x");
  }
  // An empty directory adds nothing to the result, since only files and links are listed.
  fs::create_directories(top + "/c/empty");
  fs::create_directory_symlink(top + "/a", top + "/link");  // listed, not followed

  Result<std::vector<std::string>> got = ScanDir(top);
  ASSERT_TRUE(got.ok()) << got.error().text;
  // Names are ordered byte by byte within each directory, so "B.txt" precedes "a". Sorting the
  // full paths would differ: '.' sorts before '/', which would put "a.txt" ahead of the contents
  // of "a".
  std::vector<std::string> want = {top + "/B.txt", top + "/a/sub/y.txt", top + "/a/z.txt",
                                   top + "/a.txt", top + "/b.txt",       top + "/link"};
  EXPECT_EQ(*got, want);

  // A trailing slash must not show up as a double slash in the returned paths.
  Result<std::vector<std::string>> trailing = ScanDir(top + "/");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(*trailing, want);
}

// Callers tell "absent" from other failures by the kind, never by the text.
TEST_F(FileUtilTest, ErrorsCarryTheirKind) {
  Make("file", "x");
  const std::string missing = dir_ + "/none";
  struct Case {
    const char* what;
    Result<std::string> got;
    ErrorKind kind;
  } cases[] = {
      {"read of a missing file", ReadWholeFile(missing), ErrorKind::NotFound},
      {"digest of a missing file", FileMD5(missing), ErrorKind::NotFound},
      {"read of a directory", ReadWholeFile(dir_), ErrorKind::Io},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.what;
    EXPECT_EQ(c.got.error().kind, c.kind) << c.what << ": " << c.got.error().text;
  }
  EXPECT_EQ(ScanDir(missing).error().kind, ErrorKind::NotFound);
}

TEST_F(FileUtilTest, ScanDirErrorsAndTrace) {
  std::string missing = dir_ + "/none";
  EXPECT_FALSE(ScanDir(missing).ok());
  Make("one/f", "x");

  ::testing::internal::CaptureStderr();
  Result<std::vector<std::string>> got = ScanDir(dir_ + "/one", true);
  Result<std::vector<std::string>> bad = ScanDir(missing, true);
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(err.find("Walk into  " + dir_ + "/one\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Walk into Directories:  1\n"), std::string::npos) << err;
  EXPECT_NE(err.find(missing + " " + bad.error().text + "\n"), std::string::npos) << err;
}

TEST_F(FileUtilTest, DigestsOfKnownContent) {
  std::string hello = Make("hello", "hello");
  std::string empty = Make("empty", "");
  std::string digits = Make("digits", "123456789");

  EXPECT_EQ(FileMD5(hello).value(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(FileMD5(empty).value(), "d41d8cd98f00b204e9800998ecf8427e");
  // 0xCBF43926 is the standard check value of CRC-32 for the digits 1 to 9, so it pins the
  // polynomial and the bit order.
  EXPECT_EQ(calculateCRC32(digits).value(), 0xCBF43926u);
  EXPECT_EQ(calculateCRC32(hello).value(), 0x3610A686u);

  // Content spanning several read chunks gives the digest of the whole.
  std::string big = Pattern(300000);
  std::string bigPath = Make("big", big);
  // The reference is computed by zlib in a single call over the whole buffer, independent of how
  // the file is read.
  uLong want = crc32(0L, reinterpret_cast<const Bytef*>(big.data()), static_cast<uInt>(big.size()));
  EXPECT_EQ(calculateCRC32(bigPath).value(), static_cast<uint32_t>(want));

  EXPECT_FALSE(FileMD5(dir_ + "/missing").ok());
  EXPECT_FALSE(calculateCRC32(dir_ + "/missing").ok());
}

TEST_F(FileUtilTest, CopyFile) {
  std::string content = Pattern(200000);
  std::string src = Make("src", content);
  std::string dst = Make("dst", std::string(500000, 'z'));  // longer: must be truncated
  ASSERT_TRUE(copyFile(src, dst).ok());
  EXPECT_EQ(testing::ReadFile(dst), content);

  // Copying a file onto itself must not empty it.
  EXPECT_FALSE(copyFile(src, src).ok());
  EXPECT_EQ(testing::ReadFile(src), content);

  EXPECT_FALSE(copyFile(dir_ + "/missing", dst).ok());
  // A missing parent directory of the target is an error; copyFile doesn't create it.
  EXPECT_FALSE(copyFile(src, dir_ + "/no/such/dir/dst").ok());
}

TEST_F(FileUtilTest, UncompressGzRoundTrip) {
  std::string content = Pattern(400000);
  std::string gz = MakeGz("data.gz", content);
  std::string out = dir_ + "/data";
  Status st = UncompressGZ(gz, out);
  ASSERT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(testing::ReadFile(out), content);

  // Concatenated members decompress to the concatenated contents.
  std::string multi = Make("multi.gz", testing::ReadFile(MakeGz("p1.gz", "first\n")) +
                                           testing::ReadFile(MakeGz("p2.gz", "second\n")));
  // The target still holds 400000 bytes from the first half, so this also shows that old output is
  // truncated.
  ASSERT_TRUE(UncompressGZ(multi, out).ok());
  EXPECT_EQ(testing::ReadFile(out), "first\nsecond\n");
}

TEST_F(FileUtilTest, UncompressGzErrors) {
  std::string out = dir_ + "/out";
  std::string gz = MakeGz("good.gz", Pattern(100000));
  std::string bytes = testing::ReadFile(gz);

  // The prefix tells which stage failed. Input without a gzip header fails while the reader is set
  // up; the other rows keep a valid header and fail later, during copying. The garbled row keeps
  // 20 bytes, more than the 10-byte fixed header, and replaces the next 200, so the length stays
  // the same.
  struct Case {
    std::string name;
    std::string content;
    std::string prefix;
  } cases[] = {
      {"plain.gz", "just text, not gzip\n", "Error creating Gzip Reader: "},
      {"empty.gz", "", "Error creating Gzip Reader: "},
      {"truncated.gz", bytes.substr(0, bytes.size() / 2), "Error copying data: " + out + " "},
      {"garbled.gz", bytes.substr(0, 20) + std::string(200, '\xff') + bytes.substr(220),
       "Error copying data: " + out + " "},
      {"trailing.gz", bytes + "junk", "Error copying data: " + out + " "},
  };
  for (const Case& c : cases) {
    std::string src = Make(c.name, c.content);
    Status st = UncompressGZ(src, out);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text.rfind(c.prefix, 0), 0u) << c.name << ": " << st.error().text;
    // Reader errors must name the source, whereas copy errors name the output, as their prefixes
    // show.
    if (c.prefix.rfind("Error creating Gzip Reader", 0) == 0) {
      EXPECT_NE(st.error().text.find(src), std::string::npos) << st.error().text;
    }
  }

  Status missing = UncompressGZ(dir_ + "/missing.gz", out);
  ASSERT_FALSE(missing.ok());
  // A source that can't be opened is reported without a stage prefix.
  EXPECT_EQ(missing.error().text.find("Error"), std::string::npos) << missing.error().text;

  std::string noDir = dir_ + "/no/such/out";
  // The archive is a good one, so the failure can come only from creating the output.
  Status create = UncompressGZ(gz, noDir);
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error().text.rfind("Error creating uncompressed file: " + noDir + " ", 0), 0u)
      << create.error().text;
}

TEST(FileUtilShell, OutputAndStatus) {
  testing::PrivateRoot root;
  // Both streams land in one output, in the order written. cat would block the test if it waited
  // for input; an empty stdin ends it at once.
  ShellResult ok = ExecuteShell("echo out; echo err >&2; cat");  // cat: stdin is empty
  ASSERT_TRUE(ok.status.ok()) << ok.status.error().text;
  EXPECT_EQ(ok.output, "out\nerr\n");

  ShellResult fail = ExecuteShell("echo partial; exit 3");
  ASSERT_FALSE(fail.status.ok());
  EXPECT_EQ(fail.status.error().text, "exit status 3");
  // Output written before a failure is still returned.
  EXPECT_EQ(fail.output, "partial\n");

  // $$ is the shell's own process id, so the shell itself dies from the signal and has no exit
  // status to report.
  ShellResult killed = ExecuteShell("kill -TERM $$");
  ASSERT_FALSE(killed.status.ok());
  EXPECT_EQ(killed.status.error().text.rfind("signal: ", 0), 0u) << killed.status.error().text;
}

}  // namespace
}  // namespace dz
