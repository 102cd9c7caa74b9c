// FortiGate matcher. The pattern is walked piece by piece in the order a backtracking
// engine would try it. Most quantifiers have one workable length (the next piece cannot
// start inside the run they cover), so each lazy piece becomes a forward scan over
// candidate positions and the greedy ".+.*?" before "src=" a backward one. A step that
// fails depends only on its position, and any success is the whole match, so every
// failure is remembered per position: no position is tried twice by the same step.
#include "intake/fortigate_matcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dz::intake {
namespace {

constexpr std::string_view kSource = "src=";
constexpr std::string_view kDestination = "dst=";
constexpr std::string_view kPort = "dpt=";
constexpr std::string_view kAction = "act=";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The steps whose failures are remembered, one bit per position each.
enum Memo : size_t {
  kFrontScan,
  kHeader,
  kHostBlock,
  kHostScan,
  kSourceValue,
  kSourceScan,
  kDestinationSearch,
  kDestinationScan,
  kPortField,
  kActionSearch,
  kMemoCount
};

// Failure bits; messages up to a received datagram's size stay on the stack.
class FailureMemo {
 public:
  explicit FailureMemo(size_t positions) : words_((positions + 64) / 64) {
    const size_t total = words_ * kMemoCount;
    if (total <= inline_.size()) {
      bits_ = inline_.data();
    } else {
      heap_.resize(total);
      bits_ = heap_.data();
    }
    std::memset(bits_, 0, total * sizeof(uint64_t));
  }
  // True when the step already failed at the position; marks it failed otherwise (any
  // success ends the whole match, so nobody asks again).
  bool Seen(Memo memo, size_t at) {
    uint64_t& word = bits_[memo * words_ + at / 64];
    const uint64_t bit = uint64_t{1} << (at % 64);
    const bool seen = (word & bit) != 0;
    word |= bit;
    return seen;
  }

 private:
  size_t words_;
  std::array<uint64_t, 192> inline_;
  std::vector<uint64_t> heap_;
  uint64_t* bits_ = nullptr;
};

class Matcher {
 public:
  explicit Matcher(std::string_view text) : s_(text.data()), n_(text.size()), memo_(text.size() + 1) {
    for (size_t i = n_; i-- > 0;) {
      if (IsSpace(s_[i])) {
        lastSpace_ = i;
        break;
      }
    }
  }

  std::optional<FortiGateFields> Run() {
    for (size_t a = 0; a < n_; ++a) {
      const void* open = std::memchr(s_ + a, '<', n_ - a);
      if (open == nullptr) break;
      a = static_cast<size_t>(static_cast<const char*>(open) - s_);
      if (Start(a)) return fields_;
    }
    return std::nullopt;
  }

 private:
  bool Space(size_t i) const { return i < n_ && IsSpace(s_[i]); }
  bool At(size_t i, std::string_view literal) const {
    return i <= n_ && n_ - i >= literal.size() && std::memcmp(s_ + i, literal.data(), literal.size()) == 0;
  }
  size_t RunEnd(size_t i) const {
    while (Space(i)) ++i;
    return i;
  }
  size_t DigitsEnd(size_t i) const {
    while (i < n_ && IsDigit(s_[i])) ++i;
    return i;
  }
  // True when [from, to) holds a newline, which "." cannot cover.
  bool Newline(size_t from, size_t to) const {
    return from < to && std::memchr(s_ + from, '\n', to - from) != nullptr;
  }
  // The first newline at or after i, or the end; the last answer is kept because the
  // scans ask about the same line again and again.
  size_t LineEnd(size_t i) {
    if (i >= lineFrom_ && i <= lineEnd_) return lineEnd_;
    const void* nl = i < n_ ? std::memchr(s_ + i, '\n', n_ - i) : nullptr;
    lineFrom_ = i;
    lineEnd_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - s_) : n_;
    return lineEnd_;
  }
  // The last answer of Find for one literal: the first occurrence at or after `from`
  // before `to`; it holds for every later start up to the occurrence itself.
  struct Found {
    size_t from = 1, to = 0, at = 0;
  };
  // The first occurrence of the literal in [from, to), or npos. The scans ask from ever
  // later starts for the same far occurrence; the cache keeps that linear.
  size_t Find(Found& last, std::string_view literal, size_t from, size_t to) const {
    if (to == last.to && from >= last.from && (last.at == std::string_view::npos || from <= last.at)) {
      return last.at;
    }
    size_t at = std::string_view::npos;
    if (from < to) {
      at = std::string_view(s_ + from, to - from).find(literal);
      if (at != std::string_view::npos) at += from;
    }
    last = {from, to, at};
    return at;
  }
  static std::string_view View(const char* base, size_t from, size_t to) { return {base + from, to - from}; }

