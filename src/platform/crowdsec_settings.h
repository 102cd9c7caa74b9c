// The CrowdSec local API settings in the form its clients take (the decision stream and the
// alert push): one plain value built from the in-memory settings, with the comma-separated
// filter lists split. The bouncer key and the machine password it holds are secrets: never
// log or show their values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings.h"

namespace dz::settings {

inline constexpr std::string_view kCrowdSecDefaultURL = "http://127.0.0.1:8080/";
inline constexpr int64_t kCrowdSecDefaultPoll = 10;
// Seconds between two questions: longer than an hour leaves a deleted decision blocked
// for nothing.
inline constexpr int64_t kCrowdSecMaxPoll = 3600;

struct CrowdSecSettings {
  bool enabled = false;
  std::string url;
  // Bouncer key; empty when the client certificate logs in.
  std::string key;
  int64_t pollSeconds = kCrowdSecDefaultPoll;
  // CA file that signs the local API's certificate; empty: the host's authorities.
  std::string ca;
  // Client certificate and its private key: with both set they log in instead of the key.
  std::string cert;
  std::string certKey;
  // Filters; an empty list filters nothing.
  std::vector<std::string> origins;
  std::vector<std::string> scenariosContaining;
  std::vector<std::string> scenariosNotContaining;
  // Alert push: on/off, and the machine (watcher) login given by cscli machines add.
  bool push = false;
  std::string machine;
  std::string password;

  bool CertificateLogin() const { return !cert.empty() && !certKey.empty(); }
  bool PushReady() const { return push && !machine.empty() && !password.empty(); }
};

// Defaults applied, so a Config that never went through a load still gives usable values.
CrowdSecSettings CrowdSecSettingsFrom(const Config& config);

// The poll period in force for a stored value: the default below 1 second, the longest
// period above it.
int64_t CrowdSecPollInForce(int64_t stored);

// "a, b,,c " -> {"a", "b", "c"}: items trimmed, empty ones dropped.
std::vector<std::string> SplitCommaList(std::string_view text);

}  // namespace dz::settings
