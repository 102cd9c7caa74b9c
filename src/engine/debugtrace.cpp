// Debug trace: key -> ordered lines, one mutex, an atomic switch.
#include "engine/debugtrace.h"

namespace dz::engine {

void DebugTrace::Start() {
  Map dropped;
  std::lock_guard lock(mu_);
  dropped.swap(lines_);
  on_.store(true);
}

void DebugTrace::Add(std::string_view key, std::string_view line) {
  if (!On()) return;
  std::lock_guard lock(mu_);
  // Checked again under the lock: a Stop in between must not leave lines behind.
  if (!on_.load()) return;
  auto it = lines_.find(key);
  if (it == lines_.end()) it = lines_.emplace(std::string(key), std::vector<std::string>()).first;
  it->second.emplace_back(line);
}

std::vector<std::string> DebugTrace::Lines(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = lines_.find(key);
  return it == lines_.end() ? std::vector<std::string>() : it->second;
}

void DebugTrace::Stop() {
  Map dropped;
  std::lock_guard lock(mu_);
  on_.store(false);
  dropped.swap(lines_);
}

}  // namespace dz::engine
