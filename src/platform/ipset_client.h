// Netlink client of the kernel's ipset, over libipset. One session serves the whole
// process behind one mutex: a libipset session, and the library's set-type cache, are not
// safe for concurrent use. The session talks to the network namespace of the thread that
// opened it; it is reopened after any failure that may have left it out of step.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/result.h"

struct ipset_session;

namespace dz::ipset {

// An IPv4 address as its 4 bytes, first octet first.
using Ipv4Bytes = std::array<uint8_t, 4>;

// An IPv6 network: its 16 bytes, first byte first, host bits cleared, and its prefix
// length (128: one address). Only a "hash:net" set of family inet6 takes a shorter one.
struct Ipv6Net {
  // A constructor, so that an IPv4 brace list ({192, 0, 2, 1}) can only mean Ipv4Bytes.
  Ipv6Net(const std::array<uint8_t, 16>& address, uint8_t length) : bytes(address), prefix(length) {}
  std::array<uint8_t, 16> bytes;
  uint8_t prefix;
};

enum class IpsetFamily { Inet, Inet6 };

// Error text of an exclusive add of an address already in the set, or of a delete of an
// address not in it.
inline constexpr std::string_view kIpsetExist = "exist";

class IpsetClient {
 public:
  // The process-wide client.
  static IpsetClient& Shared();

  IpsetClient(const IpsetClient&) = delete;
  IpsetClient& operator=(const IpsetClient&) = delete;

  // Ok when the set exists; an error when it does not or the kernel cannot be asked.
  Status Exists(std::string_view name);
  // Creates a set with a default timeout (0: entries never expire). A set of that name
  // that already exists is not refused and is left as it is.
  Status Create(std::string_view name, std::string_view typeName, IpsetFamily family,
                uint32_t timeoutSeconds);
  // Exclusive requests: an address already present (add) or absent (del) is kIpsetExist.
  Status Add(std::string_view name, const Ipv4Bytes& address);
  Status Del(std::string_view name, const Ipv4Bytes& address);
  // Adds the address, or, when it is present, sets its timeout again to the set's default.
  Status Renew(std::string_view name, const Ipv4Bytes& address);
  // The same for an IPv6 network, in a set of family inet6.
  Status Add(std::string_view name, const Ipv6Net& network);
  Status Del(std::string_view name, const Ipv6Net& network);
  Status Renew(std::string_view name, const Ipv6Net& network);
  Status Flush(std::string_view name);
  Status Destroy(std::string_view name);

  // Test hook: drops the session, so the next request opens one in the caller's
  // network namespace.
  void ResetForTesting();

 private:
  IpsetClient() = default;

  struct SessionFini {
    void operator()(ipset_session* session) const;
  };
  using Session = std::unique_ptr<ipset_session, SessionFini>;

  // Runs one request on the session (opened when needed) under the mutex, and drops the
  // session after a failure it may not have recovered from.
  template <class Request>
  Status Run(std::string_view name, Request&& request);

  std::mutex mutex_;
  Session session_;
};

}  // namespace dz::ipset
