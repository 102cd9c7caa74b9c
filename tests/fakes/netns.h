// Runs test code inside a fresh network namespace of its own, where the kernel ipset
// starts empty, so the host's sets and interfaces are never seen or touched.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dz::testing {

// Runs body on a new thread that first enters a new network namespace. Processes started
// by body (fork) inherit the namespace; an ipset client talks to the namespace of its
// first request, so body makes its own. Returns "" or why the namespace could not be made.
std::string InFreshNetns(const std::function<void()>& body);

// Runs body on a thread that has entered the named network namespace ("ip netns" name);
// sockets it makes keep that namespace, whatever thread uses them afterwards. False when
// the namespace cannot be entered.
bool InNamedNetns(const std::string& name, const std::function<void()>& body);

// Gives the calling thread a mount namespace of its own whose mounts never reach the
// host's (a bpf file system mounted there goes with the thread). Returns "" or why not.
std::string EnterPrivateMounts();

// Standard output of a shell command run from the calling thread (so in its namespace).
std::string Shell(const std::string& command);

// Exit status of a shell command whose output is discarded.
int Quiet(const std::string& command);

// Two named namespaces joined by a veth pair, removed again at destruction: the firewall
// host (veth0, loopback up) and a peer (veth1), each end with its address and prefix
// length ("203.0.113.10/24"; IPv6 usable at once, without duplicate address detection).
// The names carry the tag and the process ID, so parallel test processes never meet.
class NamespacePair {
 public:
  NamespacePair(const std::string& tag, const std::string& hostAddress, const std::string& peerAddress);
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;
  bool ok() const { return ok_; }
  const std::string& host() const { return host_; }
  const std::string& peer() const { return peer_; }
  // A shell command, or an argv, run inside one of the two.
  std::string InHost(const std::string& command) const { return "ip netns exec " + host_ + " " + command; }
  std::string InPeer(const std::string& command) const { return "ip netns exec " + peer_ + " " + command; }
  std::vector<std::string> InHost(const std::vector<std::string>& argv) const;

 private:
  void Remove() const;
  std::string host_, peer_;
  bool ok_ = false;
};

// Named namespaces, one per member ("a", "b", "peer"), each with loopback up and
// "veth0" plugged into a bridge in the namespace of the thread that makes the object
// (call it inside InFreshNetns, so the bridge side stays the test's own); the bridge and
// every member have an address with its prefix length ("198.18.0.11/16"). The namespace
// names carry the tag and the process ID; all of it is removed again at destruction.
class Lan {
 public:
  struct Member {
    std::string name;
    std::string address;
  };
  Lan(const std::string& tag, const std::string& bridgeAddress, const std::vector<Member>& members);
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;
  // "" when everything was made, otherwise the step that failed.
  const std::string& error() const { return error_; }
  // The namespace name of a member.
  std::string ns(const std::string& member) const { return tag_ + member + pid_; }
  // A shell command, or an argv, run inside a member's namespace.
  std::string In(const std::string& member, const std::string& command) const {
    return "ip netns exec " + ns(member) + " " + command;
  }
  std::vector<std::string> In(const std::string& member, const std::vector<std::string>& argv) const;

 private:
  void Remove() const;
  std::string tag_, pid_;
  std::vector<Member> members_;
  std::string error_;
};

// The set as "ipset save" prints it; "" when it does not exist.
std::string SavedSet(const std::string& name);
// The set holds the address (with or without its own timeout).
bool HasEntry(const std::string& set, const std::string& address);

}  // namespace dz::testing
