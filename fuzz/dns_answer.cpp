// DNS answers as a resolver sends them, through the engine's own client: blocklist A and
// TXT questions, IPv4 and IPv6 reverse lookups. A responder thread on a loopback socket
// answers each question with the fuzz input, its identifier set to the question's, so the
// input reaches the decoder. Byte 0 picks the question (bits 0-1) and whether the reply
// carries the question section copied from the query (bit 2); the rest is the reply.
// After it the responder sends a plain empty answer, so an ignored reply costs no wait.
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

#include "base/ipaddr.h"
#include "base/unique_fd.h"
#include "engine/engine.h"
#include "engine/rbl.h"
#include "engine/record.h"
#include "fuzz_support.h"
#include "platform/settings.h"

namespace {

using dz::fuzz::Check;

constexpr size_t kHeader = 12;
constexpr std::string_view kResolver = "127.0.0.1";
constexpr std::string_view kBlocklistName = "2.0.0.127.zen.example.org";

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

void Ask(int question) {
  switch (question) {
    case 0: {
      auto address = dz::engine::QueryDNS(dz::fuzz::Engine(), kBlocklistName, "A", kResolver);
      if (address && !address->empty())
        Check(dz::isValidIP(*address), "A answer is not an address: " + *address);
      return;
    }
    case 1:
      (void)dz::engine::QueryDNS(dz::fuzz::Engine(), kBlocklistName, "TXT", kResolver);
      return;
    case 2: {
      dz::engine::AddressRecord record;  // Hostname empty: the lookup asks
      record.IPStr = "192.0.2.1";
      (void)dz::engine::IpLookup(dz::fuzz::Engine(), std::move(record));
      return;
    }
    default:
      (void)dz::engine::reverseDNS(dz::fuzz::Engine(), "2001:db8::1", kResolver);
      return;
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
  TheResponder().SetReply(dz::fuzz::AsText(data + 1, size - 1), (data[0] & 4) != 0);
  Ask(data[0] & 3);
  return 0;
}
