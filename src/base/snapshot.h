// An immutable value shared by many readers and replaced whole by a writer: readers get
// the old or the new value, never a mix. A mutex guards only the pointer copy (clearer to
// the thread checker than libstdc++'s atomic shared_ptr); an old value is released after
// the lock, by whoever holds it last. For containers, empty() answers without the lock
// or a reference count: hot paths ask it before they need the value itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace dz {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> initial) : value_(std::move(initial)) { NoteEmpty(); }

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Installs next and returns the previous value.
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
    std::lock_guard lock(mu_);
    value_.swap(next);
    NoteEmpty();
    return next;
  }
  void store(std::shared_ptr<const T> next) { exchange(std::move(next)); }
  // Whether the current value is an empty container (as of the last store).
  bool empty() const { return empty_.load(std::memory_order_acquire); }

 private:
  void NoteEmpty() {
    if constexpr (requires(const T& t) { t.empty(); })
      empty_.store(!value_ || value_->empty(), std::memory_order_release);
  }

  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
  std::atomic<bool> empty_{false};
};

}  // namespace dz
