// The firewall-API exchange against a real TLS server on loopback: methods, bodies and
// headers as sent, statuses as values, refused certificates, hung servers, huge answers.
#include "remediation/api_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "fakes/https_fake.h"
#include "fakes/test_ca.h"

namespace dz::remediation {
namespace {

using namespace std::chrono_literals;

class ApiHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.error().empty()) << ca_.error();
    auto& s = fake_.server();
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) { Note(req, res); });
    s.Put("/echo", [this](const httplib::Request& req, httplib::Response& res) { Note(req, res); });
    s.Delete("/echo", [this](const httplib::Request& req, httplib::Response& res) { Note(req, res); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html>not here</html>", "text/html");
    });
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      while (!stop_) std::this_thread::sleep_for(10ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(64 * 1024, 'x'), "text/plain");
    });
    ASSERT_TRUE(fake_.Start());
  }
  void TearDown() override { stop_ = true; }

  ApiRequest Get(const std::string& path, std::chrono::milliseconds limit = 10s) {
    ApiRequest request;
    request.url = fake_.BaseUrl() + path;
    request.limit = limit;
    return request;
  }

  // Runs on a server thread while the test reads the same fields on its own, hence the lock on
  // both sides.
  void Note(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    method_ = req.method;
    body_ = req.body;
    contentType_ = req.get_header_value("Content-Type");
    custom_ = req.get_header_value("X-Custom");
    res.set_content("{\"ok\":true}", "application/json");
  }

  testing::TestCa ca_;
  testing::ScopedCaFile trust_{ca_.ca()};
  testing::HttpsFake fake_{&ca_};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string method_, body_, contentType_, custom_;
};

TEST_F(ApiHttpTest, SendsEachMethodWithItsBodyAndHeaders) {
  struct Case {
    std::string method;
    bool hasBody;
    std::string body;
  };
  for (const Case& c : {Case{"POST", true, "{\"a\":1}"}, Case{"PUT", true, "x=1&y=2"},
                        Case{"DELETE", false, ""}, Case{"POST", false, ""}}) {
    ApiRequest request;
    request.method = c.method;
    request.url = fake_.BaseUrl() + "/echo";
    request.headers = {"Content-Type: application/json", "X-Custom: yes"};
    request.body = c.body;
    request.hasBody = c.hasBody;
    Result<ApiResponse> answer = SendApiRequest(request, {});
    ASSERT_TRUE(answer) << c.method << ": " << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{\"ok\":true}");
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(method_, c.method);
    EXPECT_EQ(body_, c.body);
    EXPECT_EQ(custom_, "yes");
  }
}

TEST_F(ApiHttpTest, OtherStatusesAreValuesWithTheirBody) {
  Result<ApiResponse> answer = SendApiRequest(Get("/missing"), {});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answer->body, "<html>not here</html>");
}

TEST_F(ApiHttpTest, RefusesACertificateFromAnotherAuthority) {
  testing::TestCa other;
  testing::ScopedCaFile wrongTrust(other.ca());
  Result<ApiResponse> answer = SendApiRequest(Get("/missing"), {});
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().text.empty());
}

// The request's own limit, or the owner's limit in its place when one is set.
TEST_F(ApiHttpTest, HungServerEndsAtTheLimit) {
  struct Case {
    std::chrono::milliseconds own;
    ApiLimits limits;
  };
  for (const Case& c : {Case{300ms, {}}, Case{10s, ApiLimits{.limit = 300ms}}}) {
    const auto start = std::chrono::steady_clock::now();
    Result<ApiResponse> answer = SendApiRequest(Get("/hang", c.own), c.limits);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().text.find("timed out"), std::string::npos) << answer.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.own.count();
  }
}

TEST_F(ApiHttpTest, AnswerOverTheCapIsAnError) {
  Result<ApiResponse> answer = SendApiRequest(Get("/big"), ApiLimits{.maxBody = 1024});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "answer larger than 1024 bytes");

  // The built-in cap takes a firewall's usual answers whole.
  Result<ApiResponse> whole = SendApiRequest(Get("/big"), {});
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(whole->body.size(), 64u * 1024);
}

// The text is the status line without the protocol version and without a trailing space; an empty
// line falls back on the numeric status, so 502 still gives "502".
TEST(ApiHttpStatusText, CodeAndReasonWithoutTheProtocolVersion) {
  struct Case {
    long status;
    const char* line;
    const char* text;
  } cases[] = {
      {500, "HTTP/1.1 500 Internal Server Error", "500 Internal Server Error"},
      {401, "HTTP/1.0 401 Unauthorized", "401 Unauthorized"},
      {500, "HTTP/2 500", "500"},  // HTTP/2 carries no reason
      {404, "HTTP/2 404 ", "404"},
      {502, "", "502"},
  };
  for (const auto& c : cases) {
    ApiResponse response;
    response.status = c.status;
    response.statusLine = c.line;
    EXPECT_EQ(StatusText(response), c.text) << c.line;
  }
}

// A colon passes unchanged in a path segment but becomes %3A in a query or form. A slash is
// escaped in all three, and a space becomes %20, not a plus sign. FormEncode keeps the order of
// the pairs and leaves its own = and & bare.
TEST(ApiHttpEscape, PathSegmentQueryComponentAndForm) {
  EXPECT_EQ(EscapePathSegment("BrimtaPCAP:16909060"), "BrimtaPCAP:16909060");
  EXPECT_EQ(EscapePathSegment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  EXPECT_EQ(EscapeQueryComponent("10.0.0.0/24"), "10.0.0.0%2F24");
  EXPECT_EQ(EscapeQueryComponent("a:b&c=d"), "a%3Ab%26c%3Dd");
  EXPECT_EQ(FormEncode({{"cidr", "10.0.0.0/24"}, {"nomatch", "0"}, {"comment", "Added:x | TTL:1"}}),
            "cidr=10.0.0.0%2F24&nomatch=0&comment=Added%3Ax%20%7C%20TTL%3A1");
}

}  // namespace
}  // namespace dz::remediation
