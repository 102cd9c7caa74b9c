#include "fakes/maxmind_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "fakes/test_ca.h"

namespace dz::testing {
namespace {

// Long enough for the two parallel requests of an update to overlap.
constexpr auto kHold = std::chrono::milliseconds(40);

std::string Base64(const std::string& data) {
  std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

bool IsMd5Hex(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void JsonError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content("{\"code\":\"" + code + "\",\"error\":\"" + message + "\"}", "application/json");
}

}  // namespace

struct MaxmindServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;
  bool https = false;

  mutable std::mutex mutex;
  std::string authorization;
  std::map<std::string, std::string> databases;
  std::map<std::string, Fault> faults;
  std::map<std::string, int> requests;
  std::map<std::string, int> downloads;
  std::map<std::string, std::string> lastMd5;
  int inFlight = 0;
  int maxInFlight = 0;

  void Enter() {
    std::lock_guard<std::mutex> lock(mutex);
    maxInFlight = std::max(maxInFlight, ++inFlight);
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex);
    --inFlight;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Enter();
    std::this_thread::sleep_for(kHold);
    Answer(req, res);
    Leave();
  }

  void Answer(const httplib::Request& req, httplib::Response& res) {
    const std::string edition = req.matches[1];
    const std::string md5 = req.get_param_value("db_md5");
    std::unique_lock<std::mutex> lock(mutex);
    ++requests[edition];
    lastMd5[edition] = md5;
    if (req.get_header_value("Authorization") != authorization) {
      return JsonError(res, 401, "AUTHORIZATION_INVALID",
                       "Your account ID or license key could not be authenticated.");
    }
    if (!IsMd5Hex(md5)) return JsonError(res, 400, "MD5_INVALID", "The db_md5 parameter is not a valid MD5.");
    auto db = databases.find(edition);
    if (db == databases.end()) return JsonError(res, 404, "NOT_FOUND", "Database edition not found.");
    const Fault fault = faults.count(edition) != 0 ? faults[edition] : Fault::None;
    if (fault == Fault::ServerError) return JsonError(res, 500, "SERVER_ERROR", "Internal failure.");
    const std::string content = db->second;
    const std::string contentMd5 = Md5Hex(content);
    if (md5 == contentMd5) {
      res.status = 304;
      return;
    }
    ++downloads[edition];
    lock.unlock();
    SendDatabase(res, content, contentMd5, fault);
  }

  static void SendDatabase(httplib::Response& res, const std::string& content, const std::string& md5,
                           Fault fault) {
    std::string body = Gzip(content);
    res.status = 200;
    if (fault == Fault::WrongMd5) res.set_header("X-Database-MD5", Md5Hex(content + "other"));
    if (fault != Fault::WrongMd5 && fault != Fault::NoMd5) res.set_header("X-Database-MD5", md5);
    if (fault == Fault::BadGzip) body = "this is not gzip data at all";
    if (fault == Fault::ShortGzip) body.resize(body.size() / 2);
    if (fault != Fault::Truncated) return res.set_content(body, "application/gzip");
    res.set_content_provider(body.size(), "application/gzip",
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               return offset == 0 && sink.write(body.data(), body.size() / 2);
                             });
  }
};

MaxmindServer::MaxmindServer(const TestCa* ca) : impl_(std::make_unique<Impl>()) {
  if (ca != nullptr) {
    impl_->server = std::make_unique<httplib::SSLServer>(ca->cert().c_str(), ca->key().c_str());
    impl_->https = true;
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) return;
  impl_->server->set_write_timeout(2, 0);
  impl_->server->Get(
      R"(/geoip/databases/([A-Za-z0-9-]+)/update)",
      [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); });
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return;
  impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
  // stop() only acts on a running server: wait for the accept loop before going on.
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

MaxmindServer::~MaxmindServer() {
  if (!impl_->thread.joinable()) return;
  impl_->server->stop();
  impl_->thread.join();
}

bool MaxmindServer::ok() const { return impl_->port > 0; }

std::string MaxmindServer::BaseUrl() const {
  return (impl_->https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void MaxmindServer::SetCredentials(int64_t account, const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->authorization = "Basic " + Base64(std::to_string(account) + ":" + key);
}

void MaxmindServer::SetDatabase(const std::string& edition, const std::string& content) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->databases[edition] = content;
}

void MaxmindServer::RemoveDatabase(const std::string& edition) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->databases.erase(edition);
}

void MaxmindServer::SetFault(const std::string& edition, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults[edition] = fault;
}

int MaxmindServer::Requests(const std::string& edition) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->requests.find(edition);
  return it == impl_->requests.end() ? 0 : it->second;
}

int MaxmindServer::Downloads(const std::string& edition) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->downloads.find(edition);
  return it == impl_->downloads.end() ? 0 : it->second;
}

std::string MaxmindServer::LastMd5(const std::string& edition) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->lastMd5.find(edition);
  return it == impl_->lastMd5.end() ? "" : it->second;
}

int MaxmindServer::MaxInFlight() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->maxInFlight;
}

std::string MaxmindServer::Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0f];
  }
  return hex;
}

std::string MaxmindServer::Gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace dz::testing
