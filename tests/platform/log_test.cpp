#include "platform/log.h"
#include <optional>
#include "base/clock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fd_pressure.h"
#include "platform/settings.h"
#include "testutil.h"

// Counts how often a log line formats its arguments.
struct FormatProbe {};
// Raised by the formatter below, so a test can tell whether a line's arguments were formatted at
// all.
std::atomic<int> g_probeFormatted{0};

// A specialisation has to stand in a namespace that encloses fmt, hence here and not inside dz.
template <>
struct fmt::formatter<FormatProbe> : fmt::formatter<std::string_view> {
  auto format(const FormatProbe&, fmt::format_context& ctx) const {
    ++g_probeFormatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace dz {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

constexpr int64_t kT = 1692000000;  // 2023-08-14 08:00:00 UTC
// Atomic because writer threads read the clock while they log.
std::atomic<int64_t> g_now{kT};
int64_t TestClock() { return g_now.load(); }

// Splits at line feeds and keeps a tail that lacks one, marked, so that a cut-off line fails a
// comparison instead of passing unnoticed: "a\nb" gives "a" and "<unterminated>b", while "a\n"
// gives just "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start != text.size()) out.push_back("<unterminated>" + text.substr(start));
  return out;
}

// Removes only sequences that set colours or text style, those ending in 'm'; other control bytes
// stay visible to the checks.
std::string StripColours(const std::string& text) {
  static const std::regex escapes("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, escapes, "");
}

// Sends standard error into a file until Text() is called or the object dies.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    // Text buffered so far still belongs to the old destination and must leave before the
    // descriptor is replaced.
    std::fflush(stderr);
    // This duplicate keeps the original standard error open while descriptor 2 points at the file.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  // A copy would restore and close the same saved descriptor a second time.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string Text() {
    // Restoring first flushes everything into the file before it is read, and lets later failure
    // messages reach the real standard error.
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    // A negative value means that standard error is already restored, so the destructor does
    // nothing after Text().
    if (saved_ < 0) return;
    // Flushed while the redirection still stands, so that pending text ends up in the capture
    // file.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// A fresh root with var/log, a fixed clock, the test's own settings and debug and trace
// off; the test opens the logs itself after choosing its switches. The process-wide
// switches are restored after.
class LogTest : public ::testing::Test {
 protected:
  std::optional<dz::clock::ScopedClock> clock_;
  void SetUp() override {
    fs::create_directories(root_.at("/var/log"));
    savedDebug_ = log::DebugOn();
    savedTrace_ = log::TraceOn();
    SetSwitches(false, false);
    SetFlow(0, "");
    g_now = kT;
    clock_.emplace(&TestClock);
  }
  void TearDown() override {
    clock_.reset();
    SetSwitches(savedDebug_, savedTrace_);
  }
  // Sets both as given: switching trace on also switches debug on, so debug comes after.
  static void SetSwitches(bool debug, bool trace) {
    log::SetTrace(trace);
    log::SetDebug(debug);
  }
  void SetFlow(int64_t on, const std::string& path) {
    store_.Update([&](settings::Config& c) {
      c.DizidoDUrozavaLogFlow = on;
      c.DizidoDUrozavaLogFlowPath = path;
    });
  }
  bool OpenLogs() const { return log::OpenLogs(*store_.Current()); }
  std::string MainLog() const { return root_.at("/var/log/dizidodurozava.log"); }
  std::string ServiceLog() const { return root_.at("/var/log/dizidodurozava-service.log"); }
  std::string FlowFile() const { return root_.at("/var/log/flow.log"); }

  testing::PrivateRoot root_;
  settings::Store store_{{}};
  bool savedDebug_ = false;
  bool savedTrace_ = false;
};

TEST_F(LogTest, WritesJsonMembersInOrder) {
  ASSERT_TRUE(OpenLogs());
  log::Info().Str("a", "x").Int("n", -5).Bool("b", true).Err("boom").Msg("hello");
  log::Warn().Str("q", "say \"hi\"\n\t\x01\\").Msg("");
  log::Error().Msgf("{} of {}", 3, "four");
  log::Main(log::Level::Warn).Str("ip", "203.0.113.9").Msg("BAD");

  EXPECT_EQ(ReadFile(ServiceLog()),
            R"({"level":"info","a":"x","n":-5,"b":true,"error":"boom","time":1692000000,)"
            R"("message":"hello"})"
            "\n"
            R"({"level":"warn","q":"say \"hi\"\n\t\u0001\\","time":1692000000})"
            "\n"
            R"({"level":"error","time":1692000000,"message":"3 of four"})"
            "\n");
  EXPECT_EQ(ReadFile(MainLog()), R"({"level":"warn","ip":"203.0.113.9","time":1692000000,"message":"BAD"})"
                                 "\n");
}

TEST_F(LogTest, TimeIsUnixSecondsOfWriting) {
  dz::clock::ScopedClock systemClock(nullptr);
  ASSERT_TRUE(OpenLogs());
  int64_t before = std::time(nullptr);
  log::Info().Msg("now");
  int64_t after = std::time(nullptr);

  const std::regex form(R"(\{"level":"info","time":(\d+),"message":"now"\}\n)");
  std::smatch m;
  std::string text = ReadFile(ServiceLog());
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  int64_t t = std::stoll(m[1]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST_F(LogTest, DebugAndTraceOnlyInTheirModes) {
  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace ? "trace mode" : "no trace mode");
    fs::remove(ServiceLog());
    SetSwitches(false, trace);
    ASSERT_TRUE(OpenLogs());
    int formatted = g_probeFormatted;

    EXPECT_FALSE(log::Debug().enabled());
    EXPECT_EQ(log::Trace().enabled(), trace);
    log::Debug().Str("k", "v").Msgf("debug {}", FormatProbe{});
    log::Trace().Msgf("trace {}", FormatProbe{});
    log::Info().Msg("info");

    std::string want = trace ? R"({"level":"trace","time":1692000000,"message":"trace probe"})"
                               "\n"
                             : "";
    want += R"({"level":"info","time":1692000000,"message":"info"})"
            "\n";
    EXPECT_EQ(ReadFile(ServiceLog()), want);
    EXPECT_EQ(g_probeFormatted - formatted, trace ? 1 : 0) << "disabled lines format nothing";
  }
}

TEST_F(LogTest, ConsoleFormInDebugMode) {
  const char* oldTz = std::getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  SetSwitches(true, true);
  StderrCapture capture(root_.at("/stderr"));
  ASSERT_TRUE(OpenLogs());

  struct Case {
    int64_t secondsAfterT;
    log::Line line;
    std::string want;
  };
  Case cases[] = {
      {0, log::Trace(), "8:00AM TRC trace line"},
      {-8 * 3600 + 7 * 60, log::Debug(), "12:07AM DBG debug line"},
      {4 * 3600 + 5 * 60, log::Info(), "12:05PM INF info line"},
      {15 * 3600 + 59 * 60, log::Warn(), "11:59PM WRN warn line"},
      {2 * 3600 + 30 * 60, log::Error(), "10:30AM ERR error line"},
      {0, log::Main(log::Level::Info), "8:00AM INF main line"},
  };
  for (Case& c : cases) {
    g_now = kT + c.secondsAfterT;
    std::string word = c.want.substr(c.want.find(' ', c.want.find(' ') + 1) + 1);
    c.line.Str("ip", "203.0.113.9").Int("port", 22).Err("boom").Msg(word);
  }
  std::string text = capture.Text();
  if (oldTz) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  EXPECT_NE(text.find('\x1b'), std::string::npos) << "console lines are coloured";
  std::vector<std::string> lines = Lines(StripColours(text));
  ASSERT_EQ(lines.size(), std::size(cases)) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], cases[i].want + " ip=203.0.113.9 port=22 error=boom");
  }
  EXPECT_FALSE(fs::exists(ServiceLog()));
  EXPECT_FALSE(fs::exists(MainLog()));
}

