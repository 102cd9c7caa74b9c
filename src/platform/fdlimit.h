// Open-file limit of the daemon and a small reserve of descriptors. Libraries that end the
// process when they cannot open a socket (libnftables) are only called once the reserve
// was handed back, so an exhausted descriptor table fails a request instead of the daemon.
#pragma once

#include <sys/resource.h>

#include <vector>

#include "base/result.h"

namespace dz::fdlimit {

// Raises the soft RLIMIT_NOFILE to the hard limit. Ok: the limits now in force.
Result<rlimit> RaiseOpenFileLimit();

// A few descriptors held open (on /dev/null) so that they can be handed back just before
// a call that must find free ones. Not thread-safe: the owner serialises its use.
class DescriptorReserve {
 public:
  explicit DescriptorReserve(size_t size) : size_(size) {}
  ~DescriptorReserve() { Release(); }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Tops the reserve up to its size, as far as descriptors are free.
  void Refill();
  // Closes every held descriptor.
  void Release();
  size_t held() const { return fds_.size(); }

 private:
  size_t size_;
  std::vector<int> fds_;
};

// Opens and closes a netlink socket of that protocol: Ok when one can be had right now.
Status ProbeNetlink(int protocol);

}  // namespace dz::fdlimit
