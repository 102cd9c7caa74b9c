#include "fakes/real_dns.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/netns.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;

std::string ScriptPath() { return fs::weakly_canonical(DZ_TESTDATA "/../fakes/real_dns.sh").string(); }

// One word for sh, whatever it holds.
std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string RealDns::Unavailable() {
  if (::geteuid() != 0) return "needs root (network namespace, rbldnsd's own user, nft)";
  for (const char* program : {"unbound", "unbound-control", "rbldnsd", "nft"}) {
    if (Quiet(std::string("command -v ") + program) != 0) return std::string(program) + " is not installed";
  }
  if (!fs::exists(ScriptPath())) return ScriptPath() + " is missing";
  return "";
}

RealDns::RealDns(std::string dir, std::string resolver, std::string zoneAddress)
    : dir_(std::move(dir)), resolver_(std::move(resolver)), zoneAddress_(std::move(zoneAddress)) {
  fs::create_directories(dir_);
}

RealDns::~RealDns() { Stop(); }

void RealDns::Live(const std::string& zone, const std::vector<std::string>& listed) {
  const std::string file = dir_ + "/" + zone + ".listed";
  std::ofstream out(file, std::ios::trunc);
  for (const std::string& entry : listed) out << entry << '\n';
  specs_.push_back(zone + "=" + file);
}

void RealDns::Dead(const std::string& zone) { specs_.push_back(zone + "=dead"); }

void RealDns::Name(const std::string& address, const std::string& hostname) {
  names_ += address + " " + hostname + "\n";
}

int RealDns::Script(const std::string& arguments, const std::string& log) const {
  const std::string command = "REAL_DNS_PTRS=" + Quoted(names_) + " " + Quoted(ScriptPath()) + " " +
                              arguments + " >" + Quoted(log) + " 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RealDns::Start() {
  std::string arguments = "start " + Quoted(dir_) + " " + Quoted(resolver_) + " " + Quoted(zoneAddress_);
  for (const std::string& spec : specs_) arguments += " " + Quoted(spec);
  const std::string log = dir_ + "/start.out";
  // Marked before the script runs: a server it started before failing is stopped too.
  started_ = true;
  if (Script(arguments, log) == 0) return "";
  const std::string why = Contents(log);
  return why.empty() ? "real_dns.sh start failed" : why;
}

std::map<std::string, int64_t> RealDns::Stats() const {
  const std::string log = dir_ + "/stats.out";
  std::map<std::string, int64_t> stats;
  if (Script("stats " + Quoted(dir_), log) != 0) return stats;
  std::istringstream lines(Contents(log));
  std::string name;
  for (int64_t value; lines >> name >> value;) stats[name] = value;
  return stats;
}

std::string RealDns::Stop() {
  if (!started_) return "";
  started_ = false;
  const std::string log = dir_ + "/stop.out";
  return Script("stop " + Quoted(dir_), log) == 0 ? "" : Contents(log);
}

}  // namespace dz::testing
