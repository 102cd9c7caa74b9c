#include "base/http_client.h"

#include <mutex>

#include "base/test_hooks.h"

namespace dz {
namespace {

// Once per process, before any handle: the automatic start inside curl_easy_init is not
// thread-safe, and the API clients run on several threads.
void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpClient::HttpClient() {
  EnsureCurlGlobal();
  curl_.reset(curl_easy_init());
  errorBuffer_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
  errorBuffer_[0] = '\0';
}

Status HttpClient::ApplySharedOptions(long limitMs) {
  CURL* curl = curl_.get();
  const std::string caFile = TestOverride("CAFILE");
  return FirstFailure({Setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer_.get()),
                       Setopt(curl, CURLOPT_NOSIGNAL, 1L), Setopt(curl, CURLOPT_TIMEOUT_MS, limitMs),
                       Setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"),
                       Setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L), Setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L),
                       caFile.empty() ? Status() : Setopt(curl, CURLOPT_CAINFO, caFile.c_str())});
}

std::string HttpClient::ErrorText(CURLcode code) const {
  if (errorBuffer_ && errorBuffer_[0] != '\0') return errorBuffer_.get();
  return curl_easy_strerror(code);
}

Status FirstFailure(std::initializer_list<Status> results) {
  for (const Status& st : results) {
    if (!st) return st;
  }
  return {};
}

}  // namespace dz
