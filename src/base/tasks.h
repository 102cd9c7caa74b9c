// Threads of one owner, each running one task, ended together: the owner waits for each
// up to a deadline and lets go of those still running. A task let go must use nothing the
// owner frees: an owner that lets one go keeps what it uses (the daemon keeps its runtime).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dz {

class Tasks {
 public:
  Tasks() = default;
  // Waits for every task without a deadline.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs the task on a thread of its own. Tasks that ended are joined here, so a long-lived
  // owner that launches one a minute keeps no trace of the old ones.
  void Launch(std::string name, std::function<void()> task);
  // Joins every task that ends by the deadline; the others are let go. Returns the names of
  // those let go, in launch order.
  std::vector<std::string> JoinUntil(std::chrono::steady_clock::time_point deadline);
  // Tasks launched and not yet joined or let go.
  size_t Pending();

 private:
  // Shared with the threads: one let go may end after this object.
  struct Shared {
    std::mutex mu;  // guards every done flag, and entries_ of the owner
    std::condition_variable ended;
  };
  struct Entry {
    std::string name;
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  void JoinEndedLocked(std::vector<std::thread>& ended);

  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::list<Entry> entries_;
};

}  // namespace dz
