// The request and the answer of one REST exchange as plain values, so the router, the
// key check and the handlers never see the HTTP library. A header value keeps its full
// length (a NUL byte inside it stays part of it); names are matched in any letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz::restapi {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name, any letter case; nothing when absent.
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method;
  std::string path;    // percent-decoded, without the query
  std::string target;  // as received: path and query, not decoded
  HeaderList headers;
  std::string peer;  // the connection's peer address, without its port

  bool hasHeader(std::string_view name) const { return FindHeader(headers, name).has_value(); }
  // The first value of that header, "" when absent.
  std::string header(std::string_view name) const {
    return std::string(FindHeader(headers, name).value_or(""));
  }
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string contentType;  // empty: text/plain when there is a body
  std::string body;

  void setHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void setContent(std::string text, std::string type) {
    body = std::move(text);
    contentType = std::move(type);
  }
};

// The path part of a request target ("/a%20b?x" -> "/a b"); "%" not followed by two hex
// digits stays as it is.
std::string DecodeTargetPath(std::string_view target);

}  // namespace dz::restapi
