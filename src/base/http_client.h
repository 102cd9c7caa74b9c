// The setup every HTTP(S) exchange of the daemon shares: one libcurl easy handle owned for
// its lifetime, libcurl's detailed error text, no signals, a whole-exchange time limit, only
// HTTP and HTTPS, and the server's certificate and name verified (against the test authority
// in a test build that names one). Each caller adds its own options with Setopt.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "base/result.h"

namespace dz {

class HttpClient {
 public:
  // A new handle; valid() is false when libcurl could not make one.
  HttpClient();
  bool valid() const { return curl_ != nullptr; }
  CURL* handle() const { return curl_.get(); }

  // Sets the shared options above, limitMs being the whole exchange's limit in milliseconds.
  Status ApplySharedOptions(long limitMs);

  // libcurl's detailed text of the last failure, or its generic text for the code.
  std::string ErrorText(CURLcode code) const;

 private:
  struct Cleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  std::unique_ptr<CURL, Cleanup> curl_;
  // Heap-held so the address given to libcurl survives moves of the client.
  std::unique_ptr<char[]> errorBuffer_;
};

// curl_easy_setopt as a Status: libcurl's text of the code when it refuses the option.
template <class T>
Status Setopt(CURL* curl, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc != CURLE_OK) return Error{curl_easy_strerror(rc)};
  return {};
}

// The first failure among results already obtained in order (a braced list of Setopt calls
// runs left to right); ok() when there is none.
Status FirstFailure(std::initializer_list<Status> results);

}  // namespace dz
