#include "engine/dns_loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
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
// The wait before a question may be taken as lost, until the resolver's answers tell.
constexpr std::chrono::milliseconds kFirstRetransmit{1000};

std::string ErrnoText(int code) { return std::generic_category().message(code); }

Error TimeoutError() { return Error{"no answer before the time-out", ErrorKind::Timeout}; }

Error Skipped(std::string_view what, std::string_view name) {
  return Error{fmt::format("{} {} skipped: it stopped answering", what, name), ErrorKind::Unavailable};
}

std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

struct Loop::Exchange {
  enum class State { Waiting, Sent, Ended };
  Question question;
  Done done;
  Resolver* resolver = nullptr;
  Group* group = nullptr;  // null for reverse names
  std::chrono::milliseconds timeout{};
  State state = State::Waiting;
  Socket* socket = nullptr;
  int sends = 0;
  Clock::time_point firstSent{};
  Clock::time_point lastSent{};
  Clock::time_point deadline{};
  uint32_t arming = 0;
  bool resolverProbe = false;
  bool groupProbe = false;
};

struct Loop::Socket {
  UniqueFd fd;
  Resolver* resolver = nullptr;
  std::unordered_map<uint16_t, ExchangePtr> byId;
};

// Health of one resolver or one group: time-outs in a row, and while down, until when
// it is skipped and whether its one probe is out.
struct Health {
  int inARow = 0;
  std::chrono::steady_clock::time_point downUntil{};
  bool down = false;  // announced as down, not yet as back
  bool probing = false;
};

struct Loop::Resolver {
  std::string address;
  std::vector<std::unique_ptr<Socket>> sockets;
  size_t next = 0;
  Health health;
  Clock::time_point lastAnswer{};  // of any question
  // By group (empty: reverse names), the last send of the latest-sent question answered.
  std::map<std::string, Clock::time_point, std::less<>> answeredSent;
  // The window and what it learnt: the threshold where growth slows, the last halving.
  double window = 0;
  double threshold = 0;
  Clock::time_point lastHalved{};
  size_t inFlight = 0;
  std::deque<ExchangePtr> waiting;
  // Round-trip estimate from answers to questions sent once.
  bool measured = false;
  double srttMs = 0;
  double rttvarMs = 0;
  metrics::Counter* requests = nullptr;
  metrics::Counter* timeouts = nullptr;
  metrics::Counter* lost = nullptr;
  metrics::Counter* skipped = nullptr;
  metrics::Gauge* inFlightGauge = nullptr;
};

struct Loop::Group {
  std::string name;
  Health health;
  metrics::Counter* skipped = nullptr;
  metrics::Gauge* downGauge = nullptr;
};

Loop::Loop(Engine& engine, LoopOptions options) : engine_(engine), options_(options) {}

Loop::~Loop() {
  for (auto& [address, r] : resolvers_) r->inFlightGauge->Add(-static_cast<double>(r->inFlight));
}

Status Loop::EnsureEpoll() {
  if (epoll_) return {};
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return Error{ErrnoText(errno)};
  return {};
}

Loop::Resolver& Loop::ResolverFor(std::string_view address) {
  auto it = resolvers_.find(address);
  if (it == resolvers_.end()) {
    auto r = std::make_unique<Resolver>();
    r->address = std::string(address);
    r->window = options_.initialWindow;
    r->threshold = options_.maxWindow;
    // Looked up once: the family's lock stays off the per-question path.
    metrics::Process& m = engine_.metrics;
    r->requests = &m.dnsRequests.With(address);
    r->timeouts = &m.dnsTimeouts.With(address);
    r->lost = &m.dnsLost.With(address);
    r->skipped = &m.dnsSkipped.With(address);
    r->inFlightGauge = &m.dnsInFlight.With(address);
    it = resolvers_.emplace(r->address, std::move(r)).first;
  }
  return *it->second;
}

Loop::Group* Loop::GroupFor(std::string_view name) {
  if (name.empty()) return nullptr;
  auto it = groups_.find(name);
  if (it == groups_.end()) {
    auto g = std::make_unique<Group>();
    g->name = std::string(name);
    g->skipped = &engine_.metrics.zoneSkipped.With(name);
    g->downGauge = &engine_.metrics.zoneDown.With(name);
    it = groups_.emplace(g->name, std::move(g)).first;
  }
  return it->second.get();
}

double Loop::Window(std::string_view resolver) const {
  auto it = resolvers_.find(resolver);
  return it == resolvers_.end() ? options_.initialWindow : it->second->window;
}

