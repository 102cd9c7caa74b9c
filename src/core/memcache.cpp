#include "core/memcache.h"

#include <libmemcached/memcached.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace dz::memcache {
namespace {

constexpr uint64_t kTimeoutMs = 100;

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
  memcached_behavior_set(c, MEMCACHED_BEHAVIOR_POLL_TIMEOUT, kTimeoutMs);
  memcached_behavior_set(c, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, kTimeoutMs);
  // Refuse keys with blanks or control characters before they reach the text protocol.
  memcached_behavior_set(c, MEMCACHED_BEHAVIOR_VERIFY_KEY, 1);
  if (memcached_server_add_unix_socket(c, socketPath.c_str()) != MEMCACHED_SUCCESS) return nullptr;
  return client;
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

bool Set(const std::string& socketPath, const std::string& key, const std::string& value) {
  Client client = Connect(socketPath);
  if (!client || key.empty()) return false;
  memcached_return_t rc =
      memcached_set(client.get(), key.data(), key.size(), value.data(), value.size(), 0, 0);
  return rc == MEMCACHED_SUCCESS;
}

}  // namespace dz::memcache
