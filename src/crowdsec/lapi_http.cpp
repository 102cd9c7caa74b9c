#include "crowdsec/lapi_http.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/text.h"

namespace dz::crowdsec::lapi {
namespace {

// Error answers worth reading for their message are small.
constexpr size_t kMaxMessageBody = 64 * 1024;
constexpr size_t kMaxMessage = 200;

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistCleanup>;

struct Collector {
  Answer answer;
  size_t maxBody = 0;
  bool overCap = false;
  const std::atomic<bool>* cancel = nullptr;

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<Collector*>(self);
    const size_t bytes = size * count;
    if (c->answer.body.size() + bytes > c->maxBody) {
      c->overCap = true;
      return 0;
    }
    c->answer.body.append(data, bytes);
    return bytes;
  }

  // The status line of the last answer, for its reason phrase.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<Collector*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) c->answer.statusLine = std::string(TrimSpace(line));
    return size * count;
  }

  // libcurl calls it about once a second even while nothing arrives.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* c = static_cast<Collector*>(self);
    return c->cancel->load() ? 1 : 0;
  }
};

// "403 Forbidden" from "HTTP/1.1 403 Forbidden"; the code alone when there is no phrase.
std::string StatusText(long status, std::string_view statusLine) {
  std::string text = std::to_string(status);
  const size_t code = statusLine.find(' ');
  const size_t reason = code == std::string_view::npos ? code : statusLine.find(' ', code + 1);
  if (reason == std::string_view::npos) return text;
  const std::string_view words = TrimSpace(statusLine.substr(reason + 1));
  if (!words.empty()) text.append(" ").append(words);
  return text;
}

// The list keeps what it held when libcurl cannot add the line.
bool Append(Slist& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

Status ApplyRequest(HttpClient& client, const Request& r, Slist& headers, Collector& collector) {
  CURL* h = client.handle();
  bool built = Append(headers, "Accept: application/json");
  if (r.body != nullptr) built = built && Append(headers, "Content-Type: application/json");
  for (const std::string& line : r.headers) built = built && Append(headers, line.c_str());
  if (!built) return Error{"out of memory building the request headers"};
  // The local API is reached directly: an environment's proxy would see the secrets.
  Status st = FirstFailure(
      {client.ApplySharedOptions(static_cast<long>(r.timeout.count())),
       r.caFile.empty() ? Status() : Setopt(h, CURLOPT_CAINFO, r.caFile.c_str()),
       r.certFile.empty() ? Status() : Setopt(h, CURLOPT_SSLCERT, r.certFile.c_str()),
       r.keyFile.empty() ? Status() : Setopt(h, CURLOPT_SSLKEY, r.keyFile.c_str()),
       Setopt(h, CURLOPT_URL, r.url.c_str()), Setopt(h, CURLOPT_PROXY, ""),
       Setopt(h, CURLOPT_FOLLOWLOCATION, 0L), Setopt(h, CURLOPT_USERAGENT, "dizidodurozava/" DZ_VERSION),
       Setopt(h, CURLOPT_HTTPHEADER, headers.get()),
       Setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.maxBody)),
       Setopt(h, CURLOPT_WRITEFUNCTION, &Collector::OnBody), Setopt(h, CURLOPT_WRITEDATA, &collector),
       Setopt(h, CURLOPT_HEADERFUNCTION, &Collector::OnHeader), Setopt(h, CURLOPT_HEADERDATA, &collector)});
  if (st && r.body != nullptr) {
    st = FirstFailure({Setopt(h, CURLOPT_POSTFIELDS, r.body->c_str()),
                       Setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()))});
  }
  if (st && r.cancel != nullptr) {
    st = FirstFailure({Setopt(h, CURLOPT_NOPROGRESS, 0L),
                       Setopt(h, CURLOPT_XFERINFOFUNCTION, &Collector::OnProgress),
                       Setopt(h, CURLOPT_XFERINFODATA, &collector)});
  }
  return st;
}

}  // namespace

Result<Answer> Exchange(const Request& request) {
  HttpClient client;
  if (!client.valid()) return Error{"unable to create an HTTP client"};
  Collector collector;
  collector.maxBody = request.maxBody;
  collector.cancel = request.cancel;
  Slist headers;
  if (Status st = ApplyRequest(client, request, headers, collector); !st) return st.error();

  const CURLcode rc = curl_easy_perform(client.handle());
  if (collector.overCap || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error{fmt::format("answer larger than {} bytes", request.maxBody), ErrorKind::Parse};
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Error{"stopped"};
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error{client.ErrorText(rc), ErrorKind::Timeout};
  if (rc != CURLE_OK) return Error{client.ErrorText(rc), ErrorKind::Io};
  curl_easy_getinfo(client.handle(), CURLINFO_RESPONSE_CODE, &collector.answer.status);
  return std::move(collector.answer);
}

std::string StatusError(const Answer& answer) {
  const std::string message = AnswerMessage(answer.body);
  std::string text = "HTTP " + StatusText(answer.status, answer.statusLine);
  if (!message.empty()) text += ": " + message;
  return text;
}

std::string AnswerMessage(std::string_view body) {
  if (body.size() > kMaxMessageBody) return {};
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return {};
  const auto it = doc.find("message");
  if (it == doc.end() || !it->is_string()) return {};
  std::string message = it->get<std::string>();
  for (char& ch : message) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  }
  if (message.size() > kMaxMessage) message = message.substr(0, kMaxMessage) + "...";
  return message;
}

bool HasControl(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

std::string Endpoint(std::string_view base, std::string_view path) {
  std::string url(base);
  if (!url.ends_with('/')) url.push_back('/');
  return url.append(path);
}

}  // namespace dz::crowdsec::lapi
