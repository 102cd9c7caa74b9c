#include "sources/downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <ini.h>

#include "base/fileutil.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

namespace dz::sources {
namespace {

constexpr long kMaxRedirects = 10;
// GetContent serves small texts such as the feed index.
constexpr size_t kMaxContentBytes = size_t{8} << 20;
constexpr char kUserAgent[] = "dizidodurozava/" DZ_VERSION;
constexpr char kLocalProxyHost[] = "127.0.0.1";
constexpr char kProxySection[] = "PROXY";

// The values joined by one blank, as one line.
std::string JoinValues(std::initializer_list<std::string_view> values) {
  std::string line;
  for (std::string_view value : values) {
    // Tests the line so far, not the position: empty leading values add no blank. A label with its
    // own trailing blank gets a second one, so "Remote size: " and "42" become "Remote size:  42".
    if (!line.empty()) line += ' ';
    line += value;
  }
  return line;
}

// One line on the plain log (standard error), prefixed with the local date and time.
// A single write(2), so lines of concurrent downloads never mix.
void PlainLog(std::initializer_list<std::string_view> values) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills a local struct; plain localtime returns a shared one that concurrent downloads would
  // overwrite.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + JoinValues(values) + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;  // nowhere left to report it
}

void TraceLine(std::string_view label, std::string_view value) {
  if (log::TraceOn()) std::cerr << JoinValues({label, value}) << "\n";
}

std::string ErrnoText(int err) { return std::strerror(err); }

// A decimal 64-bit integer; the error reads like the parser of the original tooling.
Result<int64_t> ParseInt64(std::string_view text) {
  int64_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars accepts a minus sign but no plus, so one plus is stepped over: "+8080" gives 8080,
  // and "+" alone leaves nothing to parse and is a syntax error.
  if (!text.empty() && text.front() == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range)
    return Error{fmt::format("parsing \"{}\": value out of range", text)};
  // from_chars stops at the first character that is not a digit and reports success, so the end
  // must be compared: "80x" and "80 " are refused, as is empty text.
  if (ec != std::errc() || end != last || first == last) {
    return Error{fmt::format("parsing \"{}\": invalid syntax", text)};
  }
  return value;
}

// --- proxy INI file ---------------------------------------------------------------------

using IniValues = std::map<std::string, std::string>;

std::string Unquote(std::string_view value) {
  // Strips one matching pair only: "abc" in double quotes gives abc, while mixed quotes stay as
  // they are. The size test keeps a lone quote, whose front and back are the same character.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

int CollectProxyKey(void* user, const char* section, const char* name, const char* value) {
  // Section names are compared exactly, and keys of other sections are passed over. A key set
  // twice keeps its last value.
  if (std::strcmp(section, kProxySection) == 0) {
    (*static_cast<IniValues*>(user))[name] = Unquote(TrimSpace(value));
  }
  // The INI parser takes zero as a handler error for this line, so skipped sections must return
  // non-zero too.
  return 1;
}

Result<IniValues> LoadProxyIni(const std::string& path) {
  // The deleter closes the file on each return below; it is not run for a null pointer.
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!file) return Error{fmt::format("open {}: {}", path, ErrnoText(errno))};
  IniValues values;
  const int rc = ini_parse_file(file.get(), CollectProxyKey, &values);
  // The parser returns -2 when memory runs out and the number of the first bad line for a syntax
  // error.
  if (rc == -2) return Error{"out of memory"};
  if (rc != 0) return Error{fmt::format("syntax error on line {}", rc)};
  return values;
}

std::string ValueOf(const IniValues& values, const std::string& key) {
  // A missing key and a key with an empty value look the same to the caller.
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

ProxySettings ProxyFromIni(const std::string& path) {
  // Each early return here leaves found at false, which InitClient reads as "apply no proxy". A
  // missing file is a normal state and is not logged, unlike one that cannot be read.
  if (!file_exists(path)) return {};
  auto values = LoadProxyIni(path);
  if (!values) {
    PlainLog({fmt::format("Failed to load config file: {}", values.error().text)});
    return {};
  }
  const std::string enabled = ValueOf(*values, "BrimtaProxyServerEnabled");
  // A missing key counts as enabled; just these two exact spellings switch the proxy off.
  if (enabled == "no" || enabled == "0") return {};
  const std::string name = ValueOf(*values, "BrimtaProxyServerName");
  // A name of one character or none is taken as not configured.
  if (name.size() <= 1) return {};
  // A missing port arrives as empty text, which is a syntax error: it is logged and the proxy is
  // left out.
  auto port = ParseInt64(ValueOf(*values, "BrimtaProxyServerPort"));
  if (!port) {
    PlainLog({fmt::format("Failed to load config file onBrimtaProxyServerPort: {}", port.error().text)});
    return {};
  }
  // The port is printed from the parsed number, so "+3128" ends up as ":3128".
  return {true, fmt::format("http://{}:{}", name, *port), ValueOf(*values, "BrimtaProxyServerUsername"),
          ValueOf(*values, "BrimtaProxyServerUserPassword")};
}

Status CheckProxyUri(const std::string& uri) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return Error{"out of memory"};
  // Uses libcurl's own URL parser, so the check agrees with the code that will use the address. A
  // port of 70000 passes ParseInt64 and is refused here.
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, uri.c_str(), 0);
  if (rc != CURLUE_OK) return Error{fmt::format("parse \"{}\": {}", uri, curl_url_strerror(rc))};
  return {};
}

