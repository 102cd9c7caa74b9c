// Service, main and flow logs: one JSON object per line, always valid UTF-8 ("level", fixed
// members, message members in order, "time", "message"), or on standard error in debug mode
// a coloured console form with control characters escaped. Destinations are replaced whole
// on reopening; each line is written with one write(2), so lines never tear or mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"

namespace dz::settings {
struct Config;
class Store;
}  // namespace dz::settings

namespace dz::log {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal };
enum class Target { Service, Main };

// One record being built. Disabled records (debug or trace outside their mode) cost
// nothing: their members are not stored and Msgf does not format.
class Line {
 public:
  Line(Target target, Level level);
  Line& Str(std::string_view name, std::string_view value);
  Line& Int(std::string_view name, int64_t value);
  Line& Bool(std::string_view name, bool value);
  Line& Err(std::string_view text);  // the "error" member
  // Writes the record; a Fatal record then ends the process with status 1.
  void Msg(std::string_view message);
  template <class... A>
  void Msgf(fmt::format_string<A...> format, A&&... args) {
    if (!enabled_) return Msg({});
    Msg(fmt::format(format, std::forward<A>(args)...));
  }
  bool enabled() const { return enabled_; }

 private:
  // Encoded only when written, once the destination says JSON or console form.
  struct Member {
    std::string name;
    std::string value;  // the text, or the number or truth value already spelled out
    bool text;          // quoted in JSON, escaped on the console
  };
  Target target_;
  Level level_;
  bool enabled_;
  std::vector<Member> members_;
};

// Service log (diagnostics of every subsystem).
inline Line Trace() { return Line(Target::Service, Level::Trace); }
inline Line Debug() { return Line(Target::Service, Level::Debug); }
inline Line Info() { return Line(Target::Service, Level::Info); }
inline Line Warn() { return Line(Target::Service, Level::Warn); }
inline Line Error() { return Line(Target::Service, Level::Error); }
inline Line Fatal() { return Line(Target::Service, Level::Fatal); }
// Main log (detections, GeoIP verdicts, remediations).
inline Line Main(Level level) { return Line(Target::Main, level); }

// Debug and trace lines, switched on by the command line (-debug, -trace) for the run: a
// property of the logs, as their destinations are. Trace implies debug.
void SetDebug(bool on);
void SetTrace(bool on);
bool DebugOn();
bool TraceOn();

// Opens or reopens the logs from the in-memory settings and the verbosity.
// An unopenable file is fatal (status 1), as for any fatal message.
bool OpenLogs(const settings::Config& config);

// Makes the file at path (opened for appending, created when missing) the destination of
// one log, the others staying as they are; the rotation's way of reopening. Nothing
// changes when that log writes to the console, or when the file cannot be opened: then
// the error comes back (kind Unavailable when no descriptor was free) and the old
// destination stays.
Status ReplaceLogFile(Target target, const std::string& path);

// One flow record to the flow log (when it is open).
void FlowLog(std::string_view src, std::string_view dst, int64_t srcport, int64_t dstport,
             std::string_view proto, std::string_view reputation, std::string_view country);

// JSON string encoding used by the log lines, shared with other writers. The result is
// always valid UTF-8: bytes that are not are replaced by \ufffd.
std::string JsonQuote(std::string_view text);

}  // namespace dz::log
