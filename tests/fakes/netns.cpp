#include "fakes/netns.h"

#include <sched.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/ipset_client.h"

namespace dz::testing {

std::string InFreshNetns(const std::function<void()>& body) {
  std::string failure;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = "unshare(CLONE_NEWNET) failed";
      return;
    }
    if (std::string sets = Shell("ipset list -n 2>&1"); !sets.empty()) {
      failure = "not a fresh namespace: " + sets;
      return;
    }
    ipset::IpsetClient::Shared().ResetForTesting();
    body();
    ipset::IpsetClient::Shared().ResetForTesting();
  });
  worker.join();
  return failure;
}

std::string Shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "<popen failed>";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

std::string SavedSet(const std::string& name) { return Shell("ipset list -o save " + name + " 2>/dev/null"); }

bool HasEntry(const std::string& set, const std::string& address) {
  const std::string entry = "add " + set + " " + address;
  std::istringstream lines(SavedSet(set));
  for (std::string line; std::getline(lines, line);) {
    if (line == entry || line.starts_with(entry + " ")) return true;
  }
  return false;
}

}  // namespace dz::testing
