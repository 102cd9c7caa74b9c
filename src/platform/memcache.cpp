#include "platform/memcache.h"

#include <cstdlib>

#include "base/test_hooks.h"

#include <libmemcached/memcached.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/unique_fd.h"

namespace dz::memcache {
namespace {

constexpr uint64_t kDefaultTimeoutMs = 100;

// Tests shorten the waits on a memcached that never answers.
uint64_t TimeoutMs() {
  static const uint64_t ms = [] {
    const std::string test = TestOverride("MEMCACHED_TIMEOUT_MS");
    const long long v = test.empty() ? 0 : std::atoll(test.c_str());
    return v > 0 ? static_cast<uint64_t>(v) : kDefaultTimeoutMs;
  }();
  return ms;
}

struct ClientFree {
  void operator()(memcached_st* client) const { memcached_free(client); }
};
using Client = std::unique_ptr<memcached_st, ClientFree>;

struct ValueFree {
  void operator()(char* value) const { std::free(value); }
};
using Value = std::unique_ptr<char, ValueFree>;

// A fresh handle per call: a failed server stays marked failed inside a handle for
// seconds, which must not outlive the one operation that saw the failure.
Client Connect(const std::string& socketPath) {
  Client client(memcached_create(nullptr));
  if (!client) return nullptr;
  memcached_st* c = client.get();
  // The poll limit is the one that bounds waiting for a silent server.
  memcached_behavior_set(c, MEMCACHED_BEHAVIOR_POLL_TIMEOUT, TimeoutMs());
  memcached_behavior_set(c, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, TimeoutMs());
  // Refuse keys with blanks or control characters before they reach the text protocol.
  memcached_behavior_set(c, MEMCACHED_BEHAVIOR_VERIFY_KEY, 1);
  if (memcached_server_add_unix_socket(c, socketPath.c_str()) != MEMCACHED_SUCCESS) return nullptr;
  return client;
}

// Keys the text protocol carries as one word.
bool KeyFits(std::string_view key) {
  if (key.empty() || key.size() > 250) return false;
  for (unsigned char ch : key) {
    if (ch <= 0x20 || ch == 0x7f) return false;
  }
  return true;
}

// Waits up to the limit for the socket to become ready for `events`.
bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(TimeoutMs()));
  } while (rc < 0 && errno == EINTR);
  return rc == 1 && (p.revents & events) != 0;
}

UniqueFd ConnectUnix(const std::string& socketPath) {
  sockaddr_un addr{};
  if (socketPath.size() >= sizeof addr.sun_path) return UniqueFd();
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, socketPath.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) return UniqueFd();  // EAGAIN: the server's queue is full
  int error = 0;
  socklen_t length = sizeof error;
  if (!Ready(fd.get(), POLLOUT)) return UniqueFd();
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return UniqueFd();
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!Ready(fd, POLLOUT)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The server's one-line answer, "" when none came whole within the limits.
std::string ReadLine(int fd) {
  std::string line;
  char buffer[64];
  while (line.find("\r\n") == std::string::npos && line.size() < 1024) {
    if (!Ready(fd, POLLIN)) return {};
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {};
    line.append(buffer, static_cast<size_t>(n));
  }
  return line;
}

}  // namespace

std::string Get(const std::string& socketPath, const std::string& key) {
  Client client = Connect(socketPath);
  if (!client || key.empty()) return {};
  size_t length = 0;
  uint32_t flags = 0;
  memcached_return_t rc = MEMCACHED_FAILURE;
  Value value(memcached_get(client.get(), key.data(), key.size(), &length, &flags, &rc));
  if (!value || rc != MEMCACHED_SUCCESS) return {};
  return std::string(value.get(), length);
}

// Written by hand: the library's store aborts the process on an answer it does not
// expect (END, OK, a number), and the socket's server is not ours to trust.
bool Set(const std::string& socketPath, const std::string& key, const std::string& value) {
  if (!KeyFits(key)) return false;
  UniqueFd fd = ConnectUnix(socketPath);
  if (!fd) return false;
  std::string request = "set " + key + " 0 0 " + std::to_string(value.size()) + "\r\n";
  request.append(value).append("\r\n");
  return SendAll(fd.get(), request) && ReadLine(fd.get()) == "STORED\r\n";
}

}  // namespace dz::memcache
