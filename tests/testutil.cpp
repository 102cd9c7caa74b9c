#include "testutil.h"

#include "fakes/netns.h"
#include "sources/loader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "sources/localdb.h"

namespace dz::testing {

namespace fs = std::filesystem;

PrivateRoot::PrivateRoot() {
  std::string tmpl = (fs::temp_directory_path() / "dzroot.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so tmpl holds the real directory name
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  path_ = tmpl;
  if (const char* prev = std::getenv("DIZIDODUROZAVA_ROOT")) {
    hadPrevious_ = true;
    // Copied into a string because the setenv below may invalidate the pointer from getenv. The
    // flag separates a variable that was unset from one set to an empty value.
    previous_ = prev;
  }
  setenv("DIZIDODUROZAVA_ROOT", path_.c_str(), 1);
  // Like a real host, the root has a resolver file; it names a loopback address where
  // nothing listens, so a stray query fails at once and never leaves the machine.
  WriteFile(path_ + "/etc/resolv.conf", "nameserver 127.53.0.254\n");
  // The same for the built-in remote services (the feed, the GeoIP updates): a test
  // that needs one points the variable at its own fake after this.
  setenv("DIZIDODUROZAVA_TEST_FEED_URL", "http://127.0.0.1:9", 1);
  setenv("DIZIDODUROZAVA_TEST_MAXMIND_URL", "http://127.0.0.1:9", 1);
}

PrivateRoot::~PrivateRoot() {
  if (hadPrevious_) {
    setenv("DIZIDODUROZAVA_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("DIZIDODUROZAVA_ROOT");
  }
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the test process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void PrivateRoot::setSetting(const std::string& key, const std::string& content) const {
  std::string dir = at("/etc/brimta-postfix/settings/Daemons");
  fs::create_directories(dir);
  WriteFile(dir + "/" + key, content);
}

std::string PrivateRoot::setting(const std::string& key) const {
  std::string file = at("/etc/brimta-postfix/settings/Daemons/" + key);
  // ReadFile gives an empty string for a file it can't open, so absence is checked first to tell
  // it from an empty setting.
  if (!fs::exists(file)) return "<missing>";
  return ReadFile(file);
}

bool PrivateRoot::hasSetting(const std::string& key) const {
  return fs::exists(at("/etc/brimta-postfix/settings/Daemons/" + key));
}

app::Runtime::Options ShortLimits() {
  app::Runtime::Options options;
  options.dns.reverse = std::chrono::milliseconds(200);
  return options;
}

std::unique_ptr<engine::Engine> MakeEngine(settings::Store& store) {
  auto made = engine::Engine::Create(store, {}, ShortLimits().dns);
  EXPECT_TRUE(made.ok()) << (made ? "" : made.error().text);
  return made ? std::move(*made) : nullptr;
}

std::unique_ptr<app::Runtime> MakeRuntime(app::Runtime::Mode mode, app::Runtime::Options options,
                                          bool start) {
  options.mode = mode;
  auto made = app::Runtime::Create(options);
  EXPECT_TRUE(made.ok()) << (made ? "" : made.error().text);
  if (!made) return nullptr;
  if (!start) return std::move(*made);
  if (Status started = (*made)->Start(); !started) {
    ADD_FAILURE() << started.error().text;
    return nullptr;
  }
  return std::move(*made);
}

Status LoadData(app::Runtime& rt) {
  return sources::LoadDataInCache(rt.engine(), rt.downloads(), rt.ipset());
}

void WithEnforcementInFreshNetns(engine::Engine& engine,
                                 const std::function<void(remediation::Enforcement&)>& body) {
  ASSERT_EQ(InFreshNetns([&] {
              ipset::IpsetClient client;
              remediation::Enforcement enforcement(engine, client, remediation::Enforcement::Options{});
              body(enforcement);
            }),
            "");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string BinaryPath() { return DZ_BINARY; }

RunResult RunBinary(const std::vector<std::string>& args, int timeoutSeconds) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
  // Built before the fork: the child of a process with threads (the fakes') must not
  // allocate, since another thread may have held the allocator's lock at the fork.
  std::string bin = BinaryPath();
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int open = 2;
  char buf[4096];
  while (open > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        --open;
        continue;
      }
      (p.fd == outPipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

int CountLogLines(const std::string& logText, std::string_view level, std::string_view message) {
  std::istringstream lines(logText);
  const std::string wantLevel = "\"level\":\"" + std::string(level) + "\"";
  const std::string wantMessage = "\"message\":" + log::JsonQuote(message) + "}";
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    // The message must close the line, brace included, so a longer message that merely starts with
    // the same text doesn't count.
    count += line.find(wantLevel) != std::string::npos && line.ends_with(wantMessage);
  }
  return count;
}

std::vector<LogLine> LogLines(const std::string& logText) {
  std::vector<LogLine> lines;
  std::istringstream in(logText);
  for (std::string line; std::getline(in, line);) {
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded()) continue;
    lines.push_back({json.value("level", ""), json.value("message", ""), json.value("error", "")});
  }
  return lines;
}

std::string HttpGet(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

bool PrepareCaptureRoot(const PrivateRoot& root, const std::string& sourceList) {
  if (!sources::CreateDB().ok()) return false;
  fs::create_directories(root.at("/var/log"));
  fs::create_directories(root.at("/var/run"));
  WriteFile(root.at("/home/brimta/sniffer/sources/7"), sourceList);
  WriteFile(root.at("/etc/resolv.conf"), "nameserver 127.0.0.1\n");
  root.setSetting("DizidoDUrozavaResolvConf", root.at("/etc/resolv.conf"));
  root.setSetting("DizidoDUrozavaInterface", "veth0");
  return true;
}

}  // namespace dz::testing