Result<Loop::Socket*> Loop::SocketFor(Resolver& r) {
  if (r.sockets.size() < kSocketsPerResolver) {
    if (Status ready = EnsureEpoll(); !ready) return ready.error();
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

void Loop::Ask(std::string_view resolver, std::string_view group, std::string_view name, uint16_t type,
               std::chrono::milliseconds timeout, Done done) {
  Resolver& r = ResolverFor(resolver);
  Group* g = GroupFor(group);
  const Clock::time_point now = Clock::now();
  // Down: skipped until its time is up, then one question at a time finds out.
  auto skip = [&](Health& h) {
    return h.inARow >= options_.timeoutsInARow && (now < h.downUntil || h.probing);
  };
  if (skip(r.health)) {
    r.skipped->Add();
    finished_.emplace_back(std::move(done), Skipped("resolver", r.address));
    return;
  }
  if (g != nullptr && skip(g->health)) {
    g->skipped->Add();
    finished_.emplace_back(std::move(done), Skipped("zone", g->name));
    return;
  }
  auto question = Question::Make(name, type);
  if (!question) {
    finished_.emplace_back(std::move(done), question.error());
    return;
  }
  auto exchange = std::make_shared<Exchange>(Exchange{std::move(*question), std::move(done), &r, g, timeout});
  if (r.health.inARow >= options_.timeoutsInARow) {
    exchange->resolverProbe = true;
    r.health.probing = true;
  }
  if (g != nullptr && g->health.inARow >= options_.timeoutsInARow) {
    exchange->groupProbe = true;
    g->health.probing = true;
  }
  // A probe never waits behind the questions of a window that no longer moves.
  if (exchange->resolverProbe || (r.waiting.empty() && static_cast<double>(r.inFlight) < r.window)) {
    Send(exchange, now);
    return;
  }
  r.waiting.push_back(std::move(exchange));
  ++waiting_;
}

void Loop::Send(const ExchangePtr& exchange, Clock::time_point now) {
  Resolver& r = *exchange->resolver;
  if (exchange->socket == nullptr) {
    auto socket = SocketFor(r);
    if (!socket) {
      Finish(exchange, socket.error());
      return;
    }
    Socket& s = **socket;
    while (s.byId.contains(exchange->question.Id())) {
      if (Status rolled = exchange->question.Reroll(); !rolled) {
        Finish(exchange, rolled.error());
        return;
      }
    }
    exchange->socket = &s;
  }
  const auto wire = exchange->question.Wire();
  if (::send(exchange->socket->fd.get(), wire.data(), wire.size(), MSG_DONTWAIT) < 0) {
    if (exchange->state == Exchange::State::Sent) {
      // A repeat lost here is as lost as on the wire: the question still waits its turn.
      Arm(exchange, std::min(now + RetransmitAfter(r, exchange->sends), exchange->deadline));
      return;
    }
    exchange->socket = nullptr;
    Finish(exchange, Error{ErrnoText(errno), ErrorKind::Io});
    return;
  }
  ++exchange->sends;
  exchange->lastSent = now;
  if (exchange->state == Exchange::State::Waiting) {
    exchange->state = Exchange::State::Sent;
    exchange->firstSent = now;
    exchange->deadline = now + exchange->timeout;
    exchange->socket->byId.emplace(exchange->question.Id(), exchange);
    ++inFlight_;
    ++r.inFlight;
    r.inFlightGauge->Add(1);
    engine_.counters.dnsRequests.fetch_add(1, std::memory_order_relaxed);
    r.requests->Add();
  }
  Arm(exchange, std::min(now + RetransmitAfter(r, exchange->sends), exchange->deadline));
}

void Loop::Arm(const ExchangePtr& exchange, Clock::time_point at) {
  timers_.push({at, exchange, ++exchange->arming});
}

std::chrono::milliseconds Loop::RetransmitAfter(const Resolver& r, int sends) const {
  std::chrono::milliseconds base = kFirstRetransmit;
  if (r.measured)
    base = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(r.srttMs + 4 * r.rttvarMs)));
  base = std::max(base, options_.minRetransmit);
  return base * (1 << std::min(sends - 1, 4));
}

void Loop::Pump(Resolver& r, Clock::time_point now) {
  while (!r.waiting.empty() && static_cast<double>(r.inFlight) < r.window) {
    ExchangePtr next = std::move(r.waiting.front());
    r.waiting.pop_front();
    --waiting_;
    Send(next, now);
  }
}

Status Loop::Watch(int fd) {
  if (Status ready = EnsureEpoll(); !ready) return ready;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return Error{ErrnoText(errno)};
  watched_.push_back(fd);
  return {};
}

