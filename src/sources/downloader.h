// Every download of the system: the HTTP(S) client with its whole-exchange limit, redirect
// cap, certificate checks and the host's proxy rules, a streamed file download with its
// progress lines on the plain log, and a size-capped fetch of a small text.
// Each client owns one libcurl handle; nothing is shared between downloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"

namespace dz::settings {
class Store;
}

namespace dz::sources {

// Download progress of one body: Total is the announced length (0 when none came),
// Completed the bytes seen so far. With a Total of 0 it stays silent.
struct ProgressWriter {
  int64_t Total = 0;
  int64_t Completed = 0;
  // Counts one chunk and writes "Downloaded: ..." on the plain log.
  void Write(std::string_view chunk);
};

// Outcome of getProxySettings; user and password may be empty.
struct ProxySettings {
  bool found = false;
  std::string uri;  // "http://host:port"
  std::string user;
  std::string password;
};

// Downloads with the host's proxy rules read from the settings store.
class Downloader {
 public:
  struct Limits {
    // The whole exchange, connection included.
    std::chrono::milliseconds exchange{20000};
    // The largest body GetFile writes: source lists are a few tens of megabytes, the cap
    // stops an endless body filling the disk.
    int64_t maxFileBytes = int64_t{512} << 20;
  };
  Downloader(const settings::Store& settings, Limits limits);

  // Host proxy in force: the local proxy when SQUIDEnable is 1, else the host's INI file.
  ProxySettings getProxySettings() const;
  // A client for one exchange (base/http_client.h) that also follows up to ten redirects
  // and names this daemon as its user agent; with useProxy and DizidoDUrozavaNoProxy not 1
  // it goes through the proxy getProxySettings finds. Fails only when the proxy address
  // does not parse.
  Result<HttpClient> InitClient(bool useProxy) const;
  // Streams the body of a 200 answer into outputPath (created or truncated, 0666 before
  // the umask). A failed copy leaves the partial file in place.
  Status GetFile(const std::string& url, const std::string& outputPath) const;
  // The whole body, whatever the status code; for small texts only (capped in size).
  Result<std::string> GetContent(const std::string& url) const;

 private:
  const settings::Store& settings_;
  const Limits limits_;
};

}  // namespace dz::sources
