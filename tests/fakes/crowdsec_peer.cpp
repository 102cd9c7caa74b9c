#include "fakes/crowdsec_peer.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTemplates = fs::path(DZ_TESTDATA "/../e2e/crowdsec").lexically_normal();
const std::string kPackages = fs::path(DZ_TESTDATA "/../../build-cache/crowdsec").lexically_normal();

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Port of the server behind a socket directory, from its socket's name (".s.PGSQL.5432").
std::string PostgresPort(const std::string& socketDir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(socketDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".s.PGSQL.") && !name.ends_with(".lock")) return name.substr(9);
  }
  return "5432";
}

// The address the API listens on, without its port and brackets.
std::string ListenHost(const std::string& listen) {
  std::string host = listen.substr(0, listen.rfind(':'));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string CrowdsecPeer::Missing(const std::vector<std::string>& programs) {
  for (const std::string& name : programs) {
    if (!fs::exists(Program(name))) {
      return "the crowdsec packages are not in " + kPackages +
             " (scripts/install-deps.sh could not fetch them)";
    }
  }
  return "";
}

std::string CrowdsecPeer::Program(const std::string& name) { return kPackages + "/usr/bin/" + name; }

void CrowdsecPeer::Instantiate(const std::string& name, const std::string& target, const Fields& fields) {
  std::string text = ReadFile(kTemplates + "/" + name);
  for (const auto& [field, value] : fields) {
    for (size_t at; (at = text.find(field)) != std::string::npos;) text.replace(at, field.size(), value);
  }
  WriteFile(target, text);
}

CrowdsecPeer::CrowdsecPeer(std::string dir, std::string tls, std::string caFile)
    : CrowdsecPeer(std::move(dir), [&] {
        Options options;
        options.tls = std::move(tls);
        options.caFile = std::move(caFile);
        return options;
      }()) {}

CrowdsecPeer::CrowdsecPeer(std::string dir, Options options)
    : dir_(std::move(dir)), config_(dir_ + "/etc/config.yaml"), options_(std::move(options)) {
  for (const char* sub : {"etc/patterns", "data", "hub", "log", "run", "plugins"}) {
    fs::create_directories(dir_ + "/" + sub);
  }
  std::string database = "  type: sqlite\n  db_path: " + dir_ + "/data/crowdsec.db\n  use_wal: false";
  if (!options_.postgresSocketDir.empty()) {
    // Parallel test processes share the server: the name carries the process and a count.
    static std::atomic<int> made{0};
    const std::string name = "crowdsec_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
    RunResult created =
        Psql({"DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", "DROP ROLE IF EXISTS " + name,
              "CREATE ROLE " + name + " LOGIN", "CREATE DATABASE " + name + " OWNER " + name});
    if (created.status != 0) {
      error_ = "cannot make the PostgreSQL database " + name + ": " + created.err;
    } else {
      database_ = name;
    }
    // A socket directory as host: the server trusts logins over its socket, no password.
    database = "  type: postgresql\n  user: " + name + "\n  db_name: " + name +
               "\n  host: " + options_.postgresSocketDir +
               "\n  port: " + PostgresPort(options_.postgresSocketDir) + "\n  sslmode: disable";
  }
  std::string trusted = "      - 127.0.0.1";
  if (const std::string host = ListenHost(options_.listen); host != "127.0.0.1") {
    trusted += "\n      - " + host;
  }
  const Fields fields{{"@DIR@", dir_},
                      {"@SERVER_TLS@", options_.tls},
                      {"@DB_CONFIG@", database},
                      {"@LISTEN@", options_.listen},
                      {"@TRUSTED_IPS@", trusted}};
  Instantiate("config.yaml", config_, fields);
  Instantiate("acquis.yaml", dir_ + "/etc/acquis.yaml", fields);
  Instantiate("profiles.yaml", dir_ + "/etc/profiles.yaml", fields);
  Instantiate("simulation.yaml", dir_ + "/etc/simulation.yaml", fields);
  Instantiate("index.json", dir_ + "/hub/.index.json", fields);
  WriteFile(dir_ + "/log/empty.log", "");
}

CrowdsecPeer::~CrowdsecPeer() {
  Stop();
  if (!database_.empty()) {
    Psql({"DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)", "DROP ROLE IF EXISTS " + database_});
  }
}

std::string CrowdsecPeer::url() const {
  return (options_.tls.empty() ? "http://" : "https://") + options_.listen + "/";
}

RunResult CrowdsecPeer::Psql(const std::vector<std::string>& statements) const {
  // One -c per statement: DROP and CREATE DATABASE refuse to run inside one transaction.
  const std::string& sockets = options_.postgresSocketDir;
  std::vector<std::string> argv{"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", sockets};
  argv.insert(argv.end(), {"-p", PostgresPort(sockets), "-U", "postgres", "-d", "postgres"});
  for (const std::string& sql : statements) argv.insert(argv.end(), {"-c", sql});
  return RunChild(dir_ + "/psql", argv);
}

std::vector<std::string> CrowdsecPeer::Command(const std::string& program,
                                               const std::vector<std::string>& args) const {
  // Go reads its trusted authorities from SSL_CERT_FILE; env sets it for the child alone.
  std::vector<std::string> argv;
  if (!options_.caFile.empty()) argv = {"env", "SSL_CERT_FILE=" + options_.caFile};
  argv.push_back(Program(program));
  argv.insert(argv.end(), {"-c", config_});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult CrowdsecPeer::Cscli(const std::vector<std::string>& args) const {
  return RunChild(dir_ + "/cscli", Command("cscli", args));
}

std::string CrowdsecPeer::AddBouncer(const std::string& name) const {
  RunResult bouncer = Cscli({"bouncers", "add", name, "-o", "raw"});
  return bouncer.status == 0 ? Trimmed(bouncer.out) : "";
}

std::string CrowdsecPeer::AddMachine(const std::string& name, const std::string& password) const {
  // Without -f cscli would write over the agent's own credentials file.
  RunResult machine = Cscli({"machines", "add", name, "--password", password, "-u", url(), "-f",
                             dir_ + "/etc/machine-" + name + ".yaml"});
  return machine.status == 0 ? "" : "cscli machines add " + name + " failed: " + machine.err + machine.out;
}

std::string CrowdsecPeer::Start(const std::string& url) {
  RunResult machine = Cscli({"machines", "add", "--auto", "--force", "-u", url.empty() ? this->url() : url,
                             "-f", dir_ + "/etc/local_api_credentials.yaml"});
  if (machine.status != 0) return "cscli machines add failed: " + machine.err;
  agent_.emplace(dir_ + "/agent", Command("crowdsec", {"-no-capi"}));
  WaitUntil([&] {
    return ReadFile(dir_ + "/log/crowdsec.log").find("Starting processing data") != std::string::npos ||
           !agent_->Alive();
  });
  if (!agent_->Alive()) return "the agent ended:" + Logs();
  return "";
}

void CrowdsecPeer::Stop() {
  if (!agent_) return;
  ::kill(agent_->pid(), SIGTERM);
  agent_->Wait(10s);
  agent_.reset();
}

bool CrowdsecPeer::Alive() { return agent_ && agent_->Alive(); }

std::string CrowdsecPeer::Logs() const {
  return "\n--- crowdsec.log\n" + ReadFile(dir_ + "/log/crowdsec.log") +
         "\n--- crowdsec-custom-bouncer.log\n" + ReadFile(dir_ + "/log/crowdsec-custom-bouncer.log");
}

}  // namespace dz::testing
