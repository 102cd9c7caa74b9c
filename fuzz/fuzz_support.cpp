#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/log.h"
#include "platform/paths.h"

namespace dz::fuzz {
namespace {

std::string MakeTempDir() {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/dz-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot create the private root");
  return pattern;
}

// Reads the root back from the environment: the static string may be gone at exit.
void RemoveRoot() {
  const char* root = std::getenv("DIZIDODUROZAVA_ROOT");
  if (root == nullptr || *root == '\0') return;
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// Both logs go to /dev/null: millions of diagnostic lines would only slow the fuzzing.
void SilenceLogs() {
  for (const std::string& log : {paths::MainLog(), paths::ServiceLog()}) {
    MakeDirs(std::filesystem::path(log).parent_path());
    std::error_code ignored;
    std::filesystem::create_symlink("/dev/null", log, ignored);
  }
  log::OpenLogs(settings::Config{});
}

}  // namespace

settings::Store& Settings() {
  static settings::Store store{settings::Store::Options{}};
  return store;
}

engine::Engine& Engine() {
  static engine::Engine& engine = [] {
    auto made = engine::Engine::Create(Settings());
    if (!made) Fail("source cache unavailable");
    return std::ref(*made->release());
  }();
  return engine;
}

const std::string& PrivateRoot() {
  static const std::string root = [] {
    std::string dir = MakeTempDir();
    ::setenv("DIZIDODUROZAVA_ROOT", dir.c_str(), 1);
    std::atexit(RemoveRoot);
    return dir;
  }();
  static const bool quiet = (SilenceLogs(), true);
  (void)quiet;
  return root;
}

void MakeDirs(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) Fail("cannot create " + path + ": " + error.message());
}

void WriteFile(const std::string& path, std::string_view content) {
  MakeDirs(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) Fail("cannot write " + path);
}

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace dz::fuzz
