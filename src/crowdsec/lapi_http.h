// One exchange with the CrowdSec local API, shared by the bouncer's stream client and the
// watcher's alert client: the libcurl set-up (TLS trust, client certificate, no proxy, no
// redirects), the answer collected under a body cap, cancel through the progress
// callback, and the reading of an error answer's status and {"message"}.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dz::crowdsec::lapi {

struct Request {
  std::string url;
  std::string caFile;                 // empty: the host's trusted authorities
  std::string certFile;               // a TLS client certificate, or empty
  std::string keyFile;                // empty: the key is in the certificate file
  std::vector<std::string> headers;   // whole header lines, checked for control characters by the caller
  const std::string* body = nullptr;  // a POST of this JSON body; null: a GET
  std::chrono::milliseconds timeout{30000};
  size_t maxBody = 1024 * 1024;
  const std::atomic<bool>* cancel = nullptr;
};

struct Answer {
  long status = 0;
  std::string statusLine;  // "HTTP/1.1 403 Forbidden"
  std::string body;
};

// Any answer the server gave, whatever its status. A refused or failed exchange is an
// error: Timeout past the limit, Parse over the body cap, "stopped" when cancelled, Io
// otherwise. No header or body of the request appears in an error text.
Result<Answer> Exchange(const Request& request);

// "HTTP 403 Forbidden: access forbidden": the status, its phrase and the local API's
// message on one short line.
std::string StatusError(const Answer& answer);

// The local API's {"message": "..."} on one short line, or "".
std::string AnswerMessage(std::string_view body);

bool HasControl(std::string_view text);

// base ("http://host:8080" with or without its final slash) joined with path ("v1/...").
std::string Endpoint(std::string_view base, std::string_view path);

}  // namespace dz::crowdsec::lapi
