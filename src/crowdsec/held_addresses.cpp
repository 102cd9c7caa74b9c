#include "crowdsec/held_addresses.h"

namespace dz::crowdsec {

void HeldAddresses::Add(const std::vector<std::string>& entries) {
  std::lock_guard lock(mu_);
  entries_.insert(entries.begin(), entries.end());
}

void HeldAddresses::Remove(const std::vector<std::string>& entries) {
  std::lock_guard lock(mu_);
  for (const std::string& entry : entries) entries_.erase(entry);
}

bool HeldAddresses::Contains(std::string_view entry) const {
  std::lock_guard lock(mu_);
  return entries_.find(entry) != entries_.end();
}

size_t HeldAddresses::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace dz::crowdsec
