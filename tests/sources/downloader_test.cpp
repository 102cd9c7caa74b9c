// The downloader against real servers on loopback: the list server (plain and TLS with a
// CA made for the run), hostile answers, and a real tinyproxy for both proxy sources.
#include "sources/downloader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/unique_fd.h"
#include "fakes/list_server.h"
#include "fakes/test_ca.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "testutil.h"

// POSIX leaves this declaration to the program. TinyProxy hands it to posix_spawn so that the
// child gets the same environment as the test.
extern char** environ;

namespace dz::sources {
namespace {

namespace fs = std::filesystem;
using testing::ListServer;
using testing::ReadFile;
using testing::WriteFile;
using Kind = ListServer::Kind;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTestLimit{1500};
// This is 4194304 bytes, the number that the errors for oversized bodies must quote.
constexpr int64_t kTestMaxFile = 4 << 20;
// Far above the test limit: only a download that ignores the limit comes near it.
constexpr auto kStallBound = std::chrono::seconds(12);
// The returned error has its cause directly after the colon, while the plain log puts a space
// between them. The tests cut this prefix off and build both forms from the rest.
constexpr std::string_view kCopyPrefix = "Failed to copy response body to file:";

// A loopback TCP port that was free a moment ago.
int FreePort() {
  // The port in addr stays zero, so bind lets the kernel choose a free one and getsockname reads
  // it back. Nothing reserves the port after the return, so callers should use it soon.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

// A completed connect is the whole test; no data is sent and the connection is dropped on return.
bool Accepts(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Debian's tinyproxy in the foreground on a free loopback port, with its own
// configuration and log in `dir`. Users "user" and "us" (both password "pass") exist
// when auth is on.
class TinyProxy {
 public:
  TinyProxy(const std::string& dir, bool auth) : log_(dir + "/tinyproxy.log") {
    port_ = FreePort();
    const std::string conf = dir + "/tinyproxy.conf";
    // The configuration must be complete before the process starts. ViaProxyName fixes the name in
    // the Via header, which ThroughProxy later looks for in the requests that reach the list
    // server.
    WriteFile(conf, "Port " + std::to_string(port_) +
                        "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\nAllow 127.0.0.1\n"
                        "ViaProxyName \"tinyproxy\"\n" +
                        (auth ? "BasicAuth user pass\nBasicAuth us pass\n" : ""));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added: standard output is opened on the log first,
    // then standard error is made a copy of it. The other way round, errors would go to the test's
    // own output.
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // With -d tinyproxy does not detach, so pid_ is the proxy itself and the destructor can signal
    // it and wait for it.
    std::vector<std::string> args = {"/usr/bin/tinyproxy", "-d", "-c", conf};
    // These pointers refer to the strings in args, so args must stay unchanged until posix_spawn
    // returns. The null pointer ends the list.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Up to 500 tries with 10 ms between them give the proxy about five seconds to start
    // listening. The loop ends at once when the spawn failed or the port answers.
    for (int i = 0; i < 500 && pid_ > 0 && !Accepts(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TinyProxy() {
    // The guard matters because kill treats -1 as every process the caller may signal and 0 as the
    // caller's process group. After a real start the wait reaps the child, so no zombie remains.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The port is probed again, so a proxy that started but never came to listen is reported as not
  // ok.
  bool ok() const { return pid_ > 0 && Accepts(port_); }
  int port() const { return port_; }
  std::string log() const { return ReadFile(log_); }

 private:
  std::string log_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// A fresh private root with open logs, no proxy settings, and a downloader with a short
// exchange limit and a small file cap; the log switches are restored after.
class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = log::DebugOn();
    savedTrace_ = log::TraceOn();
    log::SetTrace(false);
    log::SetDebug(false);
    fs::create_directories(root_.at("/var/log"));
    ASSERT_TRUE(log::OpenLogs(*store_.Current()));
    ASSERT_TRUE(server_.ok());
  }
  void TearDown() override {
    log::SetTrace(savedTrace_);
    log::SetDebug(savedDebug_);
  }

  std::string Out(const std::string& name = "list.txt") const { return root_.at("/out/" + name); }
  void ProxyIni(const std::string& content) const {
    WriteFile(root_.at("/etc/brimta-postfix/settings/Daemons/BrimtaProxySettings"), content);
  }

  // GetFile with standard error captured.
  Status Fetch(const std::string& url, const std::string& out, std::string* err) {
    fs::create_directories(fs::path(out).parent_path());
    ::testing::internal::CaptureStderr();
    Status st = downloads_.GetFile(url, out);
    *err = ::testing::internal::GetCapturedStderr();
    return st;
  }

  testing::PrivateRoot root_;
  testing::ScopedNoProxyEnv noProxyEnv_;
  ListServer server_;
  settings::Store store_{{}};
  Downloader downloads_{store_, {kTestLimit, kTestMaxFile}};
  bool savedDebug_ = false, savedTrace_ = false;
};

// Matches the plain log's line start, a date with slashes and a time with colons, up to and
// including the space before the message.
const std::regex kPlainPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// A final newline adds no empty line, and a last line without a newline is still kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ProgressLines(const std::string& err) {
  std::vector<std::string> found;
  for (const auto& line : Lines(err)) {
    if (line.find("Downloaded: ") != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST_F(DownloaderTest, StreamsBodyToFileWithProgressLines) {
  // The body is 200000 letters plus 9 bytes for the address and its two newlines, so the last
  // progress line must read 200009/200009.
  const std::string body = std::string(200000, 'a') + "\n1.2.3.4\n";
  server_.Set("/list.txt", ListServer::Body(body));
  std::string err;
  ASSERT_TRUE(Fetch(server_.Url("/list.txt"), Out(), &err).ok()) << err;
  EXPECT_EQ(ReadFile(Out()), body);
  auto progress = ProgressLines(err);
  // This has to be an ASSERT, since back() on an empty vector below would be undefined.
  ASSERT_FALSE(progress.empty());
  for (const auto& line : progress) EXPECT_TRUE(std::regex_search(line, kPlainPrefix)) << line;
  const std::string total = std::to_string(body.size());
  EXPECT_TRUE(progress.back().ends_with("Downloaded: " + total + "/" + total + " bytes (100.00%)"))
      << progress.back();
  EXPECT_EQ(server_.LastHeader("/list.txt", "User-Agent"), "dizidodurozava/" DZ_VERSION);
}

// A chunked answer carries no length, so there is no total to count against; the body must still
// arrive whole.
TEST_F(DownloaderTest, NoProgressLinesWithoutContentLength) {
  server_.Set("/chunked.txt", [] {
    auto route = ListServer::Of(Kind::Chunked);
    route.body = "5.6.7.8\n9.9.9.0/24\n";
    return route;
  }());
  std::string err;
  ASSERT_TRUE(Fetch(server_.Url("/chunked.txt"), Out(), &err).ok()) << err;
  EXPECT_EQ(ReadFile(Out()), "5.6.7.8\n9.9.9.0/24\n");
  EXPECT_TRUE(ProgressLines(err).empty()) << err;
}

TEST_F(DownloaderTest, DebugModeReportsSizeAndUnparsableLength) {
  log::SetDebug(true);
  store_.switches.downloadHeaders = true;
  server_.Set("/sized.txt", [] {
    auto route = ListServer::Body("1.2.3.4\n");
    route.headers = {{"X-List", "v1"}};
    return route;
  }());
  // An overflowing length is no error to libcurl (the body is chunked) but does not parse.
  server_.Set("/odd.txt", [] {
    auto route = ListServer::Of(Kind::Chunked);
    route.body = "1.2.3.4\n";
    route.headers = {{"Content-Length", "99999999999999999999"}};
    return route;
  }());
  std::string err;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Fetch(server_.Url("/sized.txt"), Out(), &err).ok()) << err;
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find(" Remote size:  8\n"), std::string::npos) << err;
  EXPECT_NE(out.find("Header  [X-List]: \"v1\"\n"), std::string::npos) << out;

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Fetch(server_.Url("/odd.txt"), Out(), &err).ok()) << err;
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find(" Failed to parse Content-Length header: >  parsing \"99999999999999999999\": value out "
                     "of range\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(ProgressLines(err).empty()) << err;
}

TEST_F(DownloaderTest, FollowsRedirectsUpToTen) {
  server_.Set("/old.txt", ListServer::RedirectTo("/new.txt", 301));
  server_.Set("/new.txt", ListServer::Body("1.2.3.4\n"));
  server_.Set("/loop", ListServer::RedirectTo("/loop"));
  std::string err;
  ASSERT_TRUE(Fetch(server_.Url("/old.txt"), Out(), &err).ok()) << err;
  EXPECT_EQ(ReadFile(Out()), "1.2.3.4\n");

  log::SetDebug(true);
  Status st = Fetch(server_.Url("/loop"), Out("loop"), &err);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("redirects"), std::string::npos) << st.error().text;
  EXPECT_EQ(server_.Requests("/loop"), 11);  // the first request and ten redirects
  EXPECT_NE(err.find(" Failed to send GET request: " + st.error().text), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(Out("loop")));
}

// A refused answer leaves an existing output file as it was.
TEST_F(DownloaderTest, NonOkStatusFailsWithStatusLineAndTouchesNothing) {
  struct Case {
    std::string path;
    ListServer::Route route;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"/missing.txt", ListServer::Of(Kind::Body), "404 Not Found"},
      {"/boom.txt", ListServer::Body("oops", 500), "500 Internal Server Error"},
      {"/teapot.txt", ListServer::Body("short and stout", 418), "418 I'm a teapot"},
      {"/via-redirect.txt", ListServer::RedirectTo("/missing.txt"), "404 Not Found"},
  };
  server_.Set("/boom.txt", cases[1].route);
  server_.Set("/teapot.txt", cases[2].route);
  server_.Set("/via-redirect.txt", cases[3].route);
  for (const auto& c : cases) {
    WriteFile(Out(), "previous\n");
    std::string err;
    Status st = Fetch(server_.Url(c.path), Out(), &err);
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(st.error().text, "Failed to retrieve file information: Status code: " + c.status) << c.path;
    EXPECT_EQ(ReadFile(Out()), "previous\n") << c.path;
  }
  log::SetDebug(true);
  std::string err;
  ASSERT_FALSE(Fetch(server_.Url("/missing.txt"), Out(), &err).ok());
  EXPECT_NE(err.find(" Failed to retrieve file information: 404 Not Found\n"), std::string::npos) << err;
}

// Every hostile answer ends with its own error within the limit; an error after the head
// arrived is a copy error, one before it a transport error.
TEST_F(DownloaderTest, HostileServersEndTheDownloadWithinTheLimit) {
  // copyError selects which of the two error forms is expected. The detail is only searched for,
  // since the text around it differs between cases.
  struct Case {
    std::string path;
    ListServer::Route route;
    bool copyError;
    std::string detail;
  };
  // One helper fills the fields for all the kinds. The interval of 100 ms is far below the limit
  // of 1500 ms, so a slow answer has to be ended by the limit on the whole exchange.
  auto route = [](Kind kind, int64_t length) {
    auto r = ListServer::Of(kind);
    r.length = length;
    r.body = "1.2.3.4\n";
    r.interval = std::chrono::milliseconds(100);
    return r;
  };
  // For /short the server promises 1000 bytes and sends the 8 of the body, which leaves 992. For
  // /huge it announces 2^40 bytes, far above the cap of 4194304, and /endless has to hit the same
  // cap with a length of zero in its route.
  const std::vector<Case> cases = {
      {"/short", route(Kind::ShortBody, 1000), true, "transfer closed with 992 bytes remaining"},
      {"/huge", route(Kind::Huge, int64_t{1} << 40), true, "response body larger than 4194304 bytes"},
      {"/endless", route(Kind::Endless, 0), true, "response body larger than 4194304 bytes"},
      {"/drip", route(Kind::SlowDrip, 0), true, "timed out"},
      {"/drip-sized", route(Kind::SlowDrip, 100000), true, "timed out"},
      {"/no-head", route(Kind::SlowHeaders, 0), false, "timed out"},
  };
  for (const auto& c : cases) server_.Set(c.path, c.route);
  for (const auto& c : cases) {
    // Dropping the slash gives each case its own file, so the checks on size and existence cannot
    // see the output of an earlier one.
    const std::string out = Out(c.path.substr(1));
    std::string err;
    const auto start = Clock::now();
    Status st = Fetch(server_.Url(c.path), out, &err);
    EXPECT_LT(Clock::now() - start, kStallBound) << c.path;
    ASSERT_FALSE(st.ok()) << c.path;
    const std::string& text = st.error().text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << c.path << ": " << text;
    if (c.copyError) {
      ASSERT_TRUE(text.starts_with(kCopyPrefix)) << c.path << ": " << text;
      const std::string cause = text.substr(kCopyPrefix.size());
      EXPECT_NE(err.find(" " + std::string(kCopyPrefix) + " " + cause + "\n"), std::string::npos)
          << c.path << ": " << err;
      // A partial file may remain after a copy error but must not exceed the cap. file_size throws
      // when the file is missing, so this also shows that it had been created.
      EXPECT_LE(fs::file_size(out), static_cast<uintmax_t>(kTestMaxFile)) << c.path;
    } else {
      EXPECT_FALSE(text.starts_with("Failed")) << c.path << ": " << text;
      // Without a response head the download never gets as far as opening the output file.
      EXPECT_FALSE(fs::exists(out)) << c.path;
    }
  }
}

TEST_F(DownloaderTest, OutputFileThatCannotBeCreated) {
  server_.Set("/list.txt", ListServer::Body("1.2.3.4\n"));
  const std::string out = root_.at("/no/such/dir/list.txt");
  log::SetDebug(true);
  ::testing::internal::CaptureStderr();
  Status st = downloads_.GetFile(server_.Url("/list.txt"), out);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.ok());
  const std::string cause = "open " + out + ": No such file or directory";
  EXPECT_EQ(st.error().text, "Failed to create output file: " + out + " with error " + cause);
  EXPECT_NE(err.find(" Failed to create output file: " + out + "  With error  " + cause + "\n"),
            std::string::npos)
      << err;
}

TEST_F(DownloaderTest, TransportErrorsAreReturned) {
  std::string err;
  // Nothing listens on the port FreePort has just given up, so the connection is refused.
  const int closed = FreePort();
  Status refused = Fetch("http://127.0.0.1:" + std::to_string(closed) + "/list.txt", Out(), &err);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().text.empty());
  EXPECT_TRUE(err.empty()) << "transport errors reach the plain log only in debug mode: " << err;

  // This file exists on the test's Linux system, so the failure comes from the scheme and not from
  // a missing source.
  Status scheme = Fetch("file:///etc/passwd", Out(), &err);
  ASSERT_FALSE(scheme.ok());
  EXPECT_FALSE(fs::exists(Out()));
}

TEST_F(DownloaderTest, HttpsVerifiesAgainstTheTestAuthorityOnly) {
  testing::TestCa ca;
  ASSERT_EQ(ca.error(), "");
  ListServer tls(&ca);
  ASSERT_TRUE(tls.ok());
  tls.Set("/list.txt", ListServer::Body("10.1.2.3\n"));
  std::string err;
  Status untrusted = Fetch(tls.Url("/list.txt"), Out(), &err);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().text.find("certificate"), std::string::npos) << untrusted.error().text;
  EXPECT_FALSE(fs::exists(Out()));

  testing::ScopedCaFile trust(ca.ca());
  ASSERT_TRUE(Fetch(tls.Url("/list.txt"), Out(), &err).ok()) << err;
  EXPECT_EQ(ReadFile(Out()), "10.1.2.3\n");
  auto content = downloads_.GetContent(tls.Url("/list.txt"));
  ASSERT_TRUE(content.ok()) << content.error().text;
  EXPECT_EQ(*content, "10.1.2.3\n");
}

TEST_F(DownloaderTest, GetContentReturnsAnyStatusBodyWithinItsCap) {
  server_.Set("/index", ListServer::Body("YTozOnt9"));
  server_.Set("/error-page", ListServer::Body("<html>nope</html>", 503));
  auto huge = ListServer::Of(Kind::Huge);
  huge.length = 9 << 20;
  server_.Set("/huge", huge);
  server_.Set("/endless", ListServer::Of(Kind::Endless));

  auto index = downloads_.GetContent(server_.Url("/index"));
  ASSERT_TRUE(index.ok()) << index.error().text;
  EXPECT_EQ(*index, "YTozOnt9");
  auto page = downloads_.GetContent(server_.Url("/error-page"));
  ASSERT_TRUE(page.ok()) << page.error().text;
  EXPECT_EQ(*page, "<html>nope</html>");
  for (const char* path : {"/huge", "/endless"}) {
    auto big = downloads_.GetContent(server_.Url(path));
    ASSERT_FALSE(big.ok()) << path;
    EXPECT_EQ(big.error().text, "response body larger than 8388608 bytes") << path;
  }
  auto refused = downloads_.GetContent("http://127.0.0.1:" + std::to_string(FreePort()) + "/index");
  EXPECT_FALSE(refused.ok());
}

// --- proxy settings -------------------------------------------------------------------

TEST_F(DownloaderTest, LocalProxyWinsOverTheIniFile) {
  root_.setSetting("SQUIDEnable", "1");
  root_.setSetting("SquidMgrListenPort", "3128");
  ProxyIni("[PROXY]\nBrimtaProxyServerName=proxy.example\nBrimtaProxyServerPort=8080\n");
  log::SetTrace(true);
  ::testing::internal::CaptureStderr();
  ProxySettings proxy = downloads_.getProxySettings();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(proxy.found);
  EXPECT_EQ(proxy.uri, "http://127.0.0.1:3128");
  EXPECT_EQ(proxy.user, "");
  EXPECT_EQ(proxy.password, "");
  EXPECT_NE(err.find("SquidMgrListenPort:   3128\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Proxy URI:   http://127.0.0.1:3128\n"), std::string::npos) << err;
}

TEST_F(DownloaderTest, IniFileProxyRules) {
  struct Case {
    std::string ini;
    bool found;
    std::string uri, user, password;
    std::string plainLog;  // expected on standard error, "" for nothing
  };
  const std::string named = "BrimtaProxyServerName=proxy.example\nBrimtaProxyServerPort=8080\n";
  const std::vector<Case> cases = {
      {"[PROXY]\n" + named, true, "http://proxy.example:8080", "", "", ""},
      {"[PROXY]\nBrimtaProxyServerEnabled=\n" + named, true, "http://proxy.example:8080", "", "", ""},
      {"[PROXY]\nBrimtaProxyServerEnabled=yes\n" + named +
           "BrimtaProxyServerUsername=alice\nBrimtaProxyServerUserPassword=s3cret\n",
       true, "http://proxy.example:8080", "alice", "s3cret", ""},
      {"[PROXY]\nBrimtaProxyServerEnabled=no\n" + named, false, "", "", "", ""},
      {"[PROXY]\nBrimtaProxyServerEnabled=0\n" + named, false, "", "", "", ""},
      {"[PROXY]\nBrimtaProxyServerName=p\nBrimtaProxyServerPort=8080\n", false, "", "", "", ""},
      {"[OTHER]\n" + named, false, "", "", "", ""},
      {"[PROXY]\nBrimtaProxyServerName=proxy.example\nBrimtaProxyServerPort=eighty\n", false, "", "", "",
       "Failed to load config file onBrimtaProxyServerPort: parsing \"eighty\": invalid syntax\n"},
      {"[PROXY]\nBrimtaProxyServerName=proxy.example\n", false, "", "", "",
       "Failed to load config file onBrimtaProxyServerPort: parsing \"\": invalid syntax\n"},
      {"[PROXY]\nthis line is no setting\n" + named, false, "", "", "",
       "Failed to load config file: syntax error on line 2\n"},
  };
  for (const auto& c : cases) {
    ProxyIni(c.ini);
    ::testing::internal::CaptureStderr();
    ProxySettings proxy = downloads_.getProxySettings();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(proxy.found, c.found) << c.ini;
    EXPECT_EQ(proxy.uri, c.uri) << c.ini;
    EXPECT_EQ(proxy.user, c.user) << c.ini;
    EXPECT_EQ(proxy.password, c.password) << c.ini;
    if (c.plainLog.empty()) {
      EXPECT_EQ(err, "") << c.ini;
    } else {
      EXPECT_TRUE(std::regex_search(err, kPlainPrefix)) << err;
      EXPECT_TRUE(err.ends_with(" " + c.plainLog)) << c.ini << " gave " << err;
    }
  }
  fs::remove(root_.at("/etc/brimta-postfix/settings/Daemons/BrimtaProxySettings"));
  EXPECT_FALSE(downloads_.getProxySettings().found);
}

TEST_F(DownloaderTest, ProxyAddressThatDoesNotParseFailsTheClient) {
  ProxyIni("[PROXY]\nBrimtaProxyServerName=bad host\nBrimtaProxyServerPort=8080\n");
  ::testing::internal::CaptureStderr();
  auto client = downloads_.InitClient(true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(client.ok());
  EXPECT_NE(err.find(" Failed to parse proxy URL: " + client.error().text + "\n"), std::string::npos) << err;
  EXPECT_TRUE(downloads_.InitClient(false).ok());
  root_.setSetting("DizidoDUrozavaNoProxy", "1");
  EXPECT_TRUE(downloads_.InitClient(true).ok());
}

class ProxyDownloadTest : public DownloaderTest {
 protected:
  void SetUp() override {
    DownloaderTest::SetUp();
    server_.Set("/list.txt", ListServer::Body("1.2.3.4\n"));
    fs::create_directories(root_.at("/proxy"));
  }
  // The proxy adds a Via header to plain HTTP requests, and the list server remembers the last one
  // it saw. The answer therefore concerns the latest request for this path only, so ask right
  // after the download.
  bool ThroughProxy() const {
    return server_.LastHeader("/list.txt", "Via").find("tinyproxy") != std::string::npos;
  }
};

TEST_F(ProxyDownloadTest, LocalProxyCarriesEveryDownloadUnlessForcedDirect) {
  TinyProxy proxy(root_.at("/proxy"), false);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  root_.setSetting("SQUIDEnable", "1");
  root_.setSetting("SquidMgrListenPort", std::to_string(proxy.port()));
  std::string err;
  ASSERT_TRUE(Fetch(server_.Url("/list.txt"), Out(), &err).ok()) << err;
  EXPECT_TRUE(ThroughProxy());
  auto content = downloads_.GetContent(server_.Url("/list.txt"));
  ASSERT_TRUE(content.ok());
  EXPECT_TRUE(ThroughProxy());

  root_.setSetting("DizidoDUrozavaNoProxy", "1");
  ASSERT_TRUE(Fetch(server_.Url("/list.txt"), Out(), &err).ok()) << err;
  EXPECT_FALSE(ThroughProxy());
  EXPECT_EQ(server_.Requests("/list.txt"), 3);
}

TEST_F(ProxyDownloadTest, IniProxyTunnelsHttps) {
  testing::TestCa ca;
  ASSERT_EQ(ca.error(), "");
  ListServer tls(&ca);
  ASSERT_TRUE(tls.ok());
  tls.Set("/secure.txt", ListServer::Body("10.0.0.0/8\n"));
  testing::ScopedCaFile trust(ca.ca());
  TinyProxy proxy(root_.at("/proxy"), false);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  ProxyIni("[PROXY]\nBrimtaProxyServerName=127.0.0.1\nBrimtaProxyServerPort=" + std::to_string(proxy.port()) +
           "\n");
  std::string err;
  ASSERT_TRUE(Fetch(tls.Url("/secure.txt"), Out(), &err).ok()) << err;
  EXPECT_EQ(ReadFile(Out()), "10.0.0.0/8\n");
  // Through a tunnel the proxy sees only encrypted data and cannot add a Via header, so its own
  // log has to prove the route.
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(tls.port())), std::string::npos)
      << proxy.log();