  // "<[0-9]+>.+?" at a, then the header from each place the lazy piece can stop.
  bool Start(size_t a) {
    const size_t close = DigitsEnd(a + 1);
    if (close == a + 1 || close >= n_ || s_[close] != '>') return false;
    const size_t first = close + 1;
    if (first >= n_ || s_[first] == '\n') return false;
    return FrontScan(first + 1);
  }

  // The lazy ".+?" stops before a white-space run; every stop inside one run leads to the
  // same header, so a run is tried once and then crossed if it has no newline.
  bool FrontScan(size_t e) {
    while (e < n_) {
      if (memo_.Seen(kFrontScan, e)) return false;
      if (!Space(e)) {
        ++e;
        continue;
      }
      const size_t run = RunEnd(e);
      if (Header(run)) return true;
      if (Newline(e, run)) return false;
      e = run;
    }
    return false;
  }

  // "[0-9]+\s+[0-9:]+\s+" from j: every run is taken whole, as the next piece needs a
  // byte the run cannot hold.
  bool Header(size_t j) {
    if (memo_.Seen(kHeader, j)) return false;
    const size_t day = DigitsEnd(j);
    if (day == j || !Space(day)) return false;
    const size_t clock = RunEnd(day);
    size_t end = clock;
    while (end < n_ && (IsDigit(s_[end]) || s_[end] == ':')) ++end;
    if (end == clock || !Space(end)) return false;
    return HostBlock(end);
  }

  // "\s+(.+?)" over the run [j, run). The host first starts after the whole run; failing
  // that, the run gives back bytes and the host is one white-space byte of it, which can
  // only help through the "src=" right after the run (see HostEnd).
  bool HostBlock(size_t j) {
    if (memo_.Seen(kHostBlock, j)) return false;
    const size_t run = RunEnd(j);
    if (run >= n_) return false;
    hostBegin_ = run;
    if (HostScan(run + 1)) return true;
    const size_t line = LineEnd(run);
    for (size_t k = run - 1; k > j; --k) {
      if (s_[k] == '\n' || k + 1 >= run) continue;
      hostBegin_ = k;
      if (HostEnd(k + 1, run, line)) return true;
    }
    return false;
  }

  // The lazy host ends before a white-space run; within one run the earliest end has the
  // most choices left, so a run that fails there fails everywhere.
  bool HostScan(size_t e) {
    while (e < n_) {
      if (memo_.Seen(kHostScan, e)) return false;
      if (!Space(e)) {
        ++e;
        continue;
      }
      const size_t run = RunEnd(e);
      if (HostEnd(e, run, LineEnd(run))) return true;
      if (Newline(e, run)) return false;
      e = run;
    }
    return false;
  }

  // The host ends at e, "\s+" covers up to run, and the greedy ".+.*?" picks "src=" from
  // the line's end backwards; last, the "\s+" gives its final byte to ".+", which lets
  // "src=" stand right after the run.
  bool HostEnd(size_t e, size_t run, size_t line) {
    if (SourceBack(run, line)) {
      fields_.host = View(s_, hostBegin_, e);
      return true;
    }
    if (run - e >= 2 && s_[run - 1] != '\n' && At(run, kSource) && SourceValue(run + kSource.size())) {
      fields_.host = View(s_, hostBegin_, e);
      return true;
    }
    return false;
  }

  // "src=" at q in (run, line - 4], the last that leads to a match. Candidates at or
  // above sourceFailedFrom_ of the same line have failed before.
  bool SourceBack(size_t run, size_t line) {
    if (line != sourceLine_) {
      sourceLine_ = line;
      sourceFailedFrom_ = line + 1;
    }
    if (line < kSource.size()) return false;
    const size_t top = std::min(line - kSource.size() + 1, sourceFailedFrom_);
    for (size_t q = top; q-- > run + 1;) {
      if (s_[q] == 's' && At(q, kSource) && SourceValue(q + kSource.size())) return true;
    }
    sourceFailedFrom_ = std::min(sourceFailedFrom_, run + 1);
    return false;
  }

