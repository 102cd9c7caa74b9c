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

const char* TypeName(ldns_rr_type type) {
  return type == LDNS_RR_TYPE_PTR ? "PTR" : type == LDNS_RR_TYPE_TXT ? "TXT" : "A";
}

// Adds "<owner> 60 IN <type> <value>" to the answer section.
void PushRecord(ldns_pkt* pkt, const std::string& owner, const std::string& type, const std::string& value) {
  std::string text = owner + " 60 IN " + type + " " + value;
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

// An answer to `query` carrying `values` for `owner`, its question naming `asked`; with
// `foreign`, records that must not count come first: an A record of another owner and a
// TXT record claiming kSpoofedAddress, and a CNAME.
std::vector<unsigned char> BuildAnswer(const ldns_pkt* query, const std::string& asked,
                                       const std::string& owner, const std::vector<std::string>& values,
                                       int rcode, bool truncated, bool foreign = false) {
  const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query), 0);
  ldns_rr_type type = ldns_rr_get_type(question);
  PktPtr pkt(ldns_pkt_new());
  ldns_pkt_set_id(pkt.get(), ldns_pkt_id(query));
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_rd(pkt.get(), ldns_pkt_rd(query));
  ldns_pkt_set_ra(pkt.get(), true);
  ldns_pkt_set_tc(pkt.get(), truncated);
  ldns_pkt_set_rcode(pkt.get(), static_cast<uint8_t>(rcode));
  std::string text = asked + ". IN " + TypeName(type);
  ldns_rr* q = nullptr;
  if (ldns_rr_new_question_frm_str(&q, text.c_str(), nullptr, nullptr) == LDNS_STATUS_OK) {
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, q);
  }
  if (foreign) {
    const std::string spoofed = FakeDnsServer::kSpoofedAddress;
    PushRecord(pkt.get(), "alias." + owner + ".", "A", spoofed);
    PushRecord(pkt.get(), owner + ".", "CNAME", "alias." + owner + ".");
    PushRecord(pkt.get(), owner + ".", "TXT", "\"" + spoofed + "\"");
  }
  for (const std::string& value : values) {
    std::string data = type == LDNS_RR_TYPE_TXT ? "\"" + value + "\"" : value;
    PushRecord(pkt.get(), owner + ".", TypeName(type), data);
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

FakeDnsServer::FakeDnsServer(const char* address, int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Room for a burst of questions asked at once (the default holds about 150).
  const int bufferBytes = 4 << 20;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  }
  if (fd_ < 0) throw std::runtime_error("fake DNS: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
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

void FakeDnsServer::SetUnder(const std::string& domain, Rule rule) {
  std::lock_guard lock(mutex_);
  under_[Lower(domain)] = std::move(rule);
}

int FakeDnsServer::ReleaseHeld() {
  std::vector<HeldAnswer> out;
  {
    std::lock_guard lock(mutex_);
    out.swap(held_);
  }
  for (const HeldAnswer& answer : out) {
    SendTo(answer.bytes, answer.peer.data(), static_cast<unsigned>(answer.peer.size()));
  }
  return static_cast<int>(out.size());
}

int FakeDnsServer::held() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(held_.size());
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
  if (auto it = rules_.find(name); it != rules_.end()) return it->second;
  const Rule* best = nullptr;
  size_t bestLength = 0;
  for (const auto& [domain, rule] : under_) {
    const bool below = domain.empty() || name == domain ||
                       (name.size() > domain.size() && name.ends_with(domain) &&
                        name[name.size() - domain.size() - 1] == '.');
    if (below && (best == nullptr || domain.size() >= bestLength)) {
      best = &rule;
      bestLength = domain.size();
    }
  }
  if (best != nullptr) return *best;
  return Rule{Behaviour::Answer, {}, LDNS_RCODE_NXDOMAIN};
}

void FakeDnsServer::SendTo(const std::vector<unsigned char>& bytes, const void* peer,
                           unsigned peerLength) const {
  ::sendto(fd_, bytes.data(), bytes.size(), 0, static_cast<const sockaddr*>(peer), peerLength);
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
  Rule rule;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = ++counts_[name] == 1;
    ids_.push_back(id);
    rule = RuleFor(name);
  }
  ++total_;
  auto send = [&](const std::vector<unsigned char>& bytes) { SendTo(bytes, peer, peerLength); };
  auto real = [&](bool tc) { return BuildAnswer(query.get(), name, name, rule.records, rule.rcode, tc); };
  switch (rule.behaviour) {
    case Behaviour::Answer:
      return send(real(false));
    case Behaviour::Silent:
      return;
    case Behaviour::ForeignRecords:
      return send(BuildAnswer(query.get(), name, name, rule.records, rule.rcode, false, true));
    case Behaviour::DropFirst:
      if (first) return;
      return send(real(false));
    case Behaviour::Held: {
      const auto* bytes = static_cast<const unsigned char*>(peer);
      std::lock_guard lock(mutex_);
      held_.push_back({real(false), std::vector<unsigned char>(bytes, bytes + peerLength)});
      return;
    }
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
