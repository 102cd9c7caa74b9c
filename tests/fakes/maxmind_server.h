// Fake MaxMind update service for tests: cpp-httplib on 127.0.0.1 (plain, or TLS with a
// TestCa's certificate) answering database update requests. It checks basic authentication
// and the db_md5 parameter, answers 304 for the installed database and a gzip body with its
// X-Database-MD5 otherwise, or a fault chosen per edition; it counts what it received.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace dz::testing {

class TestCa;

class MaxmindServer {
 public:
  enum class Fault {
    None,
    BadGzip,      // a body that is not gzip data, with the right MD5 header
    Truncated,    // announces the whole body, sends half of it, then closes
    ShortGzip,    // a complete answer carrying only the first half of the gzip data
    WrongMd5,     // a good body whose X-Database-MD5 names other content
    NoMd5,        // a good body without X-Database-MD5
    ServerError,  // 500 with a JSON error
  };

  // Unknown editions get 404; requests are held briefly so parallel ones overlap.
  explicit MaxmindServer(const TestCa* ca = nullptr);
  ~MaxmindServer();
  MaxmindServer(const MaxmindServer&) = delete;
  MaxmindServer& operator=(const MaxmindServer&) = delete;

  bool ok() const;
  // "http(s)://127.0.0.1:<port>", the value for DIZIDODUROZAVA_TEST_MAXMIND_URL.
  std::string BaseUrl() const;
  void SetCredentials(int64_t account, const std::string& key);
  // The database the service offers for the edition (served gzip-compressed).
  void SetDatabase(const std::string& edition, const std::string& content);
  void RemoveDatabase(const std::string& edition);
  void SetFault(const std::string& edition, Fault fault);

  int Requests(const std::string& edition) const;
  // Answers that carried a database body (200).
  int Downloads(const std::string& edition) const;
  // The db_md5 parameter of the edition's last request; "" when none came.
  std::string LastMd5(const std::string& edition) const;
  // The most requests the service was answering at one moment.
  int MaxInFlight() const;

  static std::string Md5Hex(const std::string& data);
  static std::string Gzip(const std::string& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dz::testing