// Text from the network (a Host header, a syslog datagram) must leave every line
// readable as JSON: broken UTF-8 becomes U+FFFD, well-formed UTF-8 is kept.
TEST_F(LogTest, OutsideBytesLeaveValidJson) {
  const std::string kBad = "\xef\xbf\xbd";  // U+FFFD as it reads back
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"caf\xe9\xff", "caf" + kBad + kBad},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f"},
      {"\xc0\xaf", kBad + kBad},                                      // overlong "/"
      {"\xed\xa0\x80", kBad + kBad + kBad},                           // surrogate
      {"\xf4\x90\x80\x80", kBad + kBad + kBad + kBad},                // past U+10FFFF
      {"ok\xe2\x82", "ok" + kBad + kBad},                             // cut at the end
      {std::string("\xe2\x82") + "a\x80", kBad + kBad + "a" + kBad},  // cut, then a stray byte
      {"line\n\x1b[31m\"q\"\\", "line\n\x1b[31m\"q\"\\"},
  };
  ASSERT_TRUE(OpenLogs());
  for (const Case& c : cases) log::Info().Str(c.in, c.in).Msg(c.in);

  std::vector<std::string> lines = Lines(ReadFile(ServiceLog()));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    nlohmann::ordered_json line;
    ASSERT_NO_THROW(line = nlohmann::ordered_json::parse(lines[i]));
    EXPECT_EQ(line[cases[i].want], cases[i].want);
    EXPECT_EQ(line["message"], cases[i].want);
  }
  EXPECT_EQ(log::JsonQuote("\xff"), "\"\\ufffd\"");
}

