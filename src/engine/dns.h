// DNS messages for the engine's own client (engine/dns_loop sends them): one recursive
// question of class IN with a random identifier, and what a received datagram says
// about it. Owns nothing between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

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

// One question as sent (class IN, recursion desired, a random identifier), kept to
// recognise its answer among the datagrams that arrive.
class Question {
 public:
  // Errors: an invalid name (kind Parse), no secure random source.
  static Result<Question> Make(std::string_view name, uint16_t type);
  Question(Question&&) noexcept;
  Question& operator=(Question&&) noexcept;
  ~Question();

  uint16_t Id() const;
  std::span<const uint8_t> Wire() const;
  // A new random identifier (the wire form follows), for a socket where ours is taken.
  Status Reroll();

  // What one received datagram of `received` bytes (MSG_TRUNC length, so it may exceed
  // the buffer's `capacity`) means: nothing when it is not the answer to this question
  // (another identifier, a reflected question, another question), else the answer or
  // the exchange's failure (oversized, malformed, truncated).
  std::optional<Result<Answer>> Judge(const uint8_t* data, size_t capacity, size_t received) const;

  struct State;  // defined where ldns is included

 private:
  explicit Question(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Largest datagram read as an answer; anything longer is an oversized answer.
inline constexpr size_t kMaxAnswer = 4096;

// Port the resolvers are asked on: DIZIDODUROZAVA_TEST_DNS_PORT when it holds a valid
// port, else 53.
int Port();

// "<resolver>:<port>", or "[<resolver>]:<port>" when the resolver text holds a colon.
std::string ServerAddress(std::string_view resolver);

// A UDP socket connected to the resolver's DNS port (blocking; the caller may change
// that), so it only receives datagrams from there. Errors: a resolver that is not a
// numeric address, socket failures.
Result<UniqueFd> ConnectToResolver(std::string_view resolver);

// The standard reverse name of an IPv4 (in-addr.arpa, also when written in IPv6 form) or
// IPv6 (ip6.arpa) address, with its final "."; the error "unrecognized address: <text>"
// otherwise.
Result<std::string> ReverseName(std::string_view address);

}  // namespace dz::engine::dns
