// The real CrowdSec agent and its local API, from the Debian packages that
// scripts/install-deps.sh unpacks (not installs) into build-cache/crowdsec, configured
// from the templates of tests/e2e/crowdsec into a folder of the test's own. The API
// listens on 127.0.0.1:8080 unless the test names another address, so a test runs it
// inside a network namespace of its own. Its database is SQLite in the folder, or one
// of its own on a PostgreSQL server.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace dz::testing {

class CrowdsecPeer {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // "" when every program named is unpacked; otherwise the reason to skip the test.
  static std::string Missing(const std::vector<std::string>& programs);
  static std::string Program(const std::string& name);
  // A template of tests/e2e/crowdsec with its @NAME@ fields filled in, written to target.
  static void Instantiate(const std::string& name, const std::string& target, const Fields& fields);

  struct Options {
    // With a CA file, the API serves HTTPS with that authority's server certificate (tls
    // is the api.server.tls block, indented for it) and every crowdsec program the peer
    // runs trusts the CA.
    std::string tls;
    std::string caFile;
    // host:port the API listens on (and trusts for its admin calls).
    std::string listen = "127.0.0.1:8080";
    // Socket directory of a PostgreSQL server whose "postgres" role logs in without a
    // password: the peer keeps its data there, in a database and role made for it alone
    // and dropped at destruction. Empty: SQLite in dir.
    std::string postgresSocketDir;
  };

  // Writes the configuration into dir.
  CrowdsecPeer(std::string dir, Options options);
  explicit CrowdsecPeer(std::string dir, std::string tls = "", std::string caFile = "");
  ~CrowdsecPeer();
  CrowdsecPeer(const CrowdsecPeer&) = delete;
  CrowdsecPeer& operator=(const CrowdsecPeer&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& config() const { return config_; }
  // "http://<listen>/" ("https://" when the API serves TLS).
  std::string url() const;
  // The PostgreSQL database (and role) name; "" with SQLite or when it could not be made.
  const std::string& database() const { return database_; }
  // "" when the configuration is usable, otherwise why not (the database could not be made).
  const std::string& error() const { return error_; }

  // cscli against this configuration, run to its end.
  RunResult Cscli(const std::vector<std::string>& args) const;
  // Registers a bouncer straight into the database and returns its key; "" on failure.
  std::string AddBouncer(const std::string& name) const;
  // Registers a validated machine (a watcher that logs in with the password); its
  // credentials file goes beside the agent's, which stays as it is. "" or what went wrong.
  std::string AddMachine(const std::string& name, const std::string& password) const;
  // Registers the agent's machine for the API at url (url() when empty), starts the agent
  // with its API and waits until it processes. "" or what went wrong, with the logs.
  std::string Start(const std::string& url = "");
  // Ends the agent politely, so it cleans up; one that does not is killed.
  void Stop();
  bool Alive();
  // crowdsec.log and, when a custom bouncer wrote one, its log.
  std::string Logs() const;

 private:
  std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args) const;

  // psql as the server's superuser against its maintenance database, one statement each.
  RunResult Psql(const std::vector<std::string>& statements) const;

  std::string dir_;
  std::string config_;
  Options options_;
  std::string database_;
  std::string error_;
  std::optional<ChildProcess> agent_;
};

}  // namespace dz::testing
