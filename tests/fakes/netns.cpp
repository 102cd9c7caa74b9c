#include "fakes/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "base/unique_fd.h"

namespace dz::testing {
namespace {

// Adds the address ("203.0.113.10/24", or IPv6, usable at once without duplicate address
// detection) to a link of the named namespace.
bool AddAddress(const std::string& ns, const std::string& cidr, const std::string& link) {
  const bool v6 = cidr.find(':') != std::string::npos;
  return Quiet("ip -n " + ns + " addr add " + cidr + " dev " + link + (v6 ? " nodad" : "")) == 0;
}

std::vector<std::string> InNetns(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"ip", "netns", "exec", ns};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace

bool InNamedNetns(const std::string& name, const std::function<void()>& body) {
  bool entered = false;
  std::thread worker([&] {
    UniqueFd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    entered = true;
    body();
  });
  worker.join();
  return entered;
}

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
    body();
  });
  worker.join();
  return failure;
}

std::string EnterPrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS) failed";
  // The copy shares propagation with the host's mounts until made private.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make / private";
  return "";
}

std::string Shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "<popen failed>";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

int Quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

NamespacePair::NamespacePair(const std::string& tag, const std::string& hostAddress,
                             const std::string& peerAddress)
    : host_(tag + "h" + std::to_string(::getpid())), peer_(tag + "p" + std::to_string(::getpid())) {
  Remove();
  ok_ = Quiet("ip netns add " + host_) == 0 && Quiet("ip netns add " + peer_) == 0 &&
        Quiet("ip -n " + host_ + " link add veth0 type veth peer name veth1 netns " + peer_) == 0 &&
        AddAddress(host_, hostAddress, "veth0") && AddAddress(peer_, peerAddress, "veth1") &&
        Quiet("ip -n " + host_ + " link set lo up") == 0 &&
        Quiet("ip -n " + host_ + " link set veth0 up") == 0 &&
        Quiet("ip -n " + peer_ + " link set veth1 up") == 0;
}

NamespacePair::~NamespacePair() { Remove(); }

std::vector<std::string> NamespacePair::InHost(const std::vector<std::string>& argv) const {
  return InNetns(host_, argv);
}

void NamespacePair::Remove() const {
  Quiet("ip netns del " + host_);
  Quiet("ip netns del " + peer_);
}

Lan::Lan(const std::string& tag, const std::string& bridgeAddress, const std::vector<Member>& members)
    : tag_(tag), pid_(std::to_string(::getpid())), members_(members) {
  Remove();
  const std::string bridge = tag_ + "br";
  if (Quiet("ip link add " + bridge + " type bridge") != 0 ||
      Quiet("ip addr add " + bridgeAddress + " dev " + bridge) != 0 ||
      Quiet("ip link set " + bridge + " up") != 0 || Quiet("ip link set lo up") != 0) {
    error_ = "cannot make the bridge " + bridge;
    return;
  }
  for (const Member& m : members_) {
    // The bridge's side of the pair lives in the caller's namespace: names kept short
    // for the 15 characters a link name may have.
    const std::string port = tag_ + m.name;
    const std::string name = ns(m.name);
    if (Quiet("ip netns add " + name) != 0 ||
        Quiet("ip link add " + port + " type veth peer name veth0 netns " + name) != 0 ||
        Quiet("ip link set " + port + " master " + bridge + " up") != 0 ||
        !AddAddress(name, m.address, "veth0") || Quiet("ip -n " + name + " link set lo up") != 0 ||
        Quiet("ip -n " + name + " link set veth0 up") != 0) {
      error_ = "cannot make the member " + m.name;
      return;
    }
  }
}

Lan::~Lan() { Remove(); }

std::vector<std::string> Lan::In(const std::string& member, const std::vector<std::string>& argv) const {
  return InNetns(ns(member), argv);
}

void Lan::Remove() const {
  // Deleting a namespace takes its end of each pair along, and with it the bridge's end.
  for (const Member& m : members_) Quiet("ip netns del " + ns(m.name));
  Quiet("ip link del " + tag_ + "br");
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
