#include "engine/rbl.h"
#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/ipaddr.h"
#include "platform/log.h"

namespace dz::engine {
namespace {

// Splits on runs of blanks and yields no empty words, so a trailing "\r" from a CRLF file
// disappears too. The words are views into `line` and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Keeps empty parts, because callers address fields by position: "a||||b" split at "||" gives "a",
// "", "b". `sep` must not be empty, or `start` would stop advancing.
std::vector<std::string> SplitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    parts.emplace_back(text.substr(start, at - start));
  }
  // The text after the last separator is added even when empty, so the result has at least one
  // part.
  parts.emplace_back(text.substr(start));
  return parts;
}

void CollectResolver(std::string_view line, ResolverList& out) {
  auto words = Fields(line);
  if (words.size() < 2 || words[0] != "nameserver") return;
  // Local stub resolvers are bypassed: the blocklists want the real recursive servers.
  if (words[1].starts_with("127.0.0")) return;
  out.emplace_back(words[1]);
}

// --- rbl:// URLs ------------------------------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each "%XX" to one byte: "%2E" gives 2 << 4 | 14 = 46, a ".". A "+" stays a "+". One bad
// escape fails the whole text.
Result<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%2" the "%" is at 1 and 1 + 2 reaches the size 3,
    // so the escape is cut short.
    if (i + 2 >= text.size()) return Error{fmt::format("invalid URL escape \"{}\"", text.substr(i, 3))};
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return Error{fmt::format("invalid URL escape \"{}\"", text.substr(i, 3))};
    out.push_back(static_cast<char>(high << 4 | low));
    // Skips the two digits; the loop's own ++i steps past the "%".
    i += 2;
  }
  return out;
}

bool HostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

struct RblUrl {
  std::string host;
  std::string path;
};

// "rbl://host/path?query#fragment": the host (without user information) and the
// percent-decoded path. Fails only on what cannot name a zone.
Result<RblUrl> ParseRblUrl(std::string_view url) {
  auto fail = [&](std::string_view why) { return Error{fmt::format("parse \"{}\": {}", url, why)}; };
  // Read as unsigned char so that bytes from 0x80 up do not turn negative where char is signed and
  // pass for control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  std::string_view rest = url.substr(url.find("://") + 3);
  // The query and fragment go before the slash search, so a "/" inside them cannot be taken for
  // the start of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Without a slash the path is empty; substr at npos would throw.
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (!HostChar(c)) return fail(fmt::format("invalid character \"{}\" in host name", c));
  }
  if (authority.empty()) return fail("missing zone name");
  auto decoded = Unescape(path);
  if (!decoded) return fail(decoded.error().text);
  return RblUrl{std::string(authority), *decoded};
}

// --- queries ---------------------------------------------------------------------

// An IPv4 address written in IPv6 form ("::ffff:203.0.113.7") as dotted IPv4; any other
// text unchanged. Its names live under in-addr.arpa, like those of the plain address.
std::string Ipv4Form(std::string_view address) {
  in6_addr bytes{};
  // inet_pton needs a terminated string, hence the copy. Plain IPv4 text does not parse as
  // AF_INET6 and returns unchanged here.
  if (::inet_pton(AF_INET6, std::string(address).c_str(), &bytes) != 1) return std::string(address);
  if (!IN6_IS_ADDR_V4MAPPED(&bytes)) return std::string(address);
  const uint8_t* b = bytes.s6_addr;
  return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
}

}  // namespace

ResolverList ResolversFromFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    fmt::print("Error opening the file: open {}: {}\n", path, std::generic_category().message(errno));
    return {};
  }
  ResolverList servers;
  // Holds the unfinished line between reads, since a line may straddle two chunks.
  std::string pending;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fmt::print("Error reading the file: read {}: {}\n", path, std::generic_category().message(errno));
      return servers;
    }
    if (got == 0) break;
    pending.append(chunk, static_cast<size_t>(got));
    // The erase runs after CollectResolver has copied the address into the list; its words are
    // views into `pending` and would dangle if the erase came first.
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
      CollectResolver(std::string_view(pending).substr(0, eol), servers);
    }
  }
  // The last line may lack a newline and is still waiting in `pending`.
  CollectResolver(pending, servers);
  if (servers.empty()) return {"1.1.1.1", "8.8.8.8"};
  return servers;
}

RBLZoneTable RBLZonesFromRows(const std::vector<std::string>& rows) {
  RBLZoneTable zones;
  for (const std::string& row : rows) {
    auto fields = SplitAll(row, "||");
    if (fields.size() < 4 || fields[2] == "0") continue;
    if (!fields[3].starts_with("rbl://")) continue;
    auto url = ParseRblUrl(fields[3]);
    if (!url) {
      fmt::print("Error parsing URL: {}\n", url.error().text);
      continue;
    }
    std::string_view expected = url->path;
    while (!expected.empty() && expected.front() == '/') expected.remove_prefix(1);
    // The eighth field is optional, so the size test has to come before fields[7].
    zones[url->host] = RBLZone(std::string(expected), fields.size() > 7 && fields[7] == "1");
  }
  return zones;
}

std::string ReverseIP(std::string_view address) {
  auto parts = SplitAll(Ipv4Form(address), ".");
  if (parts.size() < 4) {
    dz::log::Warn().Msgf("Error ReverseIP({}) len of array is not 3", address);
    return {};
  }
  return fmt::format("{}.{}.{}.{}", parts[3], parts[2], parts[1], parts[0]);
}

BlocklistQuery BlocklistQueryFor(std::string_view address, bool withIPv6) {
  if (address.find(':') != std::string_view::npos && withIPv6) {
    std::string nibbles = ReverseIPv6Nibbles(address);
    if (!nibbles.empty()) return {std::move(nibbles), true};
  }
  return {ReverseIP(address), false};
}

}  // namespace dz::engine