// --- response head ----------------------------------------------------------------------

std::string_view ReasonFor(long code) {
  // HTTP/2 and later send no reason phrase, so the usual ones come from this table. The views
  // point at string literals and stay valid after the return.
  static const std::map<long, std::string_view> kReasons = {{200, "OK"},
                                                            {301, "Moved Permanently"},
                                                            {302, "Found"},
                                                            {303, "See Other"},
                                                            {304, "Not Modified"},
                                                            {307, "Temporary Redirect"},
                                                            {308, "Permanent Redirect"},
                                                            {400, "Bad Request"},
                                                            {401, "Unauthorized"},
                                                            {403, "Forbidden"},
                                                            {404, "Not Found"},
                                                            {407, "Proxy Authentication Required"},
                                                            {408, "Request Timeout"},
                                                            {410, "Gone"},
                                                            {429, "Too Many Requests"},
                                                            {500, "Internal Server Error"},
                                                            {502, "Bad Gateway"},
                                                            {503, "Service Unavailable"},
                                                            {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  return it == kReasons.end() ? std::string_view() : it->second;
}

// Header names ignore case, and HTTP/2 sends them in lower case: "content-length" must match
// "Content-Length".
bool SameName(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// The status and header fields of the response being received. With redirects libcurl
// reports every response's head; each status line starts a new one.
class ResponseHead {
 public:
  // Takes one header line; true when it ends the head of the response that carries the body.
  bool Feed(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      StartResponse(line);
      return false;
    }
    if (line.empty()) return IsFinal();
    // Splits at the first colon only, so the colons inside a Location address stay in the value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    fields_.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                         std::string(TrimSpace(line.substr(colon + 1))));
    return false;
  }

  long code() const { return code_; }
  // Code and reason, for example "404 Not Found".
  std::string StatusLine() const {
    // The phrase the server sent wins over the table. A code with neither, such as 599, is printed
    // as the bare number.
    std::string_view reason = reason_.empty() ? ReasonFor(code_) : std::string_view(reason_);
    return reason.empty() ? std::to_string(code_) : fmt::format("{} {}", code_, reason);
  }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  std::optional<std::string> Field(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
      // A field sent twice yields its first value; nullopt keeps "absent" apart from "present but
      // empty".
      if (SameName(key, name)) return value;
    }
    return std::nullopt;
  }

 private:
  void StartResponse(std::string_view line) {
    fields_.clear();
    // Cleared before parsing: a malformed status line leaves code 0, which IsFinal never accepts.
    code_ = 0;
    reason_.clear();
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    // For "HTTP/1.1 404 Not Found" rest is "404 Not Found", digits "404" and the reason "Not
    // Found". Without a second blank, substr takes all of rest as the digits.
    std::string_view rest = line.substr(space + 1);
    size_t end = rest.find(' ');
    std::string_view digits = rest.substr(0, end);
    std::from_chars(digits.data(), digits.data() + digits.size(), code_);
    if (end != std::string_view::npos) reason_ = std::string(TrimSpace(rest.substr(end + 1)));
  }
  // Interim answers and redirects libcurl follows carry no body of ours.
  bool IsFinal() const {
    if (code_ < 200) return false;
    // A 304 sends the client nowhere, so it counts as final, and so does a 3xx answer without
    // Location because there is nothing to follow.
    const bool redirect = code_ >= 300 && code_ < 400 && code_ != 304;
    return !(redirect && Field("Location").has_value());
  }

  long code_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// What downloads add to the shared options: redirects (still HTTP or HTTPS only), a
// proxy's CONNECT answer kept out of the head, and the user agent.
Status ApplyDownloadOptions(CURL* curl) {
  // Every Setopt call in the braces runs, in order, before FirstFailure sees the results; a
  // failure does not hold back the options after it.
  return FirstFailure(
      {Setopt(curl, CURLOPT_FOLLOWLOCATION, 1L), Setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects),
       Setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
       Setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L), Setopt(curl, CURLOPT_USERAGENT, kUserAgent)});
}

