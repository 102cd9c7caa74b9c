// Many DNS exchanges in flight on one thread. Questions leave on non-blocking sockets
// connected to their resolver (a few per resolver, shared by their questions); answers
// are matched by identifier and question, timers kept in a heap.
//
// The loop never asks a resolver more than it can take: the questions in flight to each
// resolver are bounded by a window that grows while answers come back and halves when
// questions are lost; the others wait in the loop, in order. A question counts as lost
// when the resolver has answered a later question of the same group (a blocklist zone,
// or the reverse names) and not this one. A question left unanswered while the resolver
// answers others is asked again, at most a few times, before its time-out counts.
//
// Health: a resolver that answers nothing while its questions time out is skipped for a
// while (its questions fail at once), then tried with one question. A group whose
// questions time out while the resolver answers others is that group's trouble: after
// several such time-outs the group alone is skipped for a while. Questions ended by
// either are counted as skipped, never one by one in the logs.
// Not thread-safe: every call, and every callback, runs on the owning thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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

namespace dz::metrics {
class Counter;
class Gauge;
}  // namespace dz::metrics

namespace dz::engine::dns {

struct LoopOptions {
  int timeoutsInARow = 5;                    // time-outs that mark a resolver, or a group, down
  std::chrono::milliseconds downFor{30000};  // how long it is skipped before a probe
  // Questions in flight to one resolver: where the window starts, and its bounds.
  double initialWindow = 64;
  double minWindow = 4;
  double maxWindow = 512;
  // Sends of one question at most (the first and the repeats of a lost one), and the
  // shortest wait before a question may be taken as lost.
  int maxSends = 4;
  std::chrono::milliseconds minRetransmit{200};
};

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(Result<Answer>)>;

  // Questions sent are counted in the engine, in all and by resolver.
  explicit Loop(Engine& engine, LoopOptions options = {});
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Asks `resolver` one question of class IN about `group` (a blocklist zone; empty for
  // reverse names, which have no health of their own); `done` runs on a later Poll with
  // the answer or the error: kind Timeout when no answer came in time, kind Unavailable
  // when the resolver or the group is skipped. A question adds 1 to the DNS request
  // counter when it is first sent; a lost one asked again does not.
  void Ask(std::string_view resolver, std::string_view group, std::string_view name, uint16_t type,
           std::chrono::milliseconds timeout, Done done);

  // Watches one more descriptor for readability (a wake-up eventfd); Poll reports it.
  Status Watch(int fd);

  // Waits at most `wait` for answers or a watched descriptor, then runs the callbacks of
  // every exchange that ended (answered, failed or timed out). True when a watched
  // descriptor is readable.
  bool Poll(std::chrono::milliseconds wait);

  // Questions sent and not yet ended.
  size_t InFlight() const { return inFlight_; }
  // Questions waiting for room in their resolver's window.
  size_t Waiting() const { return waiting_; }
  // The window of a resolver (questions it may have in flight), for tests.
  double Window(std::string_view resolver) const;

  // Forgets every exchange in flight and every ended one without running its callback
  // (the loop is stopping).
  void AbandonAll();

 private:
  struct Exchange;
  struct Socket;
  struct Resolver;
  struct Group;
  using ExchangePtr = std::shared_ptr<Exchange>;

  Status EnsureEpoll();
  Resolver& ResolverFor(std::string_view address);
  Group* GroupFor(std::string_view name);
  Result<Socket*> SocketFor(Resolver& r);
  void Send(const ExchangePtr& exchange, Clock::time_point now);
  void Arm(const ExchangePtr& exchange, Clock::time_point at);
  void Pump(Resolver& r, Clock::time_point now);
  void ReadAnswers(Socket& socket);
  void RunTimers(Clock::time_point now);
  void Expired(const ExchangePtr& exchange, Clock::time_point now);
  void Answered(const ExchangePtr& exchange, Result<Answer> answer, Clock::time_point now);
  void TimedOut(const ExchangePtr& exchange, Clock::time_point now);
  void Lost(Resolver& r, Clock::time_point sentAt, Clock::time_point now);
  void Finish(const ExchangePtr& exchange, Result<Answer> result);
  void SkipResolver(Resolver& r);
  void SkipGroup(Group& g, Clock::time_point now);
  std::chrono::milliseconds RetransmitAfter(const Resolver& r, int sends) const;
  bool LossEvident(const Exchange& exchange) const;
  void RunFinished();

  Engine& engine_;
  LoopOptions options_;
  UniqueFd epoll_;
  std::vector<int> watched_;
  std::map<std::string, std::unique_ptr<Resolver>, std::less<>> resolvers_;
  std::map<std::string, std::unique_ptr<Group>, std::less<>> groups_;
  std::unordered_map<int, Socket*> byFd_;
  struct Timer {
    Clock::time_point at;
    std::weak_ptr<Exchange> exchange;
    uint32_t arming = 0;  // a timer armed again leaves its old entry stale
    bool operator>(const Timer& other) const { return at > other.at; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  // Callbacks of ended exchanges, run by Poll outside any of the loop's own iteration.
  std::vector<std::pair<Done, Result<Answer>>> finished_;
  size_t inFlight_ = 0;
  size_t waiting_ = 0;
};

}  // namespace dz::engine::dns
