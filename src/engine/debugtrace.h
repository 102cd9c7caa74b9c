// The debug trace: explanation lines filed by key (an address, or a source cache key
// looked up), collected only while a REST debug check runs. The engine holds one; one
// mutex guards the map, the on/off switch is an atomic so Add costs nothing when off.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/html.h"

namespace dz::engine {

class DebugTrace {
 public:
  // Replaces the map by an empty one and switches collection on.
  void Start();
  // Appends the line under the key, only while collection is on.
  void Add(std::string_view key, std::string_view line);
  // The lines filed under the key, in the order added.
  std::vector<std::string> Lines(std::string_view key) const;
  // Switches collection off and empties the map.
  void Stop();
  bool On() const { return on_.load(std::memory_order_relaxed); }

 private:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  std::atomic<bool> on_{false};
  mutable std::mutex mu_;
  Map lines_;
};

// Files a trace line under the key while collection is on. The arguments are escaped for
// HTML; the format is our own markup.
template <class... A>
void TraceLine(DebugTrace& trace, std::string_view key, std::string_view format, const A&... args) {
  if (!trace.On()) return;
  auto escaped = std::make_tuple(HtmlEscape(fmt::format("{}", args))...);
  trace.Add(key,
            std::apply([&](const auto&... e) { return fmt::vformat(format, fmt::make_format_args(e...)); },
                       escaped));
}

}  // namespace dz::engine
