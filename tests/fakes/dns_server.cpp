#include "fakes/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <ldns/ldns.h>

namespace dz::testing {
namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string QuestionName(const ldns_rr* question) {
  std::unique_ptr<char, decltype(&std::free)> text(ldns_rdf2str(ldns_rr_owner(question)), &std::free);
  std::string name = text ? text.get() : "";
  if (!name.empty() && name.back() == '.') name.pop_back();
  return Lower(name);
}

// Adds "<owner> 60 IN <type> <value>" to the answer section.
void PushRecord(ldns_pkt* pkt, const std::string& owner, ldns_rr_type type, const std::string& value) {
  const char* typeName = type == LDNS_RR_TYPE_PTR ? "PTR" : type == LDNS_RR_TYPE_TXT ? "TXT" : "A";
  std::string text = owner + " 60 IN " + typeName + " " + value;
  ldns_rr* rr = nullptr;
  if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) return;
  ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
}

std::vector<unsigned char> Wire(const ldns_pkt* pkt) {
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) return {};
  std::vector<unsigned char> bytes(wire, wire + size);
  std::free(wire);
  return bytes;
}

// An answer to `query` carrying `values` for `owner`, its question naming `asked`.
std::vector<unsigned char> BuildAnswer(const ldns_pkt* query, const std::string& asked,
                                       const std::string& owner, const std::vector<std::string>& values,
                                       int rcode, bool truncated) {
  const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query), 0);
  ldns_rr_type type = ldns_rr_get_type(question);
  PktPtr pkt(ldns_pkt_new());
  ldns_pkt_set_id(pkt.get(), ldns_pkt_id(query));
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_rd(pkt.get(), ldns_pkt_rd(query));
  ldns_pkt_set_ra(pkt.get(), true);
  ldns_pkt_set_tc(pkt.get(), truncated);
  ldns_pkt_set_rcode(pkt.get(), static_cast<uint8_t>(rcode));
  std::string text = asked + ". IN " +
                     (type == LDNS_RR_TYPE_PTR   ? "PTR"
                      : type == LDNS_RR_TYPE_TXT ? "TXT"
                                                 : "A");
  ldns_rr* q = nullptr;
  if (ldns_rr_new_question_frm_str(&q, text.c_str(), nullptr, nullptr) == LDNS_STATUS_OK) {
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, q);
  }
  for (const std::string& value : values) {
    std::string data = type == LDNS_RR_TYPE_TXT ? "\"" + value + "\"" : value;
    PushRecord(pkt.get(), owner + ".", type, data);
  }
  return Wire(pkt.get());
}

std::vector<unsigned char> WithId(uint16_t id, size_t length, unsigned char fill) {
  std::vector<unsigned char> bytes(length, fill);
  bytes[0] = static_cast<unsigned char>(id >> 8);
  bytes[1] = static_cast<unsigned char>(id & 0xff);
  return bytes;
}

}  // namespace

FakeDnsServer::FakeDnsServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Room for a burst of questions asked at once (the default holds about 150).
  const int bufferBytes = 4 << 20;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  }
  if (fd_ < 0) throw std::runtime_error("fake DNS: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  socklen_t length = sizeof addr;
  if (::bind(fd_, sa, sizeof addr) != 0 || ::getsockname(fd_, sa, &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("fake DNS: bind");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void FakeDnsServer::Set(const std::string& name, Rule rule) {
  std::lock_guard lock(mutex_);
  rules_[Lower(name)] = std::move(rule);
}

int FakeDnsServer::queries(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(Lower(name));
  return it == counts_.end() ? 0 : it->second;
}

std::vector<uint16_t> FakeDnsServer::ids() const {
  std::lock_guard lock(mutex_);
  return ids_;
}

FakeDnsServer::Rule FakeDnsServer::RuleFor(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = rules_.find(name);
  if (it != rules_.end()) return it->second;
  return Rule{Behaviour::Answer, {}, LDNS_RCODE_NXDOMAIN};
}

void FakeDnsServer::Serve() {
  std::vector<unsigned char> buffer(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    ssize_t got =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (got > 0) Reply(buffer.data(), static_cast<size_t>(got), &peer, peerLength);
  }
}

void FakeDnsServer::Reply(const unsigned char* data, size_t length, const void* peer, unsigned peerLength) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, data, length) != LDNS_STATUS_OK) return;
  PktPtr query(raw);
  const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query.get()), 0);
  if (!question) return;
  std::string name = QuestionName(question);
  uint16_t id = ldns_pkt_id(query.get());
  {
    std::lock_guard lock(mutex_);
    ++counts_[name];
    ids_.push_back(id);
  }
  ++total_;
  Rule rule = RuleFor(name);
  auto send = [&](const std::vector<unsigned char>& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, static_cast<const sockaddr*>(peer), peerLength);
  };
  auto real = [&](bool tc) { return BuildAnswer(query.get(), name, name, rule.records, rule.rcode, tc); };
  switch (rule.behaviour) {
    case Behaviour::Answer:
      return send(real(false));
    case Behaviour::Silent:
      return;
    case Behaviour::WrongIdFirst: {
      auto spoofed = BuildAnswer(query.get(), name, name, {kSpoofedAddress}, 0, false);
      spoofed[0] ^= 0x5a;
      send(spoofed);
      return send(real(false));
    }
    case Behaviour::WrongQuestion:
      return send(BuildAnswer(query.get(), "other." + name, name, {kSpoofedAddress}, 0, false));
    case Behaviour::Garbage:
      return send(WithId(id, 40, 0xff));
    case Behaviour::Truncated: {
      auto bytes = real(false);
      bytes.resize(bytes.size() / 2);
      return send(bytes);
    }
    case Behaviour::TruncatedFlag:
      return send(real(true));
    case Behaviour::Oversized:
      return send(WithId(id, 5000, 0));
  }
}

ScopedDnsPort::ScopedDnsPort(int port) {
  if (const char* old = std::getenv("DIZIDODUROZAVA_TEST_DNS_PORT")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  ::setenv("DIZIDODUROZAVA_TEST_DNS_PORT", std::to_string(port).c_str(), 1);
}

ScopedDnsPort::~ScopedDnsPort() {
  if (hadPrevious_) {
    ::setenv("DIZIDODUROZAVA_TEST_DNS_PORT", previous_.c_str(), 1);
  } else {
    ::unsetenv("DIZIDODUROZAVA_TEST_DNS_PORT");
  }
}

}  // namespace dz::testing
