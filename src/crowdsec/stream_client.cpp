#include "crowdsec/stream_client.h"

#include "base/text.h"
#include "crowdsec/lapi_http.h"

namespace dz::crowdsec {
namespace {

bool Unreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '.' || ch == '_' || ch == '~';
}

std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (Unreserved(ch)) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0x0F]);
    }
  }
  return out;
}

// The local API splits each list on commas.
void AppendList(std::string& url, std::string_view name, const std::vector<std::string>& items) {
  if (items.empty()) return;
  url.append("&").append(name).append("=");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) url.push_back(',');
    url += Escape(items[i]);
  }
}

Status CheckLogin(const StreamClient::Options& o) {
  if (o.certFile.empty() && o.apiKey.empty())
    return Error{"no API key and no client certificate to log in with"};
  if (!o.certFile.empty() && !ToLower(o.url).starts_with("https://")) {
    return Error{"a client certificate needs an https:// URL"};
  }
  // A line break would end the header and start another; the key itself is never shown.
  if (o.certFile.empty() && lapi::HasControl(o.apiKey)) return Error{"the API key holds a control character"};
  return {};
}

}  // namespace

std::string StreamClient::StreamUrl(bool startup) const {
  std::string url = lapi::Endpoint(
      options_.url, startup ? "v1/decisions/stream?startup=true" : "v1/decisions/stream?startup=false");
  url += "&scopes=ip,range";
  AppendList(url, "origins", options_.filter.origins);
  AppendList(url, "scenarios_containing", options_.filter.scenariosContaining);
  AppendList(url, "scenarios_not_containing", options_.filter.scenariosNotContaining);
  return url;
}

Result<StreamAnswer> StreamClient::Poll(bool startup, const std::atomic<bool>* cancel) const {
  if (Status login = CheckLogin(options_); !login) return login.error();
  lapi::Request request;
  request.url = StreamUrl(startup);
  request.caFile = options_.caFile;
  request.timeout = options_.timeout;
  request.maxBody = options_.limits.maxBody;
  request.cancel = cancel;
  // With a certificate the client logs in with it and sends no key.
  if (options_.certFile.empty()) {
    request.headers.push_back("X-Api-Key: " + options_.apiKey);
  } else {
    request.certFile = options_.certFile;
    request.keyFile = options_.keyFile;
  }
  Result<lapi::Answer> answer = lapi::Exchange(request);
  if (!answer) return answer.error();
  if (answer->status < 200 || answer->status > 299) return Error{lapi::StatusError(*answer)};
  Result<StreamAnswer> decoded = DecodeStream(answer->body, options_.limits);
  if (!decoded) return Error{"invalid answer: " + decoded.error().text, ErrorKind::Parse};
  return decoded;
}

}  // namespace dz::crowdsec
