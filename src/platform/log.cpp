#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/snapshot.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace dz::log {
namespace {

// One open destination. Owned descriptors close when the last writer lets go, so a
// thread still holding the old set of destinations finishes its line there.
struct Sink {
  int fd = -1;
  bool owned = false;
  bool console = false;
  std::mutex mutex;   // one line at a time, so a torn line is mended before the next
  bool torn = false;  // the last line was cut short (disk full): it has no line feed
  off_t tornEnd = 0;  // the file's size right after that fragment
  Sink(int f, bool own, bool con) : fd(f), owned(own), console(con) {}
  ~Sink() {
    if (owned && fd >= 0) ::close(fd);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
};

struct Destinations {
  std::shared_ptr<Sink> service;
  std::shared_ptr<Sink> main;
  std::shared_ptr<Sink> flow;  // null while flow logging is off
};

std::shared_ptr<const Destinations> InitialDestinations() {
  auto err = std::make_shared<Sink>(STDERR_FILENO, false, false);
  return std::make_shared<const Destinations>(Destinations{err, err, nullptr});
}

// Never destroyed: a thread a stop let go may still write a line while the process ends.
Snapshot<Destinations>& g_destinations = *new Snapshot<Destinations>(InitialDestinations());
int64_t Now() { return clock::Now(); }

const char* LevelName(Level l) {
  switch (l) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "info";
}

const char* ConsoleLevel(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35mTRC\x1b[0m";
    case Level::Debug:
      return "\x1b[33mDBG\x1b[0m";
    case Level::Info:
      return "\x1b[32mINF\x1b[0m";
    case Level::Warn:
      return "\x1b[31mWRN\x1b[0m";
    case Level::Error:
      return "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m";
    case Level::Fatal:
      return "\x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m";
  }
  return "INF";
}

std::atomic<bool> g_debug{false};
std::atomic<bool> g_trace{false};

bool LevelEnabled(Level l) {
  if (l == Level::Trace) return TraceOn();
  if (l == Level::Debug) return DebugOn();
  return true;
}

// The number of bytes written before the end or the first failure.
size_t WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Size of the file behind fd; 0 for a pipe or terminal, or when it cannot be read.
off_t FileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

// A line that a full disk cut short is left without its line feed; the next line written
// after space came back starts with one, so it is not glued onto the fragment. A file
// emptied meanwhile (space freed by truncating it) no longer holds the fragment: the next
// line then starts the file, without an empty line before it.
void WriteLine(Sink& sink, const std::string& line) {
  std::lock_guard lock(sink.mutex);
  if (sink.torn && FileSize(sink.fd) < sink.tornEnd) sink.torn = false;
  const std::string mended = sink.torn ? "\n" + line : std::string();
  const std::string_view text = sink.torn ? std::string_view(mended) : std::string_view(line);
  const size_t written = WriteAll(sink.fd, text);
  if (written == 0) return;
  sink.torn = written < text.size();
  if (sink.torn) sink.tornEnd = FileSize(sink.fd);
}

// "3:04PM": hour 1-12 without a leading zero, local time.
std::string ConsoleTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  int hour = tmv.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02d}{}", hour, tmv.tm_min, tmv.tm_hour < 12 ? "AM" : "PM");
}

std::shared_ptr<Sink> OpenAppend(const std::string& path, bool console, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = fmt::format("open {}: {}", path, std::strerror(errno));
    return nullptr;
  }
  return std::make_shared<Sink>(fd, true, console);
}

// Swaps in the new destinations and waits until no writer still holds the old ones, so a
// caller that then moves or compresses an old file never loses a line written late to it.
void Publish(Destinations next) {
  std::weak_ptr<const Destinations> old =
      g_destinations.exchange(std::make_shared<const Destinations>(std::move(next)));
  while (!old.expired()) std::this_thread::yield();
}

[[noreturn]] void EndProcess() {
  std::fflush(nullptr);
  ::_exit(1);
}

// Bytes that go into a JSON string, or onto a console line, as they are.
constexpr bool IsJsonPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
constexpr bool IsConsolePlain(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Length of the run of plain bytes from `from`: copied in one append, the common case.
template <class Plain>
size_t PlainRun(std::string_view text, size_t from, Plain plain) {
  size_t end = from;
  while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
  return end - from;
}

// Length of the well-formed UTF-8 sequence at text[i] (a byte from 0x80 up), or 0 for a
// stray byte, a cut sequence, an overlong form, a surrogate or a code point past U+10FFFF.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  const unsigned char lead = at(0);
  size_t len = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at(1) < low || at(1) > high) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((at(k) & 0xc0) != 0x80) return 0;
  }
  return len;
}

void AppendJson(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const size_t plain = PlainRun(text, i, IsJsonPlain);
    out.append(text.substr(i, plain));
    i += plain;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = Utf8Length(text, i);
      // JSON readers refuse broken UTF-8, and the text may come from the network.
      out.append(len ? text.substr(i, len) : std::string_view("\\ufffd"));
      i += len ? len : 1;
      continue;
    }
    ++i;
    if (AppendShortEscape(out, c)) continue;
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
  }
  out.push_back('"');
}

