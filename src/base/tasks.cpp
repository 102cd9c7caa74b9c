#include "base/tasks.h"

#include <utility>

namespace dz {

Tasks::~Tasks() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(shared_->mu);
    for (Entry& e : entries_) all.push_back(std::move(e.thread));
    entries_.clear();
  }
  for (std::thread& t : all) t.join();
}

void Tasks::JoinEndedLocked(std::vector<std::thread>& ended) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (*it->done) {
      ended.push_back(std::move(it->thread));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Tasks::Launch(std::string name, std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(shared_->mu);
    JoinEndedLocked(ended);
    auto done = std::make_shared<bool>(false);
    std::thread thread([shared = shared_, done, task = std::move(task)] {
      task();
      {
        std::lock_guard lock(shared->mu);
        *done = true;
      }
      shared->ended.notify_all();
    });
    entries_.push_back(Entry{std::move(name), std::move(thread), std::move(done)});
  }
  // Ended threads are joined outside the lock: joining waits for them to leave it.
  for (std::thread& t : ended) t.join();
}

std::vector<std::string> Tasks::JoinUntil(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::thread> ended;
  std::vector<std::string> letGo;
  {
    std::unique_lock lock(shared_->mu);
    shared_->ended.wait_until(lock, deadline, [&] {
      for (const Entry& e : entries_) {
        if (!*e.done) return false;
      }
      return true;
    });
    JoinEndedLocked(ended);
    for (Entry& e : entries_) {
      letGo.push_back(e.name);
      e.thread.detach();
    }
    entries_.clear();
  }
  for (std::thread& t : ended) t.join();
  return letGo;
}

size_t Tasks::Pending() {
  std::lock_guard lock(shared_->mu);
  return entries_.size();
}

}  // namespace dz
