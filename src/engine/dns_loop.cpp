#include "engine/dns_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/metrics.h"
#include "platform/log.h"

namespace dz::engine::dns {
namespace {

// Questions to one resolver share a few sockets: enough source ports that an answer
// cannot be guessed from one, few enough that a busy link stays far from the fd limit.
constexpr size_t kSocketsPerResolver = 4;
constexpr int kMaxEvents = 64;
// Room for the answers of a burst of questions (the default holds about 150).
constexpr int kReceiveBufferBytes = 1 << 20;

std::string ErrnoText(int code) { return std::generic_category().message(code); }

Error TimeoutError() { return Error{"no answer before the time-out", ErrorKind::Timeout}; }

}  // namespace

struct Loop::Exchange {
  Question question;
  Done done;
  Socket* socket = nullptr;
  Resolver* resolver = nullptr;
  bool probe = false;
};

struct Loop::Socket {
  UniqueFd fd;
  Resolver* resolver = nullptr;
  std::unordered_map<uint16_t, ExchangePtr> byId;
};

struct Loop::Resolver {
  std::string address;
  std::vector<std::unique_ptr<Socket>> sockets;
  size_t next = 0;
  int inARow = 0;  // time-outs since the last answer
  Clock::time_point downUntil{};
  bool down = false;  // announced as down, not yet as back
  bool probing = false;
  metrics::Counter* requests = nullptr;
  metrics::Counter* timeouts = nullptr;
};

Loop::Loop(Engine& engine, HealthOptions health)
    : engine_(engine), health_(health), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

Loop::~Loop() = default;

Loop::Resolver& Loop::ResolverFor(std::string_view address) {
  auto it = resolvers_.find(address);
  if (it == resolvers_.end()) {
    auto r = std::make_unique<Resolver>();
    r->address = std::string(address);
    // Looked up once: the family's lock stays off the per-question path.
    r->requests = &engine_.metrics.dnsRequests.With(address);
    r->timeouts = &engine_.metrics.dnsTimeouts.With(address);
    it = resolvers_.emplace(r->address, std::move(r)).first;
  }
  return *it->second;
}

Result<Loop::Socket*> Loop::SocketFor(Resolver& r) {
  if (r.sockets.size() < kSocketsPerResolver) {
    auto fd = ConnectToResolver(r.address);
    if (!fd) return fd.error();
    // Best effort: the kernel caps it at net.core.rmem_max without privileges.
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes) != 0) {
      (void)::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    }
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error{ErrnoText(errno)};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd->get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd->get(), &event) != 0) return Error{ErrnoText(errno)};
    auto socket = std::make_unique<Socket>();
    socket->fd = std::move(*fd);
    socket->resolver = &r;
    byFd_[socket->fd.get()] = socket.get();
    r.sockets.push_back(std::move(socket));
    return r.sockets.back().get();
  }
  Socket* socket = r.sockets[r.next].get();
  r.next = (r.next + 1) % r.sockets.size();
  return socket;
}

void Loop::Ask(std::string_view resolver, std::string_view name, uint16_t type,
               std::chrono::milliseconds timeout, Done done) {
  Resolver& r = ResolverFor(resolver);
  const Clock::time_point now = Clock::now();
  bool probe = false;
  if (r.inARow >= health_.timeoutsInARow) {
    // Down: skipped until its time is up, then one question at a time finds out.
    if (now < r.downUntil || r.probing) {
      finished_.emplace_back(
          std::move(done),
          Error{fmt::format("resolver {} skipped: it stopped answering", r.address), ErrorKind::Unavailable});
      return;
    }
    probe = true;
  }
  auto question = Question::Make(name, type);
  if (!question) {
    finished_.emplace_back(std::move(done), question.error());
    return;
  }
  auto socket = SocketFor(r);
  if (!socket) {
    finished_.emplace_back(std::move(done), socket.error());
    return;
  }
  Socket& s = **socket;
  while (s.byId.contains(question->Id())) {
    if (Status rolled = question->Reroll(); !rolled) {
      finished_.emplace_back(std::move(done), rolled.error());
      return;
    }
  }
  const auto wire = question->Wire();
  if (::send(s.fd.get(), wire.data(), wire.size(), MSG_DONTWAIT) < 0) {
    finished_.emplace_back(std::move(done), Error{ErrnoText(errno), ErrorKind::Io});
    return;
  }
  engine_.counters.dnsRequests.fetch_add(1, std::memory_order_relaxed);
  r.requests->Add();
  auto exchange = std::make_shared<Exchange>(Exchange{std::move(*question), std::move(done), &s, &r, probe});
  if (probe) r.probing = true;
  s.byId.emplace(exchange->question.Id(), exchange);
  deadlines_.push({now + timeout, exchange});
  ++pending_;
}