Status ApplyProxy(CURL* curl, const ProxySettings& proxy) {
  // An explicit empty list overrides no_proxy from the environment: every request goes
  // through the proxy, loopback included.
  Status st = FirstFailure({Setopt(curl, CURLOPT_PROXY, proxy.uri.c_str()), Setopt(curl, CURLOPT_NOPROXY, ""),
                            Setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP))});
  // A user name under three characters counts as none, which also covers the local proxy and an
  // INI file without credentials. libcurl copies option strings, so the settings may go away once
  // this returns.
  if (!st || proxy.user.size() < 3) return st;
  return FirstFailure({Setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user.c_str()),
                       Setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password.c_str()),
                       Setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC))});
}

// --- GetFile --------------------------------------------------------------------------

// One file download: checks the head of the final response, then streams the body to
// the output file through the progress writer. Failures are kept for Finish.
class FileTransfer {
 public:
  FileTransfer(std::string path, int64_t maxBytes, bool showHeaders)
      : path_(std::move(path)), maxBytes_(maxBytes), showHeaders_(showHeaders) {}

  // libcurl hands over one complete header line per call, not null-terminated; self is the pointer
  // set as CURLOPT_HEADERDATA.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<FileTransfer*>(self);
    const size_t bytes = size * count;
    // Trailers end with a blank line too: the body starts once.
    const bool headEnded = transfer->head_.Feed(std::string_view(data, bytes));
    // Returning 0 for a non-empty line makes libcurl end the transfer with a write error; the real
    // reason waits in failure_.
    if (headEnded && !transfer->begun_ && !transfer->Begin()) return 0;
    return bytes;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<FileTransfer*>(self);
    const size_t bytes = size * count;
    // Covers a body that comes without a head recognised as final, so that Append has an open file
    // to write to.
    if (!transfer->begun_ && !transfer->Begin()) return 0;
    return transfer->Append(std::string_view(data, bytes)) ? bytes : 0;
  }

  Status Finish(CURLcode rc, const HttpClient& client) {
    if (failure_) return *failure_;
    if (rc != CURLE_OK) {
      if (copyError_) return CopyError(*copyError_);
      if (begun_) return CopyError(client.ErrorText(rc));
      std::string text = client.ErrorText(rc);
      if (log::DebugOn()) PlainLog({"Failed to send GET request:", text});
      return Error{std::move(text)};
    }
    if (!begun_ && !Begin()) return *failure_;
    if (out_.Close() != 0) return CopyError(fmt::format("close {}: {}", path_, ErrnoText(errno)));
    return {};
  }

 private:
  // Status check, headers, expected length, then the output file.
  bool Begin() {
    begun_ = true;
    if (head_.code() != 200) {
      const std::string status = head_.StatusLine();
      if (log::DebugOn()) PlainLog({"Failed to retrieve file information:", status});
      failure_ = Error{"Failed to retrieve file information: Status code: " + status};
      return false;
    }
    if (showHeaders_) {
      for (const auto& [name, value] : head_.fields())
        std::cout << fmt::format("Header  [{}]: \"{}\"\n", name, value);
    }
    progress_.Total = ExpectedLength();
    out_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out_) {
      const std::string error = fmt::format("open {}: {}", path_, ErrnoText(errno));
      if (log::DebugOn()) PlainLog({"Failed to create output file:", path_, " With error ", error});
      failure_ = Error{fmt::format("Failed to create output file: {} with error {}", path_, error)};
      return false;
    }
    return true;
  }

  int64_t ExpectedLength() const {
    auto header = head_.Field("Content-Length");
    if (!header) return 0;
    auto length = ParseInt64(*header);
    if (!length) {
      if (log::DebugOn()) PlainLog({"Failed to parse Content-Length header: > ", length.error().text});
      return 0;
    }
    if (*length > 0 && log::DebugOn()) PlainLog({"Remote size: ", std::to_string(*length)});
    return *length > 0 ? *length : 0;
  }

  bool Append(std::string_view chunk) {
    if (written_ + static_cast<int64_t>(chunk.size()) > maxBytes_) {
      copyError_ = fmt::format("response body larger than {} bytes", maxBytes_);
      return false;
    }
    for (std::string_view rest = chunk; !rest.empty();) {
      const ssize_t n = ::write(out_.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copyError_ = fmt::format("write {}: {}", path_, ErrnoText(errno));
        return false;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    written_ += static_cast<int64_t>(chunk.size());
    progress_.Write(chunk);
    return true;
  }

  static Error CopyError(const std::string& text) {
    // Logs as well as building the error, so it is called once per failed transfer.
    PlainLog({"Failed to copy response body to file:", text});
    return Error{"Failed to copy response body to file:" + text};
  }

  std::string path_;
  const int64_t maxBytes_;
  const bool showHeaders_;
  ResponseHead head_;
  UniqueFd out_;
  ProgressWriter progress_;
  int64_t written_ = 0;
  bool begun_ = false;
  std::optional<Error> failure_;          // status or output file: returned as they stand
  std::optional<std::string> copyError_;  // a write of ours that failed
};

// --- GetContent -----------------------------------------------------------------------

struct ContentSink {
  std::string body;
  bool tooLarge = false;

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* sink = static_cast<ContentSink*>(self);
    const size_t bytes = size * count;
    // The chunk that would pass the cap is dropped whole. The flag lets GetContent name the cause,
    // since libcurl reports a stopped callback as a write error.
    if (sink->body.size() + bytes > kMaxContentBytes) {
      sink->tooLarge = true;
      return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
  }
};

Status PrepareGet(const HttpClient& client, const std::string& url) {
  CURL* curl = client.handle();
  return FirstFailure({Setopt(curl, CURLOPT_URL, url.c_str()), Setopt(curl, CURLOPT_HTTPGET, 1L)});
}

}  // namespace

