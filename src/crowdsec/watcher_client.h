// A watcher's client of the CrowdSec local API: it logs in as a machine with
// POST /v1/watchers/login for a token, logs in again before the token expires and once
// after a 401, and sends alerts with POST /v1/alerts. The password and the token are
// secrets: they go only into the login body and the Authorization header, never into a
// URL, a log line or an error text. One caller at a time (the pusher's thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "crowdsec/alert.h"
#include "crowdsec/alert_metrics.h"
#include "crowdsec/lapi_http.h"

namespace dz::crowdsec {

class WatcherClient {
 public:
  struct Options {
    std::string url = "http://127.0.0.1:8080/";  // the local API's base; a final slash optional
    std::string machine;
    std::string password;
    std::string caFile;                        // empty: the host's trusted authorities
    std::chrono::milliseconds timeout{30000};  // one whole exchange
  };

  // metrics may be null; when given it outlives the client.
  explicit WatcherClient(Options options, AlertMetrics* metrics = nullptr)
      : options_(std::move(options)), metrics_(metrics) {}

  // A fresh token now. A refusal (with the status and the local API's message), a failed
  // exchange and an answer without a token are errors.
  Status Login(const std::atomic<bool>* cancel = nullptr);

  // Sends the alerts in one request, logging in first when there is no token or it is
  // about to expire. An answer that refuses the alerts themselves (retrying them cannot
  // help) is an error of kind Parse: see Refused. Anything else that fails (no answer, a
  // time-out, a failed login, 5xx, 401 or 403 after a fresh login, 408, 429) is an
  // outage: the same alerts may go through later. With cancel, an exchange in progress
  // ends within about a second of it turning true ("stopped").
  Status Push(std::span<const Alert> alerts, const std::atomic<bool>* cancel = nullptr);

  // The alerts were refused: drop them instead of retrying.
  static bool Refused(const Error& error) { return error.kind == ErrorKind::Parse; }

  const Options& options() const { return options_; }

 private:
  // A POST of body to path under the base URL.
  lapi::Request RequestTo(std::string_view path, const std::string& body,
                          const std::atomic<bool>* cancel) const;
  // The text without the password or the token in it.
  std::string Scrubbed(std::string text) const;
  // One POST /v1/alerts with the token; status is the answer's, 0 without one.
  Status Post(const std::string& body, const std::atomic<bool>* cancel, long& status);

  Options options_;
  AlertMetrics* metrics_;
  std::string token_;
  int64_t renewAt_ = 0;  // Unix seconds (the program's clock); 0: no token
};

}  // namespace dz::crowdsec
