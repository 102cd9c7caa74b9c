// A small stand-in for the CrowdSec local API's bouncer side: GET /v1/decisions/stream
// over HTTP or HTTPS, a key it expects, answers queued by the test, and a record of every
// request it saw. With client certificates it demands one the test CA signed, and a
// request that came through that handshake needs no key. Its watcher side: a machine's
// login hands out tokens that expire on the program's clock, and POST /v1/alerts takes
// a live token, answers as the test queued and keeps every body.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/https_fake.h"

namespace dz::testing {

class FakeLapi {
 public:
  struct Answer {
    int status = 200;
    std::string body = R"({"new":null,"deleted":null})";
    bool unsized = false;  // sent in chunks, without a length
    bool hang = false;     // held until the fake stops
  };
  struct Request {
    std::string query;  // as received, percent escapes kept
    bool startup = false;
    std::string apiKey;  // the X-Api-Key header, "" when absent
    std::string userAgent;
    std::chrono::steady_clock::time_point at;
  };

  struct AlertPost {
    std::string body;
    std::string authorization;  // the header as received
    int status = 0;             // what the fake answered
    std::chrono::steady_clock::time_point at;
  };

  FakeLapi(const TestCa* ca, std::string key, bool clientCertificates = false);
  ~FakeLapi();
  // On an ephemeral port, or the one given.
  bool Start(int port = 0);
  // "http(s)://127.0.0.1:<port>/"
  std::string Url() const { return http_.BaseUrl() + "/"; }
  int port() const { return http_.port(); }

  // The next requests get these, in order (a refused key uses its turn); after them,
  // every one gets the fallback.
  void Push(Answer answer);
  void SetFallback(Answer answer);
  std::vector<Request> Requests() const;

  // The machine that may log in, and how long its tokens live (seconds of clock::Now).
  void SetWatcher(std::string machine, std::string password, int64_t tokenLife = 3600);
  // The next logins with the right password get these instead of a token, in order.
  void PushLogin(Answer answer);
  // The next alert posts with a live token get these, in order; then the fallback
  // (201 with the ids).
  void PushAlerts(Answer answer);
  void SetAlertsFallback(Answer answer);
  // Every token handed out so far is refused with 401 from now on.
  void RevokeTokens();
  std::vector<std::string> LoginBodies() const;  // every login's body, refused ones too
  int TokensGiven() const;
  std::vector<AlertPost> AlertPosts() const;

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);
  void ServeLogin(const httplib::Request& req, httplib::Response& res);
  void ServeAlerts(const httplib::Request& req, httplib::Response& res);
  // Holds an answer marked hang until the fake stops; false when it stopped.
  bool HoldIfHung(const Answer& answer);

  const std::string key_;
  const bool clientCertificates_;
  mutable std::mutex mu_;
  std::deque<Answer> queued_;
  Answer fallback_;
  std::vector<Request> seen_;
  std::string machine_, password_;
  int64_t tokenLife_ = 3600;
  std::deque<Answer> loginQueued_;
  std::deque<Answer> alertsQueued_;
  std::optional<Answer> alertsFallback_;
  std::map<std::string, int64_t> tokens_;  // token -> when it expires
  std::vector<std::string> logins_;
  std::vector<AlertPost> posts_;
  int tokensGiven_ = 0;
  int64_t alertIds_ = 0;
  bool stopping_ = false;
  HttpsFake http_;  // last: stopped before the state it serves goes away
};

// A loopback port nothing listens on at the moment it is returned.
int UnusedPort();

}  // namespace dz::testing
