// Real DNS software for a test: rbldnsd serving blocklist zones and a stock unbound
// resolving them, run by real_dns.sh in the calling thread's network namespace (whose
// interface already holds both addresses) and stopped when the object goes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dz::testing {

class RealDns {
 public:
  // "" when the servers can run here, else why not (to skip with).
  static std::string Unavailable();

  // Files and logs go to dir; unbound listens on resolver:53, rbldnsd on zoneAddress:53.
  RealDns(std::string dir, std::string resolver, std::string zoneAddress);
  ~RealDns();  // Stop
  RealDns(const RealDns&) = delete;
  RealDns& operator=(const RealDns&) = delete;

  // Before Start: a zone listing the addresses (or networks), a zone whose server never
  // answers, and a reverse name unbound answers itself.
  void Live(const std::string& zone, const std::vector<std::string>& listed);
  void Dead(const std::string& zone);
  void Name(const std::string& address, const std::string& hostname);

  // "" once both answer, else the script's words.
  std::string Start();
  // unbound's "exceeded", "overwritten" and "queries", and "rcvbuf_errors" of the
  // namespace; empty when they cannot be read.
  std::map<std::string, int64_t> Stats() const;
  // "" once both ended (also when they never started).
  std::string Stop();

 private:
  // Exit status of the script with the arguments; its output goes to `log`.
  int Script(const std::string& arguments, const std::string& log) const;

  std::string dir_, resolver_, zoneAddress_;
  std::vector<std::string> specs_;
  std::string names_;
  bool started_ = false;
};

}  // namespace dz::testing
