// Shared test helpers: a fresh private root per test, file helpers, running the built
// executable and capturing its output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime.h"
#include "engine/engine.h"
#include "platform/settings.h"

namespace dz::testing {

// Makes a fresh temporary directory and points DIZIDODUROZAVA_ROOT at it for the
// lifetime of the object; removes it afterwards. It holds etc/resolv.conf naming
// 127.53.0.254, where nothing listens.
class PrivateRoot {
 public:
  PrivateRoot();
  ~PrivateRoot();
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;

  const std::string& path() const { return path_; }
  // Absolute path of a fixed path under this root ("/var/log/x" -> "<root>/var/log/x").
  std::string at(const std::string& fixed) const { return path_ + fixed; }
  // Writes a settings file directly (no mirror), creating the directory.
  void setSetting(const std::string& key, const std::string& content) const;
  // Content of a settings file, or nullopt-like "<missing>" when absent.
  std::string setting(const std::string& key) const;
  bool hasSetting(const std::string& key) const;

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Puts the in-memory settings back as they were when the guard was made, even when a
// failed assertion leaves the test early.
class ScopedSettings {
 public:
  explicit ScopedSettings(settings::Store& store) : store_(store), saved_(store.Current()) {}
  ~ScopedSettings() { store_.Replace(saved_); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  settings::Store& store_;
  std::shared_ptr<const settings::Config> saved_;
};

// Runtime options with the waits tests need not sit through cut short: a reverse-name
// question gives up after 200 ms.
app::Runtime::Options ShortLimits();

// A fresh engine (empty caches, tables and counters) over the store for one test, with the
// short DNS limits; fails
// the test when its source cache cannot be mapped.
std::unique_ptr<engine::Engine> MakeEngine(settings::Store& store);
// A fresh runtime for one test: inline (everything on the calling thread) unless asked
// queued; a queued one is started unless `start` is false. Fails the test when it cannot
// be made or started.
std::unique_ptr<app::Runtime> MakeRuntime(app::Runtime::Mode mode = app::Runtime::Mode::Inline,
                                          app::Runtime::Options options = ShortLimits(), bool start = true);
// The full data load of the runtime's engine (sources directory, whitelists, feed).
Status LoadData(app::Runtime& rt);
// Runs body in a fresh network namespace with an ipset session and an enforcement over
// the engine made there, so their kernel requests reach that namespace; fails the test
// when the namespace cannot be made.
void WithEnforcementInFreshNetns(engine::Engine& engine,
                                 const std::function<void(remediation::Enforcement&)>& body);

std::string ReadFile(const std::string& path);
// The whole answer to "GET <path>" on 127.0.0.1 (HTTP/1.0), or "" when nothing answers.
std::string HttpGet(uint16_t port, const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A root the daemon can start in, capturing on the host's veth end ("veth0"): the local
// database, the log and run folders, source 7 holding the list, and a resolver that fails
// every question at once. False when the database cannot be made.
bool PrepareCaptureRoot(const PrivateRoot& root, const std::string& sourceList);

// Lines of a JSON log text with the level and exactly the message.
int CountLogLines(const std::string& logText, std::string_view level, std::string_view message);

// The lines of a JSON log text, in order; lines that are no JSON are passed over.
struct LogLine {
  std::string level;
  std::string message;
  std::string error;
};
std::vector<LogLine> LogLines(const std::string& logText);

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs the built executable with the arguments under the current environment
// (so under the current private root), feeding no standard input.
RunResult RunBinary(const std::vector<std::string>& args, int timeoutSeconds = 60);

// Path of the built executable.
std::string BinaryPath();

}  // namespace dz::testing
