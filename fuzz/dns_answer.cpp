// DNS answers as a resolver sends them, through the check the daemon runs: blocklist A
// questions of an address's check (one zone, with or without an expected answer), and IPv4
// and IPv6 reverse lookups. A responder thread on a loopback socket answers each question
// with the fuzz input, its identifier set to the question's, so the input reaches the
// decoder. Byte 0 picks the question (bits 0-1) and whether the reply carries the question
// section copied from the query (bit 2); the rest is the reply. After it the responder
// sends a plain empty answer, so an ignored reply costs no wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "engine/check.h"
#include "engine/engine.h"
#include "engine/rbl.h"
#include "engine/record.h"
#include "fuzz_support.h"
#include "platform/settings.h"

namespace {

using dz::fuzz::Check;

constexpr size_t kHeader = 12;
constexpr std::string_view kResolver = "127.0.0.1";
// Asked as 2.0.0.127.zen.example.org, the name the seeds answer.
constexpr std::string_view kChecked = "127.0.0.2";
constexpr std::string_view kZone = "zen.example.org";

class Responder {
 public:
  Responder() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      dz::fuzz::Fail("cannot bind the loopback responder");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }

  int port() const { return port_; }

  void SetReply(std::string_view bytes, bool withQuestion) {
    std::lock_guard lock(mu_);
    reply_ = std::string(bytes);
    withQuestion_ = withQuestion;
  }

 private:
  void Serve(const std::stop_token& stop) {
    std::array<char, 4096> buffer;
    while (!stop.stop_requested()) {
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (n < static_cast<ssize_t>(kHeader)) continue;
      const std::string query(buffer.data(), static_cast<size_t>(n));
      SendTo(Reply(query), peer, peerLength);
      SendTo(EmptyAnswer(query), peer, peerLength);
    }
  }

  std::string Reply(const std::string& query) {
    std::lock_guard lock(mu_);
    std::string reply = reply_;
    if (withQuestion_) {
      std::string header = reply.substr(0, std::min(reply.size(), kHeader));
      header.resize(kHeader, '\0');
      header[2] = static_cast<char>(header[2] | 0x80);  // an answer
      header[4] = 0;
      header[5] = 1;  // one question
      reply = header + query.substr(kHeader) + (reply.size() > kHeader ? reply.substr(kHeader) : "");
    }
    if (reply.size() >= 2) reply.replace(0, 2, query, 0, 2);
    return reply;
  }

  static std::string EmptyAnswer(std::string query) {
    query[2] = static_cast<char>(query[2] | 0x80);
    return query;
  }

  void SendTo(const std::string& bytes, const sockaddr_storage& peer, socklen_t length) {
    (void)::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                   length);
  }

  dz::UniqueFd fd_;
  int port_ = 0;
  std::mutex mu_;  // guards reply_ and withQuestion_
  std::string reply_;
  bool withQuestion_ = false;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

Responder& TheResponder() {
  static Responder responder;
  return responder;
}

void UseZone(std::string expected) {
  dz::fuzz::Engine().zones.store(std::make_shared<const dz::engine::RBLZoneTable>(
      dz::engine::RBLZoneTable{{std::string(kZone), dz::engine::RBLZone(std::move(expected))}}));
}

// The address's check with its host name known, so its one question is the zone's.
void CheckListing(std::string expected, std::string_view reply) {
  UseZone(expected);
  dz::engine::AddressRecord record;
  record.IPStr = std::string(kChecked);
  record.Hostname = "fuzz.example";
  const auto out = dz::engine::CheckIPFromCaches(dz::fuzz::Engine(), 25, std::move(record));
  if (out.CachesResult == "BAD") {
    Check(out.RBLServer == kZone && out.DNSResults == "BAD" && out.Hit.CacheType == "RBL",
          "listed without the zone's marks");
    // Only an A record holding the expected address lists; the empty answer after the
    // reply holds none.
    Check(expected.empty() || reply.find(std::string_view("\x7f\x00\x00\x02", 4)) != std::string_view::npos,
          "listed by an answer without the expected address");
  } else {
    Check(out.CachesResult == "UNKNOWN" && out.RBLServer.empty(),
          "unlisted with a verdict: " + out.CachesResult);
  }
}

void LookUpName(std::string address) {
  dz::engine::AddressRecord record;  // Hostname empty: the lookup asks
  record.IPStr = std::move(address);
  (void)dz::engine::IpLookup(dz::fuzz::Engine(), std::move(record));
}

void Ask(int question, std::string_view reply) {
  switch (question) {
    case 0:
      return CheckListing(std::string(kChecked), reply);
    case 1:
      return CheckListing("", reply);  // an answer without addresses lists
    case 2:
      return LookUpName("192.0.2.1");
    default:
      return LookUpName("2001:db8::1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dz::fuzz::PrivateRoot();
  ::setenv("DIZIDODUROZAVA_TEST_DNS_PORT", std::to_string(TheResponder().port()).c_str(), 1);
  auto config = std::make_shared<dz::settings::Config>();
  config->DizidoDUrozavaDNSTimeOut = 2;
  dz::fuzz::Settings().Replace(std::move(config));
  dz::fuzz::Engine().resolvers.store(
      std::make_shared<const dz::engine::ResolverList>(dz::engine::ResolverList{std::string(kResolver)}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view reply = dz::fuzz::AsText(data + 1, size - 1);
  TheResponder().SetReply(reply, (data[0] & 4) != 0);
  Ask(data[0] & 3, reply);
  return 0;
}