void ProgressWriter::Write(std::string_view chunk) {
  // Also keeps the division below from meeting a zero. With Total 200, a first chunk of 50 bytes
  // prints "50/200 bytes (25.00%)".
  if (Total == 0) return;
  Completed += static_cast<int64_t>(chunk.size());
  const double percent = static_cast<double>(Completed) / static_cast<double>(Total) * 100.0;
  PlainLog({fmt::format("Downloaded: {}/{} bytes ({:.2f}%)", Completed, Total, percent)});
}

Downloader::Downloader(const settings::Store& settings, Limits limits)
    : settings_(settings), limits_(limits) {}

ProxySettings Downloader::getProxySettings() const {
  const int64_t squid = settings_.GET_INFO_INT("SQUIDEnable");
  TraceLine("SQUIDEnable:  ", std::to_string(squid));
  if (squid != 1) return ProxyFromIni(paths::ProxySettingsIni());
  const int64_t port = settings_.GET_INFO_INT("SquidMgrListenPort");
  TraceLine("SquidMgrListenPort:  ", std::to_string(port));
  std::string uri = fmt::format("http://{}:{}", kLocalProxyHost, port);
  TraceLine("Proxy URI:  ", uri);
  return {true, std::move(uri), "", ""};
}

Result<HttpClient> Downloader::InitClient(bool useProxy) const {
  ProxySettings proxy;
  if (useProxy && settings_.GET_INFO_INT("DizidoDUrozavaNoProxy") != 1) proxy = getProxySettings();
  if (proxy.found) {
    if (Status parsed = CheckProxyUri(proxy.uri); !parsed) {
      PlainLog({"Failed to parse proxy URL:", parsed.error().text});
      return parsed.error();
    }
  }
  HttpClient client;
  if (!client.valid()) return Error{"curl_easy_init failed"};
  Status options = FirstFailure({client.ApplySharedOptions(static_cast<long>(limits_.exchange.count())),
                                 ApplyDownloadOptions(client.handle())});
  if (options && proxy.found) options = ApplyProxy(client.handle(), proxy);
  if (!options) return options.error();
  return client;
}

Status Downloader::GetFile(const std::string& url, const std::string& outputPath) const {
  auto client = InitClient(true);
  if (!client) return client.error();
  FileTransfer transfer(outputPath, limits_.maxFileBytes, settings_.switches.downloadHeaders.load());
  CURL* curl = client->handle();
  Status st =
      FirstFailure({PrepareGet(*client, url), Setopt(curl, CURLOPT_HEADERFUNCTION, &FileTransfer::OnHeader),
                    Setopt(curl, CURLOPT_HEADERDATA, &transfer),
                    Setopt(curl, CURLOPT_WRITEFUNCTION, &FileTransfer::OnBody),
                    Setopt(curl, CURLOPT_WRITEDATA, &transfer)});
  if (!st) return st;
  return transfer.Finish(curl_easy_perform(curl), *client);
}

Result<std::string> Downloader::GetContent(const std::string& url) const {
  auto client = InitClient(true);
  if (!client) return client.error();
  ContentSink sink;
  CURL* curl = client->handle();
  Status st =
      FirstFailure({PrepareGet(*client, url), Setopt(curl, CURLOPT_WRITEFUNCTION, &ContentSink::OnBody),
                    Setopt(curl, CURLOPT_WRITEDATA, &sink)});
  if (!st) return st.error();
  const CURLcode rc = curl_easy_perform(curl);
  if (sink.tooLarge) return Error{fmt::format("response body larger than {} bytes", kMaxContentBytes)};
  if (rc != CURLE_OK) return Error{client->ErrorText(rc)};
  return std::move(sink.body);
}

}  // namespace dz::sources