// In debug mode a message is one console line whatever it carries: a line feed or a
// terminal escape from outside must not start a forged line or recolour the screen.
TEST_F(LogTest, ConsoleEscapesControlCharacters) {
  log::SetDebug(true);
  StderrCapture capture(root_.at("/stderr"));
  ASSERT_TRUE(OpenLogs());
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"x\n8:00AM INF forged", "x\\n8:00AM INF forged"},
      {"\x1b[2J\x1b[31mred\r\t", "\\x1b[2J\\x1b[31mred\\r\\t"},
      {std::string("nul\0bell\a\x7f", 10), "nul\\x00bell\\x07\\x7f"},
      {std::string("csi\xc2\x9b") + "31m", "csi\\u009b31m"},  // a C1 control, in UTF-8
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad\xe9\xff", "bad\\xe9\\xff"},
  };
  for (const Case& c : cases) log::Warn().Str("v", c.in).Msg(c.in);
  std::vector<std::string> lines = Lines(StripColours(capture.Text()));

  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_TRUE(line.ends_with(" WRN " + cases[i].want + " v=" + cases[i].want)) << line;
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
    })) << line;
  }
}

TEST_F(LogTest, FatalEndsProcessWithStatusOne) {
  ASSERT_TRUE(OpenLogs());
  EXPECT_EXIT(log::Fatal().Err("broken").Msg("stopping"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(ServiceLog()),
            R"({"level":"fatal","error":"broken","time":1692000000,"message":"stopping"})"
            "\n");

  log::SetDebug(true);
  EXPECT_EXIT(
      {
        OpenLogs();
        log::Fatal().Msg("stopping");
      },
      ::testing::ExitedWithCode(1), "FTL.* stopping");
}

TEST_F(LogTest, FlowRecordMembersInOrder) {
  OpenLogs();
  log::FlowLog("203.0.113.9", "192.0.2.1", 51515, 443, "TCP", "BAD", "CN");
  EXPECT_FALSE(fs::exists(FlowFile())) << "flow logging is off";

  SetFlow(1, FlowFile());
  ASSERT_TRUE(OpenLogs());
  log::FlowLog("203.0.113.9", "192.0.2.1", 51515, 443, "TCP", "BAD", "CN");
  log::FlowLog("198.51.100.4", "192.0.2.1", 53, 40000, "UDP", "UNKNOWN", "");
  EXPECT_EQ(ReadFile(FlowFile()),
            R"({"level":"info","module":"brimtapcap","src":"203.0.113.9","srcport":51515,)"
            R"("dst":"192.0.2.1","dstport":443,"proto":"TCP","country":"CN","reputation":"BAD",)"
            R"("time":1692000000,"message":"Statistics"})"
            "\n"
            R"({"level":"info","module":"brimtapcap","src":"198.51.100.4","srcport":53,)"
            R"("dst":"192.0.2.1","dstport":40000,"proto":"UDP","country":"",)"
            R"("reputation":"UNKNOWN",)"
            R"("time":1692000000,"message":"Statistics"})"
            "\n");
}

TEST_F(LogTest, DebugModeLeavesLogFilesAloneButWritesFlow) {
  log::SetDebug(true);
  SetFlow(1, FlowFile());
  StderrCapture capture(root_.at("/stderr"));
  ASSERT_TRUE(OpenLogs());
  log::Info().Msg("service line");
  log::Main(log::Level::Info).Msg("main line");
  log::FlowLog("203.0.113.9", "192.0.2.1", 1, 2, "TCP", "GOOD", "DE");
  std::string console = StripColours(capture.Text());

  EXPECT_FALSE(fs::exists(ServiceLog()));
  EXPECT_FALSE(fs::exists(MainLog()));
  EXPECT_EQ(Lines(ReadFile(FlowFile())).size(), 1u);
  EXPECT_NE(ReadFile(FlowFile()).find(R"("reputation":"GOOD")"), std::string::npos);
  EXPECT_NE(console.find("INF service line"), std::string::npos) << console;
  EXPECT_NE(console.find("INF main line"), std::string::npos) << console;
  EXPECT_EQ(console.find("Statistics"), std::string::npos) << "flow records stay in their file";
}

TEST_F(LogTest, UnopenableLogEndsProcess) {
  ASSERT_TRUE(OpenLogs());
  std::string flowPath = root_.at("/missing/flow.log");
  SetFlow(1, flowPath);
  EXPECT_EXIT(OpenLogs(), ::testing::ExitedWithCode(1), "");
  std::string text = ReadFile(ServiceLog());
  EXPECT_TRUE(text.starts_with(R"({"level":"fatal","error":")")) << text;
  EXPECT_TRUE(
      text.ends_with(R"(,"time":1692000000,"message":"Failed to open log file )" + flowPath + "\"}\n"))
      << text;

  SetFlow(0, "");
  fs::remove_all(root_.at("/var/log"));
  EXPECT_EXIT(OpenLogs(), ::testing::ExitedWithCode(1), "");
}

// Writers keep logging while the files are renamed away and reopened, as a rotation
// does: every line must arrive exactly once, whole, in a file of its own log.
TEST_F(LogTest, ReopenUnderConcurrentWritersLosesAndTearsNothing) {
  ASSERT_TRUE(OpenLogs());
  constexpr int kWriters = 4, kLines = 3000;
  const std::string pad(300, 'p');
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        log::Line line = i % 2 ? log::Info() : log::Main(log::Level::Info);
        line.Int("w", w).Int("i", i).Str("pad", pad).Msg("concurrent");
      }
      --running;
    });
  }
  for (int round = 0; running > 0; ++round) {
    std::string suffix = "." + std::to_string(round);
    fs::rename(MainLog(), MainLog() + suffix);
    fs::rename(ServiceLog(), ServiceLog() + suffix);
    OpenLogs();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& t : writers) t.join();

  std::map<std::pair<int, int>, int> seen;
  for (const auto& entry : fs::directory_iterator(root_.at("/var/log"))) {
    std::string name = entry.path().filename().string();
    bool service = name.starts_with("dizidodurozava-service.log");
    for (const std::string& line : Lines(ReadFile(entry.path().string()))) {
      int w = -1, i = -1;
      std::sscanf(line.c_str(), R"({"level":"info","w":%d,"i":%d)", &w, &i);
      std::string want = R"({"level":"info","w":)" + std::to_string(w) + R"(,"i":)" + std::to_string(i) +
                         R"(,"pad":")" + pad + R"(","time":1692000000,"message":"concurrent"})";
      ASSERT_EQ(line, want) << name;
      EXPECT_EQ(service, i % 2 == 1) << name << ": " << line;
      ++seen[{w, i}];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << "/" << key.second;
}

}  // namespace
}  // namespace dz

namespace dz {
namespace {

// A full disk cuts a line short (the file-size limit stands in for it, in a child); the
// next line then starts on a line of its own. When the file was emptied meanwhile to free
// space, the fragment is gone and the next line starts the file: no empty first line.
TEST_F(LogTest, LineAfterATornOneStartsCleanAlsoInAnEmptiedFile) {
  for (const bool emptied : {false, true}) {
    SCOPED_TRACE(emptied ? "file emptied after the torn line" : "file kept");
    fs::remove(ServiceLog());
    ASSERT_TRUE(OpenLogs());
    const int status = testing::RunInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit full{20, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 1;
      log::Info().Msg("this line does not fit on the disk");
      rlimit space{RLIM_INFINITY, RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &space) != 0) return 2;
      if (emptied && ::truncate(ServiceLog().c_str(), 0) != 0) return 3;
      log::Info().Msg("after");
      return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string after = R"({"level":"info","time":1692000000,"message":"after"})"
                              "\n";
    const std::string fragment = R"({"level":"info","tim)";
    EXPECT_EQ(ReadFile(ServiceLog()), emptied ? after : fragment + "\n" + after);
  }
}

}  // namespace
}  // namespace dz
