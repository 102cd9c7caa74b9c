// Runs test code inside a fresh network namespace of its own, where the kernel ipset
// starts empty, so the host's sets and interfaces are never seen or touched.
#pragma once

#include <functional>
#include <string>

namespace dz::testing {

// Runs body on a new thread that first enters a new network namespace; the shared ipset
// session is reopened inside it. Processes started by body (fork) inherit the namespace.
// Returns "" or why the namespace could not be made.
std::string InFreshNetns(const std::function<void()>& body);

// Standard output of a shell command run from the calling thread (so in its namespace).
std::string Shell(const std::string& command);

// The set as "ipset save" prints it; "" when it does not exist.
std::string SavedSet(const std::string& name);
// The set holds the address (with or without its own timeout).
bool HasEntry(const std::string& set, const std::string& address);

}  // namespace dz::testing
