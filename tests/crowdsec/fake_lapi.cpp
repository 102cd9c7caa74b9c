#include "crowdsec/fake_lapi.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace dz::testing {
FakeLapi::FakeLapi(const TestCa* ca, std::string key, bool clientCertificates)
    : key_(std::move(key)), clientCertificates_(clientCertificates), http_(ca, clientCertificates) {
  http_.server().Get("/v1/decisions/stream",
                     [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
  http_.server().Post("/v1/watchers/login",
                      [this](const httplib::Request& req, httplib::Response& res) { ServeLogin(req, res); });
  http_.server().Post("/v1/alerts",
                      [this](const httplib::Request& req, httplib::Response& res) { ServeAlerts(req, res); });
}

FakeLapi::~FakeLapi() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  http_.Stop();
}

bool FakeLapi::Start(int port) { return http_.Start(port); }

void FakeLapi::Push(Answer answer) {
  std::lock_guard lock(mu_);
  queued_.push_back(std::move(answer));
}

void FakeLapi::SetFallback(Answer answer) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(answer);
}

std::vector<FakeLapi::Request> FakeLapi::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeLapi::Serve(const httplib::Request& req, httplib::Response& res) {
  Request seen;
  const size_t query = req.target.find('?');
  seen.query = query == std::string::npos ? "" : req.target.substr(query + 1);
  seen.startup = req.get_param_value("startup") == "true";
  seen.apiKey = req.get_header_value("X-Api-Key");
  seen.userAgent = req.get_header_value("User-Agent");
  seen.at = std::chrono::steady_clock::now();
  Answer answer;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    if (queued_.empty()) {
      answer = fallback_;
    } else {
      answer = std::move(queued_.front());
      queued_.pop_front();
    }
  }
  // As the local API: a client certificate logs in by itself, otherwise the key must match.
  if (!clientCertificates_ && seen.apiKey != key_) {
    res.status = 403;
    res.set_content(R"({"message":"access forbidden"})", "application/json");
    return;
  }
  if (!HoldIfHung(answer)) return;
  res.status = answer.status;
  if (!answer.unsized) {
    res.set_content(answer.body, "application/json");
    return;
  }
  res.set_chunked_content_provider(
      "application/json", [body = answer.body](size_t offset, httplib::DataSink& sink) {
        constexpr size_t kChunk = 64 * 1024;
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        return sink.write(body.data() + offset, std::min(kChunk, body.size() - offset));
      });
}

bool FakeLapi::HoldIfHung(const Answer& answer) {
  while (answer.hang) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void FakeLapi::SetWatcher(std::string machine, std::string password, int64_t tokenLife) {
  std::lock_guard lock(mu_);
  machine_ = std::move(machine);
  password_ = std::move(password);
  tokenLife_ = tokenLife;
}

void FakeLapi::PushLogin(Answer answer) {
  std::lock_guard lock(mu_);
  loginQueued_.push_back(std::move(answer));
}

void FakeLapi::PushAlerts(Answer answer) {
  std::lock_guard lock(mu_);
  alertsQueued_.push_back(std::move(answer));
}

void FakeLapi::SetAlertsFallback(Answer answer) {
  std::lock_guard lock(mu_);
  alertsFallback_ = std::move(answer);
}

void FakeLapi::RevokeTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

std::vector<std::string> FakeLapi::LoginBodies() const {
  std::lock_guard lock(mu_);
  return logins_;
}

int FakeLapi::TokensGiven() const {
  std::lock_guard lock(mu_);
  return tokensGiven_;
}

std::vector<FakeLapi::AlertPost> FakeLapi::AlertPosts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

void FakeLapi::ServeLogin(const httplib::Request& req, httplib::Response& res) {
  const nlohmann::json doc = nlohmann::json::parse(req.body, nullptr, false);
  const bool granted = doc.is_object() && doc.value("machine_id", "") == machine_ && !machine_.empty() &&
                       doc.value("password", "") == password_;
  std::optional<Answer> answer;
  std::string token;
  int64_t expire = 0;
  {
    std::lock_guard lock(mu_);
    logins_.push_back(req.body);
    if (granted && !loginQueued_.empty()) {
      answer = std::move(loginQueued_.front());
      loginQueued_.pop_front();
    } else if (granted) {
      token = "t0k3n-" + std::to_string(++tokensGiven_);
      expire = clock::Now() + tokenLife_;
      tokens_[token] = expire;
    }
  }
  if (!granted) {
    res.status = 401;
    res.set_content(R"({"code":401,"message":"incorrect Username or Password"})", "application/json");
    return;
  }
  if (answer) {
    if (!HoldIfHung(*answer)) return;
    res.status = answer->status;
    res.set_content(answer->body, "application/json");
    return;
  }
  const std::time_t t = static_cast<std::time_t>(expire);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  res.set_content(nlohmann::json{{"code", 200}, {"expire", text}, {"token", token}}.dump(),
                  "application/json");
}

void FakeLapi::ServeAlerts(const httplib::Request& req, httplib::Response& res) {
  AlertPost post{req.body, req.get_header_value("Authorization"), 0, std::chrono::steady_clock::now()};
  const std::string token = post.authorization.starts_with("Bearer ") ? post.authorization.substr(7) : "";
  Answer answer;
  {
    std::lock_guard lock(mu_);
    const auto live = tokens_.find(token);
    if (live == tokens_.end() || clock::Now() >= live->second) {
      post.status = 401;
      posts_.push_back(post);
      res.status = 401;
      res.set_content(R"({"code":401,"message":"Token is expired"})", "application/json");
      return;
    }
    if (!alertsQueued_.empty()) {
      answer = std::move(alertsQueued_.front());
      alertsQueued_.pop_front();
    } else if (alertsFallback_) {
      answer = *alertsFallback_;
    } else {
      const nlohmann::json alerts = nlohmann::json::parse(req.body, nullptr, false);
      nlohmann::json ids = nlohmann::json::array();
      for (size_t i = 0; alerts.is_array() && i < alerts.size(); ++i)
        ids.push_back(std::to_string(++alertIds_));
      answer = {.status = 201, .body = ids.dump()};
    }
    post.status = answer.status;
    posts_.push_back(post);
  }
  if (!HoldIfHung(answer)) return;
  res.status = answer.status;
  res.set_content(answer.body, "application/json");
}

int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace dz::testing
