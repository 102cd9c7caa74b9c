// Small synchronous DNS client: one recursive question over UDP to one explicit server,
// answered or timed out. Owns nothing between calls: each exchange has its own socket,
// message and random identifier, so any number of threads may ask at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dz::engine::dns {

enum Type : uint16_t { kA = 1, kPTR = 12, kTXT = 16 };

// One record of the answer section as text.
struct Record {
  std::string name;  // owner name with its final "."
  uint16_t type = 0;
  std::string data;  // A: dotted address; PTR: target name with its final "."; else rdata text
};

struct Answer {
  int rcode = 0;
  std::string rcodeName;  // "NOERROR", "SERVFAIL", "NXDOMAIN", ...
  std::vector<Record> answers;
};

// Port the resolvers are asked on: DIZIDODUROZAVA_TEST_DNS_PORT when it holds a valid
// port, else 53.
int Port();

// "<resolver>:<port>", or "[<resolver>]:<port>" when the resolver text holds a colon.
std::string ServerAddress(std::string_view resolver);

// Asks `resolver` (numeric IPv4 or IPv6 address) one question of class IN with recursion
// desired, and waits at most `timeout` for its answer. Answers whose identifier or
// question differ from ours are ignored, so a spoofed datagram cannot decide the result.
// Each question sent adds 1 to the DNS request counter. Errors: bad name or server,
// network failure, time-out, and malformed, truncated or oversized answers.
Result<Answer> Exchange(std::string_view resolver, std::string_view name, uint16_t type,
                        std::chrono::milliseconds timeout);

// The standard reverse name of an IPv4 (in-addr.arpa) or IPv6 (ip6.arpa) address, with
// its final "."; the error "unrecognized address: <text>" otherwise.
Result<std::string> ReverseName(std::string_view address);

}  // namespace dz::engine::dns