Status Loop::Watch(int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return Error{ErrnoText(errno)};
  watched_.push_back(fd);
  return {};
}

bool Loop::Poll(std::chrono::milliseconds wait) {
  Clock::time_point now = Clock::now();
  auto limit = wait;
  if (!finished_.empty()) limit = std::chrono::milliseconds(0);
  if (!deadlines_.empty()) {
    auto untilNext = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.top().at - now);
    if (untilNext < limit) limit = std::max(untilNext, std::chrono::milliseconds(0));
  }
  std::array<epoll_event, kMaxEvents> events;
  int ready = ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, static_cast<int>(limit.count()));
  bool woken = false;
  for (int i = 0; i < ready; ++i) {
    const int fd = events[i].data.fd;
    if (std::find(watched_.begin(), watched_.end(), fd) != watched_.end()) {
      woken = true;
      continue;
    }
    if (auto it = byFd_.find(fd); it != byFd_.end()) ReadAnswers(*it->second);
  }
  ExpireTimeouts(Clock::now());
  RunFinished();
  return woken;
}

void Loop::ReadAnswers(Socket& socket) {
  std::array<uint8_t, kMaxAnswer> buffer;
  for (;;) {
    const ssize_t got = ::recv(socket.fd.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < 0) {
      // A connected UDP socket reports the server's ICMP refusal here, without saying
      // for which question: every question waiting on this socket went to that server.
      const Error refused{ErrnoText(errno), ErrorKind::Io};
      std::vector<ExchangePtr> waiting;
      for (auto& [id, exchange] : socket.byId) waiting.push_back(exchange);
      for (const ExchangePtr& exchange : waiting) Finish(exchange, refused);
      if (!waiting.empty()) TimedOut(*socket.resolver, Clock::now());
      continue;
    }
    const size_t received = static_cast<size_t>(got);
    if (received < 2) continue;
    const uint16_t id = static_cast<uint16_t>(buffer[0] << 8 | buffer[1]);
    auto it = socket.byId.find(id);
    if (it == socket.byId.end()) continue;
    ExchangePtr exchange = it->second;
    std::optional<Result<Answer>> judged = exchange->question.Judge(buffer.data(), buffer.size(), received);
    if (!judged) continue;
    Finish(exchange, std::move(*judged));
    Answered(*socket.resolver);
  }
}

void Loop::ExpireTimeouts(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.top().at <= now) {
    ExchangePtr exchange = deadlines_.top().exchange.lock();
    deadlines_.pop();
    if (!exchange) continue;  // ended before its deadline
    Resolver& r = *exchange->resolver;
    Finish(exchange, TimeoutError());
    TimedOut(r, now);
  }
}

void Loop::Finish(const ExchangePtr& exchange, Result<Answer> result) {
  Socket& socket = *exchange->socket;
  auto it = socket.byId.find(exchange->question.Id());
  if (it == socket.byId.end() || it->second != exchange) return;  // already ended
  ExchangePtr keep = std::move(it->second);
  socket.byId.erase(it);
  --pending_;
  if (exchange->probe) exchange->resolver->probing = false;
  if (!result && result.error().kind == ErrorKind::Timeout) exchange->resolver->timeouts->Add();
  finished_.emplace_back(std::move(exchange->done), std::move(result));
}

void Loop::Answered(Resolver& r) {
  r.inARow = 0;
  if (!r.down) return;
  r.down = false;
  log::Info().Msgf("DNS resolver {} answers again", r.address);
}

void Loop::TimedOut(Resolver& r, Clock::time_point now) {
  if (++r.inARow < health_.timeoutsInARow) return;
  r.downUntil = now + health_.downFor;
  if (!r.down) {
    r.down = true;
    log::Warn().Msgf("DNS resolver {} stopped answering: skipped for {}s", r.address,
                     std::chrono::duration_cast<std::chrono::seconds>(health_.downFor).count());
  }
  // The questions already waiting on it would only time out one by one.
  std::vector<ExchangePtr> waiting;
  for (const auto& socket : r.sockets) {
    for (auto& [id, exchange] : socket->byId) waiting.push_back(exchange);
  }
  for (const ExchangePtr& exchange : waiting) Finish(exchange, TimeoutError());
}

void Loop::RunFinished() {
  while (!finished_.empty()) {
    std::vector<std::pair<Done, Result<Answer>>> batch;
    batch.swap(finished_);
    for (auto& [done, result] : batch) done(std::move(result));
  }
}

void Loop::AbandonAll() {
  for (auto& [address, r] : resolvers_) {
    for (auto& socket : r->sockets) {
      pending_ -= socket->byId.size();
      socket->byId.clear();
    }
    r->probing = false;
  }
  finished_.clear();
  deadlines_ = {};
}

}  // namespace dz::engine::dns