// The console form of a text: one line with nothing a terminal acts on. Control
// characters (C0, DEL, the C1 range) and bytes that are not UTF-8 are shown escaped, so
// text from the network cannot start a line of its own or colour the screen.
void AppendConsole(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t plain = PlainRun(text, i, IsConsolePlain);
    out.append(text.substr(i, plain));
    i += plain;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t len = c >= 0x80 ? Utf8Length(text, i) : 0;
    const bool c1 = len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (len > 0 && !c1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    if (c1) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
      continue;
    }
    ++i;
    if (!AppendShortEscape(out, c)) out += fmt::format("\\x{:02x}", c);
  }
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJson(out, text);
  return out;
}

Line::Line(Target target, Level level) : target_(target), level_(level), enabled_(LevelEnabled(level)) {}

Line& Line::Str(std::string_view name, std::string_view value) {
  if (enabled_) members_.push_back({std::string(name), std::string(value), true});
  return *this;
}

Line& Line::Int(std::string_view name, int64_t value) {
  if (enabled_) members_.push_back({std::string(name), std::to_string(value), false});
  return *this;
}

Line& Line::Bool(std::string_view name, bool value) {
  if (enabled_) members_.push_back({std::string(name), value ? "true" : "false", false});
  return *this;
}

Line& Line::Err(std::string_view text) { return Str("error", text); }

void Line::Msg(std::string_view message) {
  if (!enabled_) return;
  auto dest = g_destinations.load();
  const auto& sink = target_ == Target::Service ? dest->service : dest->main;
  int64_t now = Now();
  std::string out;
  if (sink->console) {
    out.append("\x1b[90m").append(ConsoleTime(now)).append("\x1b[0m ").append(ConsoleLevel(level_));
    if (!message.empty()) AppendConsole(out.append(" "), message);
    for (const auto& m : members_) {
      AppendConsole(out.append(" \x1b[36m"), m.name);
      out.append("=\x1b[0m");
      if (m.text) {
        AppendConsole(out, m.value);
      } else {
        out.append(m.value);
      }
    }
    out.append("\n");
  } else {
    out = "{\"level\":\"";
    out += LevelName(level_);
    out += "\"";
    for (const auto& m : members_) {
      AppendJson(out.append(","), m.name);
      out.append(":");
      if (m.text) {
        AppendJson(out, m.value);
      } else {
        out.append(m.value);
      }
    }
    out.append(",\"time\":").append(std::to_string(now));
    if (!message.empty()) AppendJson(out.append(",\"message\":"), message);
    out.append("}\n");
  }
  WriteLine(*sink, out);
  if (level_ == Level::Fatal) EndProcess();
}

bool OpenLogs(const settings::Config& config) {
  const settings::Config* cfg = &config;
  Destinations next;
  std::string error;
  if (cfg->DizidoDUrozavaLogFlow == 1) {
    next.flow = OpenAppend(cfg->DizidoDUrozavaLogFlowPath, false, &error);
    if (!next.flow) Fatal().Err(error).Msg("Failed to open log file " + cfg->DizidoDUrozavaLogFlowPath);
  }
  if (DebugOn()) {
    auto console = std::make_shared<Sink>(STDERR_FILENO, false, true);
    next.service = console;
    next.main = console;
    Publish(std::move(next));
    return true;
  }
  next.main = OpenAppend(paths::MainLog(), false, &error);
  if (next.main) next.service = OpenAppend(paths::ServiceLog(), false, &error);
  if (!next.main || !next.service) Fatal().Err(error).Msg("Failed to open log file");
  Publish(std::move(next));
  return true;
}

Status ReplaceLogFile(Target target, const std::string& path) {
  std::shared_ptr<const Destinations> current = g_destinations.load();
  const std::shared_ptr<Sink>& old = target == Target::Service ? current->service : current->main;
  if (old->console) return {};
  std::string error;
  std::shared_ptr<Sink> fresh = OpenAppend(path, false, &error);
  if (!fresh) {
    const bool noDescriptor = errno == EMFILE || errno == ENFILE;
    return dz::Error{error, noDescriptor ? ErrorKind::Unavailable : ErrorKind::Io};
  }
  Destinations next = *current;
  (target == Target::Service ? next.service : next.main) = std::move(fresh);
  current.reset();
  Publish(std::move(next));
  return {};
}

void FlowLog(std::string_view src, std::string_view dst, int64_t srcport, int64_t dstport,
             std::string_view proto, std::string_view reputation, std::string_view country) {
  auto dest = g_destinations.load();
  if (!dest->flow) return;
  std::string out = fmt::format(
      "{{\"level\":\"info\",\"module\":\"brimtapcap\",\"src\":{},\"srcport\":{},\"dst\":{},"
      "\"dstport\":{},\"proto\":{},\"country\":{},\"reputation\":{},\"time\":{},"
      "\"message\":\"Statistics\"}}\n",
      JsonQuote(src), srcport, JsonQuote(dst), dstport, JsonQuote(proto), JsonQuote(country),
      JsonQuote(reputation), Now());
  WriteLine(*dest->flow, out);
}

void SetDebug(bool on) { g_debug.store(on, std::memory_order_relaxed); }
void SetTrace(bool on) {
  g_trace.store(on, std::memory_order_relaxed);
  if (on) SetDebug(true);
}
bool DebugOn() { return g_debug.load(std::memory_order_relaxed); }
bool TraceOn() { return g_trace.load(std::memory_order_relaxed); }

}  // namespace dz::log
