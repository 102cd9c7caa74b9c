/*
 * Drives log::WriteToSyslog and log::SyslogStamp against a datagram socket that the fixture binds
 * at dev/log below a private root. The tests write through the client, take the datagrams back
 * with Receive and match them against the expected stamp, tag and text. SetUp has to bind before
 * the first write, because a datagram sent with no receiver is lost. The stamp test needs no
 * socket, but changes the process's time zone and puts it back.
 */
#include "platform/syslog_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testutil.h"

namespace dz {
namespace {

namespace fs = std::filesystem;

// "Mmm dd" of the local date, as the syslog stamp shows it.
std::string LocalDay(time_t t) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tmv {};
  localtime_r(&t, &tmv);
  char day[3];
  // Room for two digits and the terminator; %2d pads a single digit with a space, so the 1st gives
  // " 1".
  std::snprintf(day, sizeof day, "%2d", tmv.tm_mday);
  return std::string(kMonths[tmv.tm_mon]) + " " + day;
}

// Stands in for the host's syslog service: a datagram socket at the root's dev/log.
class SyslogClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.at("/dev"));
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root_.at("/dev/log");
    // Strictly less, because the strcpy below also writes the terminator and checks no bound.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override { CloseReceiver(); }
  void CloseReceiver() {
    // A test may have closed the receiver itself; fd_ then holds -1 and the second call, from
    // TearDown, closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Next datagram, or "<none>" after a generous wait.
  std::string Receive() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "<none>";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }

  testing::PrivateRoot root_;
  int fd_ = -1;
};

TEST_F(SyslogClientTest, SendsKernelInfoLine) {
  struct Case {
    std::string line, text;
  };
  const Case cases[] = {
      {"IN=eth0 OUT= SRC=203.0.113.9 DST=192.0.2.1 PROTO=TCP SPT=4444 DPT=22",
       "IN=eth0 OUT= SRC=203.0.113.9 DST=192.0.2.1 PROTO=TCP SPT=4444 DPT=22\n"},
      {"already ends\n", "already ends\n"},
      {"x", "x\n"},
  };
  // <6> is facility 0 (kernel) times 8 plus severity 6 (info). The hour alternation takes group 2,
  // so the text is group 3; [\s\S] lets it span the newline, which a dot would not match.
  const std::regex form(R"(<6>([A-Z][a-z]{2} [ 123]\d) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d kernel\[)" +
                        std::to_string(::getpid()) + R"(\]: ([\s\S]*))");
  for (const Case& c : cases) {
    time_t before = std::time(nullptr);
    log::WriteToSyslog(c.line);
    time_t after = std::time(nullptr);
    std::string got = Receive();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m, form)) << got;
    // The write may straddle midnight, so the day before or after it is accepted.
    EXPECT_TRUE(m[1] == LocalDay(before) || m[1] == LocalDay(after)) << got;
    EXPECT_EQ(m[3], c.text);
  }
}

TEST(SyslogStampTest, LocalTimeWithSpacePaddedDay) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "JST-9", 1);  // UTC+9, so a UTC stamp would show
  ::tzset();
  // 1692000000 is 08:00:00 UTC, nine hours on is 17:00:00; 1672502400 is still 31 December in UTC.
  const std::pair<int64_t, std::string> cases[] = {
      {1692000000, "Aug 14 17:00:00"},
      {1693526400, "Sep  1 09:00:00"},
      {1672502400, "Jan  1 01:00:00"},
      {1691990000, "Aug 14 14:13:20"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(log::SyslogStamp(t), want) << t;
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(SyslogClientTest, EmptyLineSendsNothing) {
  log::WriteToSyslog("");
  log::WriteToSyslog("after");
  // Datagrams keep their order here, so anything sent for the empty line would be read first.
  std::string got = Receive();
  EXPECT_NE(got.find("kernel["), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with(": after\n")) << got;
}

TEST_F(SyslogClientTest, UnreachableServiceDropsQuietly) {
  CloseReceiver();  // the socket file stays behind, nobody listens
  log::WriteToSyslog("lost line");
  fs::remove(root_.at("/dev/log"));
  log::WriteToSyslog("lost line");
  fs::remove_all(root_.at("/dev"));
  log::WriteToSyslog("lost line");
}

TEST_F(SyslogClientTest, ConcurrentCallersSendWholeLines) {
  constexpr int kThreads = 4, kLines = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        log::WriteToSyslog("SRC=" + std::to_string(t) + " SEQ=" + std::to_string(i) + " " +
                           std::string(200, 'p'));
      }
    });
  }
  std::vector<std::string> received;
  for (int n = 0; n < kThreads * kLines; ++n) {
    received.push_back(Receive());
    if (received.back() == "<none>") break;
  }
  for (auto& s : senders) s.join();

  const std::regex form(R"(<6>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d kernel\[\d+\]: )"
                        R"((SRC=\d SEQ=\d+) p{200}\n)");
  std::set<std::string> seen;
  for (const std::string& got : received) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m, form)) << got;
    seen.insert(m[1]);
  }
  // 400 datagrams with 400 distinct SRC and SEQ pairs leave no room for a loss or a duplicate.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace dz
