#include "engine/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <ldns/ldns.h>

#include "base/test_hooks.h"
#include "base/unique_fd.h"

namespace dz::engine::dns {
namespace {

constexpr size_t kHeaderSize = 12;

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

std::string ErrnoText(int code) { return std::generic_category().message(code); }

std::string RdfText(const ldns_rdf* rdf) {
  if (!rdf) return {};
  std::unique_ptr<char, MallocFree> text(ldns_rdf2str(rdf));
  return text ? std::string(text.get()) : std::string();
}

Result<uint16_t> RandomId() {
  uint16_t id = 0;
  ssize_t got = ::getrandom(&id, sizeof id, 0);
  if (got != static_cast<ssize_t>(sizeof id)) return Error{"secure random source failed"};
  return id;
}

Result<UniqueFd> ConnectTo(std::string_view resolver) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host(resolver);
  std::string port = std::to_string(Port());
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0)
    return Error{fmt::format("invalid server address {}: {}", ServerAddress(resolver), gai_strerror(rc))};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  UniqueFd fd(::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error{ErrnoText(errno)};
  // A connected socket only delivers datagrams from the server's address and port.
  if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) return Error{ErrnoText(errno)};
  return fd;
}

}  // namespace

struct Question::State {
  uint16_t id = 0;
  RdfPtr name;
  uint16_t type = 0;
  std::vector<uint8_t> wire;
};

namespace {

bool SameQuestion(const ldns_pkt* answer, const Question::State& q) {
  if (ldns_pkt_qdcount(answer) != 1) return false;
  const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_question(answer), 0);
  if (!rr) return false;
  return ldns_rr_get_type(rr) == q.type && ldns_rr_get_class(rr) == LDNS_RR_CLASS_IN &&
         ldns_dname_compare(ldns_rr_owner(rr), q.name.get()) == 0;
}

std::string RcodeName(int rcode) {
  const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, rcode);
  return entry && entry->name ? entry->name : fmt::format("RCODE{}", rcode);
}

std::string RecordData(const ldns_rr* rr) {
  std::string data;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    if (i) data.push_back(' ');
    data += RdfText(ldns_rr_rdf(rr, i));
  }
  return data;
}

Answer ToAnswer(const ldns_pkt* pkt) {
  Answer out;
  out.rcode = ldns_pkt_get_rcode(pkt);
  out.rcodeName = RcodeName(out.rcode);
  const ldns_rr_list* list = ldns_pkt_answer(pkt);
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    out.answers.push_back(
        {RdfText(ldns_rr_owner(rr)), static_cast<uint16_t>(ldns_rr_get_type(rr)), RecordData(rr)});
  }
  return out;
}

}  // namespace

Result<Question> Question::Make(std::string_view name, uint16_t type) {
  std::string fqdn(name);
  if (fqdn.empty() || fqdn.back() != '.') fqdn.push_back('.');
  auto state = std::make_unique<State>();
  state->name.reset(ldns_dname_new_frm_str(fqdn.c_str()));
  if (!state->name) return Error{fmt::format("invalid query name {}", fqdn), ErrorKind::Parse};
  state->type = type;
  Question q(std::move(state));
  if (Status rolled = q.Reroll(); !rolled) return rolled.error();
  return q;
}

Question::Question(std::unique_ptr<State> state) : state_(std::move(state)) {}
Question::Question(Question&&) noexcept = default;
Question& Question::operator=(Question&&) noexcept = default;
Question::~Question() = default;

uint16_t Question::Id() const { return state_->id; }
std::span<const uint8_t> Question::Wire() const { return state_->wire; }

Status Question::Reroll() {
  auto id = RandomId();
  if (!id) return id.error();
  state_->id = *id;
  // The packet takes its own copy of the name: ours stays for matching the answer.
  PktPtr pkt(ldns_pkt_query_new(ldns_rdf_clone(state_->name.get()), static_cast<ldns_rr_type>(state_->type),
                                LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return Error{"cannot build the DNS question"};
  ldns_pkt_set_id(pkt.get(), state_->id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status status = ldns_pkt2wire(&wire, pkt.get(), &size);
  std::unique_ptr<uint8_t, MallocFree> owned(wire);
  if (status != LDNS_STATUS_OK) return Error{ldns_get_errorstr_by_id(status)};
  state_->wire.assign(wire, wire + size);
  return {};
}

std::optional<Result<Answer>> Question::Judge(const uint8_t* data, size_t capacity, size_t received) const {
  // Too short to carry our identifier, or carrying another one: not our answer.
  if (received < 2) return std::nullopt;
  uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
  if (id != state_->id) return std::nullopt;
  if (received > capacity) return Error{fmt::format("oversized answer ({} bytes)", received)};
  if (received < kHeaderSize) return Error{"malformed answer (short header)"};
  ldns_pkt* raw = nullptr;
  ldns_status status = ldns_wire2pkt(&raw, data, received);
  PktPtr pkt(raw);
  if (status != LDNS_STATUS_OK || !pkt) {
    return Error{fmt::format("malformed answer ({})", ldns_get_errorstr_by_id(status))};
  }
  // A reflected question or an answer to some other question is not ours either.
  if (!ldns_pkt_qr(pkt.get()) || !SameQuestion(pkt.get(), *state_)) return std::nullopt;
  if (ldns_pkt_tc(pkt.get())) return Error{"truncated answer"};
  return ToAnswer(pkt.get());
}

Result<UniqueFd> ConnectToResolver(std::string_view resolver) { return ConnectTo(resolver); }

int Port() {
  const std::string env = TestOverride("DNS_PORT");
  if (env.empty()) return 53;
  char* end = nullptr;
  long port = std::strtol(env.c_str(), &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return 53;
  return static_cast<int>(port);
}

std::string ServerAddress(std::string_view resolver) {
  if (resolver.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", resolver, Port());
  return fmt::format("{}:{}", resolver, Port());
}

Result<std::string> ReverseName(std::string_view address) {
  std::string text(address);
  std::array<uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return fmt::format("{}.{}.{}.{}.in-addr.arpa.", bytes[3], bytes[2], bytes[1], bytes[0]);
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    return Error{fmt::format("unrecognized address: {}", address)};
  }
  // An IPv4 address in IPv6 form has its names where the plain address has them.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), bytes.begin())) {
    return fmt::format("{}.{}.{}.{}.in-addr.arpa.", bytes[15], bytes[14], bytes[13], bytes[12]);
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (size_t i = bytes.size(); i-- > 0;) {
    name += kHex[bytes[i] & 0x0f];
    name += '.';
    name += kHex[bytes[i] >> 4];
    name += '.';
  }
  return name + "ip6.arpa.";
}

}  // namespace dz::engine::dns
