#include "platform/panic.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "platform/paths.h"

namespace dz::panic {
namespace {

// Filled once at install time so the signal handler touches no allocator.
char g_reportPath[4096];
pid_t g_mainTid = 0;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void WriteText(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Async-signal-safe: only open, write, backtrace (preloaded) and _exit.
[[noreturn]] void Report(const char* what) {
  void* frames[64];
  int depth = backtrace(frames, 64);
  int fd = ::open(g_reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd >= 0) {
    backtrace_symbols_fd(frames, depth, fd);
    ::close(fd);
  }
  WriteText(STDERR_FILENO, "Panic: ");
  WriteText(STDERR_FILENO, what);
  WriteText(STDERR_FILENO, ",\n");
  backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  WriteText(STDERR_FILENO, "\n");
  ::_exit(1);
}

void OnSignal(int sig) {
  if (CurrentTid() != g_mainTid) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  const char* name = sigdescr_np(sig);
  Report(name ? name : "fatal signal");
}

void OnTerminate() {
  if (CurrentTid() != g_mainTid) std::abort();
  std::string what = "uncaught exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
  }
  Report(what.c_str());
}

}  // namespace

void InstallPanicHandler() {
  std::string path = paths::PanicReport();
  std::strncpy(g_reportPath, path.c_str(), sizeof g_reportPath - 1);
  g_mainTid = CurrentTid();
  // backtrace() loads libgcc on first use; do that now, outside any signal handler.
  void* warm[1];
  backtrace(warm, 1);
  std::set_terminate(OnTerminate);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace dz::panic
