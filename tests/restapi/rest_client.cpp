#include "restapi/rest_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/reload.h"
#include "engine/engine.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "restapi/router.h"
#include "sources/localdb.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool SameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, so bytes above 0x7F must pass through unsigned
    // char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Owns one descriptor, so every early return in HttpRequest closes it. Copies are barred because
// two owners would close the same number twice.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Everything the server sends until it closes the connection.
bool ReadAll(int fd, std::string& out) {
  // One deadline covers the whole answer, not each chunk; the short poll lets the loop look at it
  // every 100 ms.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return false;
}

}  // namespace

HttpReply ParseReply(const std::string& raw, std::string* rest) {
  HttpReply reply;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const size_t next = raw.find("\r\n", line);
    const std::string header = raw.substr(line, next - line);
    const size_t colon = header.find(':');
    size_t value = colon + 1;
    while (value < header.size() && header[value] == ' ') ++value;
    reply.headers.emplace_back(header.substr(0, colon), header.substr(value));
    line = next + 2;
  }
  reply.body = raw.substr(end + 4);
  if (const std::string length = reply.header("Content-Length"); !length.empty()) {
    const size_t size = std::stoul(length);
    if (rest && reply.body.size() > size) *rest = reply.body.substr(size);
    if (reply.body.size() > size) reply.body.resize(size);
  }
  return reply;
}

UniqueFd ConnectFrom(const std::string& from, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local = Address(from, 0);
  sockaddr_in server = Address("127.0.0.1", port);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

Received ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
  Received r;
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  return r;
}

void RaiseOpenFileLimit(unsigned n) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= n) return;
  files.rlim_cur = std::min<rlim_t>(n, files.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &files);
}

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (SameLetters(key, name)) return value;
  }
  return "";
}

bool HttpReply::hasHeader(const std::string& name) const {
  for (const auto& entry : headers) {
    if (SameLetters(entry.first, name)) return true;
  }
  return false;
}

HttpReply HttpRequest(const std::string& from, int port, const std::string& method, const std::string& target,
                      const HeaderList& headers) {
  Socket s;
  sockaddr_in local = Address(from, 0);
  sockaddr_in server = Address("127.0.0.1", port);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s.fd(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ADD_FAILURE() << "cannot connect from " << from << " to port " << port;
    return {};
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  if (::send(s.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "cannot send the request";
    return {};
  }
  std::string raw;
  if (!ReadAll(s.fd(), raw)) ADD_FAILURE() << "no complete answer to " << method << " " << target;
  return ParseReply(raw);
}

void RestServiceTest::SetUp() {
  WriteFile(root.at("/etc/resolv.conf"), std::string("nameserver ") + FakeDnsServer::kAddress + "\n");
  root.setSetting("DizidoDUrozavaHTTPApi", kKey);
  WriteSettings();
  ASSERT_TRUE(sources::CreateDB().ok());
  runtime = MakeServiceRuntime();
  ASSERT_TRUE(runtime);
  dz::app::LoadSettings(*runtime);
  fs::create_directories(root.at("/var/log"));
  // Debug mode would send the logs to the console.
  const bool debug = log::DebugOn();
  log::SetDebug(false);
  const bool opened = log::OpenLogs(*runtime->settings().Current());
  log::SetDebug(debug);
  ASSERT_TRUE(opened);
  // As the daemon does: the settings first, then the workers and the check stage.
  const Status started = runtime->Start();
  ASSERT_TRUE(started.ok()) << started.error().text;
  port = static_cast<int>(runtime->settings().Current()->DizidoDUrozavaHTTPPort);
  service = std::make_unique<restapi::RestService>(With());
  serving_ = std::thread([this] { service->Serve(); });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!service->Serving() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(service->Serving()) << ServiceLog();
}

void RestServiceTest::TearDown() {
  if (service) service->Stop();
  if (serving_.joinable()) serving_.join();
  service.reset();
  runtime.reset();
}

std::unique_ptr<app::Runtime> RestServiceTest::UnstartedRuntime(app::Runtime::Mode mode) {
  app::Runtime::Options options;
  options.mode = mode;
  auto made = app::Runtime::Create(options);
  EXPECT_TRUE(made.ok()) << (made ? "" : made.error().text);
  return made ? std::move(*made) : nullptr;
}

restapi::Collaborators RestServiceTest::With() {
  return {runtime->engine(), runtime->detection(), runtime->enforcement(),
          [this] { dz::app::Reload(*runtime); }};
}

void RestServiceTest::LoadSources() {
  fs::create_directories(root.at("/home/brimta/sniffer/sources"));
  WriteFile(root.at("/home/brimta/sniffer/sources/12"), "198.51.100.0/24\n");
  ASSERT_TRUE(LoadData(*runtime).ok());
  ASSERT_TRUE(engine().data.Loaded());
}

void RestServiceTest::UnloadSources() {
  fs::create_directories(root.at("/home/brimta/sniffer/sources"));
  ASSERT_TRUE(LoadData(*runtime).ok());
  ASSERT_FALSE(engine().data.Loaded());
}

std::string RestServiceTest::ServiceLog() const {
  return ReadFile(root.at("/var/log/dizidodurozava-service.log"));
}

}  // namespace dz::testing
