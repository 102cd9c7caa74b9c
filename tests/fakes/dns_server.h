// Fake DNS server for tests: a UDP server on 127.53.0.1 (outside 127.0.0.0/24, which the
// resolver file filter skips) on an ephemeral port, answering on its own thread from a
// table of behaviours per query name (or per domain), and counting the questions it
// received. A second one may listen on another address of the block, on the same port:
// the client asks every resolver on one port.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dz::testing {

class FakeDnsServer {
 public:
  static constexpr const char* kAddress = "127.53.0.1";
  // The address a spoofed or misdirected answer claims, never a real expected answer.
  static constexpr const char* kSpoofedAddress = "127.0.0.66";
  // Where a second server listens beside the first.
  static constexpr const char* kSecondAddress = "127.53.0.2";

  enum class Behaviour {
    Answer,          // `records` (A addresses or PTR names, by question type) with `rcode`
    Silent,          // no answer at all: the client times out
    WrongIdFirst,    // an answer with another identifier claiming kSpoofedAddress, then Answer
    WrongQuestion,   // only an answer with our identifier to another question, claiming kSpoofedAddress
    Garbage,         // our identifier followed by bytes that are no DNS message
    Truncated,       // the first half of the real answer's bytes
    TruncatedFlag,   // the real answer with the TC flag set
    Oversized,       // our identifier followed by 5000 bytes
    ForeignRecords,  // Answer after an A record of another owner, a CNAME and a TXT record
                     // (the A and TXT claiming kSpoofedAddress)
    DropFirst,       // the first question received for the name gets nothing, later ones Answer
    Held,            // Answer, kept back until ReleaseHeld()
  };
  struct Rule {
    Rule(Behaviour b = Behaviour::Answer, std::vector<std::string> r = {}, int code = 0)
        : behaviour(b), records(std::move(r)), rcode(code) {}
    Behaviour behaviour;
    std::vector<std::string> records;
    int rcode;
  };

  // Binds `address` on `port` (0: an ephemeral one) and starts answering. Names without a
  // rule get NXDOMAIN.
  explicit FakeDnsServer(const char* address = kAddress, int port = 0);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  int port() const { return port_; }
  // `name` without its final dot; matched case-insensitively.
  void Set(const std::string& name, Rule rule);
  // The rule of every name below `domain` (or the domain itself) that has none of its own;
  // the longest matching domain wins, and "" matches every name.
  void SetUnder(const std::string& domain, Rule rule);
  // Sends the answers kept back by Held; how many.
  int ReleaseHeld();
  // Answers kept back now.
  int held() const;
  int queries() const { return total_.load(); }
  int queries(const std::string& name) const;
  // Message identifiers of the questions received, in order.
  std::vector<uint16_t> ids() const;

 private:
  void Serve();
  void Reply(const unsigned char* data, size_t length, const void* peer, unsigned peerLength);
  void SendTo(const std::vector<unsigned char>& bytes, const void* peer, unsigned peerLength) const;
  // The rule for the name, with the lock held.
  Rule RuleFor(const std::string& name) const;

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> total_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Rule> rules_;
  std::map<std::string, Rule> under_;
  struct HeldAnswer {
    std::vector<unsigned char> bytes;
    std::vector<unsigned char> peer;  // the sockaddr it goes to
  };
  std::vector<HeldAnswer> held_;
  std::map<std::string, int> counts_;
  std::vector<uint16_t> ids_;
  std::thread thread_;
};

// Points the DNS client at `port` (DIZIDODUROZAVA_TEST_DNS_PORT) for its lifetime.
class ScopedDnsPort {
 public:
  explicit ScopedDnsPort(int port);
  ~ScopedDnsPort();
  ScopedDnsPort(const ScopedDnsPort&) = delete;
  ScopedDnsPort& operator=(const ScopedDnsPort&) = delete;

 private:
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace dz::testing