  ProxyIni("[PROXY]\nBrimtaProxyServerEnabled=no\nBrimtaProxyServerName=127.0.0.1\nBrimtaProxyServerPort=" +
           std::to_string(proxy.port()) + "\n");
  // The plain HTTP server is used here because only there can the Via header show that the
  // disabled proxy was left out.
  ASSERT_TRUE(Fetch(server_.Url("/list.txt"), Out(), &err).ok()) << err;
  EXPECT_FALSE(ThroughProxy());
}

// Credentials go to the proxy only with a user name of three characters or more.
TEST_F(ProxyDownloadTest, BasicProxyAuthentication) {
  TinyProxy proxy(root_.at("/proxy"), true);
  ASSERT_TRUE(proxy.ok()) << proxy.log();
  const std::string base =
      "[PROXY]\nBrimtaProxyServerName=127.0.0.1\nBrimtaProxyServerPort=" + std::to_string(proxy.port()) +
      "\n";
  std::string err;
  ProxyIni(base + "BrimtaProxyServerUsername=user\nBrimtaProxyServerUserPassword=pass\n");
  ASSERT_TRUE(Fetch(server_.Url("/list.txt"), Out(), &err).ok()) << err;
  EXPECT_TRUE(ThroughProxy());

  // The proxy knows "us" with this password, so the 407 means that no credentials were sent, not
  // that they were wrong.
  ProxyIni(base + "BrimtaProxyServerUsername=us\nBrimtaProxyServerUserPassword=pass\n");
  Status st = Fetch(server_.Url("/list.txt"), Out(), &err);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text,
            "Failed to retrieve file information: Status code: 407 Proxy Authentication Required");
  // The count stays at the one request made as "user": the proxy refused the second itself and did
  // not pass it on.
  EXPECT_EQ(server_.Requests("/list.txt"), 1);
}

}  // namespace
}  // namespace dz::sources