bool Loop::Poll(std::chrono::milliseconds wait) {
  RunFinished();
  Clock::time_point now = Clock::now();
  auto limit = wait;
  if (!finished_.empty()) limit = std::chrono::milliseconds(0);
  if (!timers_.empty()) {
    auto untilNext = std::chrono::ceil<std::chrono::milliseconds>(timers_.top().at - now);
    if (untilNext < limit) limit = std::max(untilNext, std::chrono::milliseconds(0));
  }
  bool woken = false;
  if (epoll_) {
    std::array<epoll_event, kMaxEvents> events;
    const int ready = ::epoll_wait(epoll_.get(), events.data(), kMaxEvents, static_cast<int>(limit.count()));
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (std::find(watched_.begin(), watched_.end(), fd) != watched_.end()) {
        woken = true;
        continue;
      }
      if (auto it = byFd_.find(fd); it != byFd_.end()) ReadAnswers(*it->second);
    }
  }
  RunTimers(Clock::now());
  RunFinished();
  return woken;
}

void Loop::ReadAnswers(Socket& socket) {
  Resolver& r = *socket.resolver;
  std::array<uint8_t, kMaxAnswer> buffer;
  for (;;) {
    const ssize_t got = ::recv(socket.fd.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    const Clock::time_point now = Clock::now();
    if (got < 0) {
      // A connected UDP socket reports the server's ICMP refusal here, without saying
      // for which question: every question waiting on this socket went to that server.
      const Error refused{ErrnoText(errno), ErrorKind::Io};
      std::vector<ExchangePtr> waiting;
      for (auto& [id, exchange] : socket.byId) waiting.push_back(exchange);
      for (const ExchangePtr& exchange : waiting) Finish(exchange, refused);
      if (!waiting.empty() && ++r.health.inARow >= options_.timeoutsInARow) {
        r.health.downUntil = now + options_.downFor;
        SkipResolver(r);
      }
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
    Answered(exchange, std::move(*judged), now);
  }
  Pump(r, Clock::now());
}

void Loop::Answered(const ExchangePtr& exchange, Result<Answer> answer, Clock::time_point now) {
  Resolver& r = *exchange->resolver;
  if (exchange->sends == 1) {
    // Only a question sent once tells the round trip: a repeat's answer may be the first's.
    const double sample = std::chrono::duration<double, std::milli>(now - exchange->lastSent).count();
    if (!r.measured) {
      r.srttMs = sample;
      r.rttvarMs = sample / 2;
      r.measured = true;
    } else {
      r.rttvarMs = 0.75 * r.rttvarMs + 0.25 * std::abs(r.srttMs - sample);
      r.srttMs = 0.875 * r.srttMs + 0.125 * sample;
    }
  }
  r.lastAnswer = now;
  const std::string_view group = exchange->group != nullptr ? std::string_view(exchange->group->name) : "";
  auto seen = r.answeredSent.find(group);
  if (seen == r.answeredSent.end()) {
    r.answeredSent.emplace(std::string(group), exchange->lastSent);
  } else if (seen->second < exchange->lastSent) {
    seen->second = exchange->lastSent;
  }
  // Slow start below the threshold, then one more per window of answers.
  r.window += r.window < r.threshold ? 1.0 : 1.0 / r.window;
  r.window = std::min(r.window, options_.maxWindow);
  r.health.inARow = 0;
  if (r.health.down) {
    r.health.down = false;
    log::Info().Msgf("DNS resolver {} answers again", r.address);
  }
  if (Group* g = exchange->group; g != nullptr) {
    g->health.inARow = 0;
    if (g->health.down) {
      g->health.down = false;
      g->downGauge->Set(0);
      log::Info().Msgf("DNS blocklist zone {} answers again", g->name);
    }
  }
  Finish(exchange, std::move(answer));
}

void Loop::RunTimers(Clock::time_point now) {
  while (!timers_.empty() && timers_.top().at <= now) {
    const Timer timer = timers_.top();
    timers_.pop();
    ExchangePtr exchange = timer.exchange.lock();
    if (!exchange || exchange->state != Exchange::State::Sent || exchange->arming != timer.arming) continue;
    Expired(exchange, now);
  }
}

bool Loop::LossEvident(const Exchange& exchange) const {
  const Resolver& r = *exchange.resolver;
  const std::string_view group = exchange.group != nullptr ? std::string_view(exchange.group->name) : "";
  auto seen = r.answeredSent.find(group);
  return seen != r.answeredSent.end() && seen->second > exchange.lastSent;
}

void Loop::Expired(const ExchangePtr& exchange, Clock::time_point now) {
  Resolver& r = *exchange->resolver;
  if (now >= exchange->deadline) {
    TimedOut(exchange, now);
    return;
  }
  // Answers to later questions of its group say this one was lost: the window was too
  // wide. Other answers since it left only say the resolver is there: the question is
  // asked again, and the window stays.
  const bool lost = LossEvident(*exchange);
  if ((lost || r.lastAnswer > exchange->lastSent) && exchange->sends < options_.maxSends) {
    r.lost->Add();
    if (lost) Lost(r, exchange->lastSent, now);
    Send(exchange, now);
    return;
  }
  Arm(exchange, std::min(now + RetransmitAfter(r, exchange->sends), exchange->deadline));
}

void Loop::Lost(Resolver& r, Clock::time_point sentAt, Clock::time_point now) {
  // One halving per loss episode: questions sent before it were sent into the old window.
  if (sentAt <= r.lastHalved) return;
  r.threshold = std::max(options_.minWindow, r.window / 2);
  r.window = r.threshold;
  r.lastHalved = now;
}

void Loop::TimedOut(const ExchangePtr& exchange, Clock::time_point now) {
  Resolver& r = *exchange->resolver;
  Group* g = exchange->group;
  const bool silent = r.lastAnswer < exchange->firstSent;
  if (!silent && LossEvident(*exchange)) Lost(r, exchange->lastSent, now);
  Finish(exchange, TimeoutError());
  r.timeouts->Add();
  auto strike = [&](Health& h) {
    if (++h.inARow < options_.timeoutsInARow) return false;
    h.downUntil = now + options_.downFor;
    return true;
  };
  if (silent) {
    // Nothing at all came back from the resolver since this question left.
    if (strike(r.health)) SkipResolver(r);
  } else if (g != nullptr && strike(g->health)) {
    SkipGroup(*g, now);
  }
  Pump(r, now);
}

void Loop::SkipResolver(Resolver& r) {
  if (!r.health.down) {
    r.health.down = true;
    log::Warn().Msgf("DNS resolver {} stopped answering: skipped for {}", r.address,
                     Seconds(options_.downFor));
  }
  // The questions already out or waiting would only time out one by one.
  std::vector<ExchangePtr> ending(r.waiting.begin(), r.waiting.end());
  waiting_ -= r.waiting.size();
  r.waiting.clear();
  for (const auto& socket : r.sockets) {
    for (auto& [id, exchange] : socket->byId) ending.push_back(exchange);
  }
  for (const ExchangePtr& exchange : ending) {
    r.skipped->Add();
    Finish(exchange, Skipped("resolver", r.address));
  }
}

void Loop::SkipGroup(Group& g, Clock::time_point now) {
  if (!g.health.down) {
    g.health.down = true;
    g.downGauge->Set(1);
    log::Warn().Msgf("DNS blocklist zone {} stopped answering: skipped for {}", g.name,
                     Seconds(options_.downFor));
  }
  std::vector<ExchangePtr> ending;
  for (auto& [address, r] : resolvers_) {
    std::deque<ExchangePtr> kept;
    for (ExchangePtr& exchange : r->waiting) {
      if (exchange->group != &g) {
        kept.push_back(std::move(exchange));
        continue;
      }
      ending.push_back(std::move(exchange));
      --waiting_;
    }
    r->waiting.swap(kept);
    for (const auto& socket : r->sockets) {
      for (auto& [id, exchange] : socket->byId) {
        if (exchange->group == &g) ending.push_back(exchange);
      }
    }
  }
  for (const ExchangePtr& exchange : ending) {
    g.skipped->Add();
    Finish(exchange, Skipped("zone", g.name));
  }
  // The room they leave goes to the questions of the other groups.
  for (auto& [address, r] : resolvers_) Pump(*r, now);
}

void Loop::Finish(const ExchangePtr& exchange, Result<Answer> result) {
  Resolver& r = *exchange->resolver;
  switch (exchange->state) {
    case Exchange::State::Ended:
      return;
    case Exchange::State::Waiting:
      if (auto it = std::find(r.waiting.begin(), r.waiting.end(), exchange); it != r.waiting.end()) {
        r.waiting.erase(it);
        --waiting_;
      }
      break;
    case Exchange::State::Sent:
      exchange->socket->byId.erase(exchange->question.Id());
      --inFlight_;
      --r.inFlight;
      r.inFlightGauge->Add(-1);
      break;
  }
  exchange->state = Exchange::State::Ended;
  if (exchange->resolverProbe) r.health.probing = false;
  if (exchange->groupProbe) exchange->group->health.probing = false;
  finished_.emplace_back(std::move(exchange->done), std::move(result));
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
    for (auto& socket : r->sockets) socket->byId.clear();
    r->inFlightGauge->Add(-static_cast<double>(r->inFlight));
    r->inFlight = 0;
    r->waiting.clear();
    r->health.probing = false;
  }
  for (auto& [name, g] : groups_) g->health.probing = false;
  inFlight_ = 0;
  waiting_ = 0;
  finished_.clear();
  timers_ = {};
}

}  // namespace dz::engine::dns
