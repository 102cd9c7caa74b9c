// The addresses and networks a decision of the CrowdSec stream holds right now, as the
// decisions name them. The alert pusher asks it so an address the fleet already bans is
// not reported back to the local API. One mutex, held for one set operation at a time.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dz::crowdsec {

class HeldAddresses {
 public:
  void Add(const std::vector<std::string>& entries);
  void Remove(const std::vector<std::string>& entries);
  // The exact entry text: an address inside a held network is not matched.
  bool Contains(std::string_view entry) const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> entries_;
};

}  // namespace dz::crowdsec