  // "(.+?)\s+" after "src=", ending before the first white-space run whose end starts a
  // working ".*?dst=".
  bool SourceValue(size_t p) {
    if (memo_.Seen(kSourceValue, p)) return false;
    if (p >= n_ || s_[p] == '\n') return false;
    for (size_t e = p + 1; e < n_;) {
      if (memo_.Seen(kSourceScan, e)) return false;
      if (!Space(e)) {
        ++e;
        continue;
      }
      const size_t run = RunEnd(e);
      if (DestinationSearch(run)) {
        fields_.source = View(s_, p, e);
        return true;
      }
      if (Newline(e, run)) return false;
      e = run;
    }
    return false;
  }

  // The lazy ".*?dst=": each "dst=" of the line from x on, in order.
  bool DestinationSearch(size_t x) {
    const size_t line = LineEnd(x);
    for (size_t q = Find(destinations_, kDestination, x, line); q != std::string_view::npos;
         q = Find(destinations_, kDestination, q + 1, line)) {
      if (memo_.Seen(kDestinationSearch, q)) return false;
      if (DestinationValue(q + kDestination.size())) return true;
    }
    return false;
  }

  // "(.*?)\s+dpt=": the possibly empty value ends before the first white-space run that
  // "dpt=" follows and that leads to a match.
  bool DestinationValue(size_t p) {
    for (size_t e = p; e < n_;) {
      if (memo_.Seen(kDestinationScan, e)) return false;
      if (!Space(e)) {
        ++e;
        continue;
      }
      const size_t run = RunEnd(e);
      if (PortField(run)) {
        fields_.destination = View(s_, p, e);
        return true;
      }
      if (Newline(e, run)) return false;
      e = run;
    }
    return false;
  }

  // "dpt=([0-9]+)\s+" at j, then the action.
  bool PortField(size_t j) {
    if (memo_.Seen(kPortField, j)) return false;
    if (!At(j, kPort)) return false;
    const size_t begin = j + kPort.size();
    const size_t end = DigitsEnd(begin);
    if (end == begin || !Space(end)) return false;
    if (!ActionSearch(RunEnd(end))) return false;
    fields_.port = View(s_, begin, end);
    return true;
  }

  // The lazy ".*?act=(.+?)\s+": the first "act=" of the line from x on whose value has a
  // first byte other than a newline and a white-space byte somewhere after it.
  bool ActionSearch(size_t x) {
    const size_t line = LineEnd(x);
    for (size_t q = Find(actions_, kAction, x, line); q != std::string_view::npos;
         q = Find(actions_, kAction, q + 1, line)) {
      if (memo_.Seen(kActionSearch, q)) return false;
      const size_t begin = q + kAction.size();
      if (begin >= n_ || s_[begin] == '\n' || lastSpace_ == std::string_view::npos || lastSpace_ <= begin) {
        continue;
      }
      size_t end = begin + 1;
      while (!IsSpace(s_[end])) ++end;
      fields_.action = View(s_, begin, end);
      return true;
    }
    return false;
  }

  const char* s_;
  size_t n_;
  FailureMemo memo_;
  FortiGateFields fields_;
  size_t lastSpace_ = std::string_view::npos;
  size_t hostBegin_ = 0;
  size_t lineFrom_ = 1, lineEnd_ = 0;  // empty: nothing cached yet
  size_t sourceLine_ = std::string_view::npos, sourceFailedFrom_ = 0;
  Found destinations_, actions_;
};

// Every match holds all four keys; most other datagrams lack one.
bool MayMatch(std::string_view message) {
  return message.find(kSource) != std::string_view::npos &&
         message.find(kDestination) != std::string_view::npos &&
         message.find(kPort) != std::string_view::npos && message.find(kAction) != std::string_view::npos;
}

}  // namespace

std::optional<FortiGateFields> MatchFortiGate(std::string_view message) {
  if (!MayMatch(message)) return std::nullopt;
  return Matcher(message).Run();
}

}  // namespace dz::intake
