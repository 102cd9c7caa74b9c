// Many DNS exchanges in flight on one thread. Questions leave at once on non-blocking
// sockets connected to their resolver (a few per resolver, shared by their questions);
// answers are matched by identifier and question, time-outs kept in a heap. The loop
// also keeps each resolver's health: one that let several questions in a row time out
// is skipped for a while (its questions fail at once), then tried with one question.
// Not thread-safe: every call, and every callback, runs on the owning thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "engine/dns.h"

namespace dz::engine {
struct Engine;
}

namespace dz::engine::dns {

struct HealthOptions {
  int timeoutsInARow = 5;                    // time-outs that mark a resolver down
  std::chrono::milliseconds downFor{30000};  // how long it is skipped before a probe
};

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(Result<Answer>)>;

  // Questions sent are counted in the engine, in all and by resolver.
  explicit Loop(Engine& engine, HealthOptions health = {});
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Asks `resolver` one question of class IN; `done` runs on a later Poll with the answer
  // or the error (as Exchange gives them; kind Unavailable when the resolver is skipped).
  // Each question sent adds 1 to the DNS request counter.
  void Ask(std::string_view resolver, std::string_view name, uint16_t type, std::chrono::milliseconds timeout,
           Done done);

  // Watches one more descriptor for readability (a wake-up eventfd); Poll reports it.
  Status Watch(int fd);

  // Waits at most `wait` for answers or a watched descriptor, then runs the callbacks of
  // every exchange that ended (answered, failed or timed out). True when a watched
  // descriptor is readable.
  bool Poll(std::chrono::milliseconds wait);

  // Questions sent and not yet ended.
  size_t InFlight() const { return pending_; }

  // Forgets every exchange in flight and every ended one without running its callback
  // (the loop is stopping).
  void AbandonAll();

 private:
  struct Exchange;
  struct Socket;
  struct Resolver;
  using ExchangePtr = std::shared_ptr<Exchange>;

  Resolver& ResolverFor(std::string_view address);
  Result<Socket*> SocketFor(Resolver& r);
  void ReadAnswers(Socket& socket);
  void ExpireTimeouts(Clock::time_point now);
  void Finish(const ExchangePtr& exchange, Result<Answer> result);
  void Answered(Resolver& r);
  void TimedOut(Resolver& r, Clock::time_point now);
  void RunFinished();

  Engine& engine_;
  HealthOptions health_;
  UniqueFd epoll_;
  std::vector<int> watched_;
  std::map<std::string, std::unique_ptr<Resolver>, std::less<>> resolvers_;
  std::unordered_map<int, Socket*> byFd_;
  struct Deadline {
    Clock::time_point at;
    std::weak_ptr<Exchange> exchange;
    bool operator>(const Deadline& other) const { return at > other.at; }
  };
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  // Callbacks of ended exchanges, run by Poll outside any of the loop's own iteration.
  std::vector<std::pair<Done, Result<Answer>>> finished_;
  size_t pending_ = 0;
};

}  // namespace dz::engine::dns
