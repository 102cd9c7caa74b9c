// The DNS client as the daemon uses it: questions on the loop, answers judged against the
// question (identifier, name, flags), and the names and addresses it asks.
#include "engine/dns.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "engine/dns_loop.h"
#include "engine/engine.h"
#include "fakes/dns_server.h"
#include "platform/settings.h"
#include "testutil.h"

namespace dz::engine::dns {
namespace {

using dz::testing::FakeDnsServer;
using Behaviour = FakeDnsServer::Behaviour;
using namespace std::chrono_literals;

class DnsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    loop_.emplace(*engine_);
  }

  // One question on the loop, waited for.
  Result<Answer> Ask(const std::string& name, uint16_t type = kA, std::chrono::milliseconds timeout = 2s,
                     std::string_view resolver = FakeDnsServer::kAddress) {
    std::optional<Result<Answer>> got;
    loop_->Ask(resolver, "", name, type, timeout, [&got](Result<Answer> answer) { got = std::move(answer); });
    const auto deadline = std::chrono::steady_clock::now() + timeout + 5s;
    while (!got && std::chrono::steady_clock::now() < deadline) loop_->Poll(50ms);
    if (!got) return Error{"the loop never ended the question"};
    return std::move(*got);
  }

  FakeDnsServer server;
  dz::testing::ScopedDnsPort port{server.port()};
  settings::Store store_{{}};
  std::unique_ptr<Engine> engine_ = dz::testing::MakeEngine(store_);
  std::optional<Loop> loop_;
};

TEST_F(DnsClientTest, AnswerRecordsAndResponseCodes) {
  server.Set("listed.test", {Behaviour::Answer, {"127.0.0.2", "127.0.0.3"}});
  server.Set("fail.test", {Behaviour::Answer, {}, 2});

  auto listed = Ask("listed.test");
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  EXPECT_EQ(listed->rcode, 0);
  EXPECT_EQ(listed->rcodeName, "NOERROR");
  ASSERT_EQ(listed->answers.size(), 2u);
  EXPECT_EQ(listed->answers[0].name, "listed.test.");
  EXPECT_EQ(listed->answers[0].type, kA);
  EXPECT_EQ(listed->answers[0].data, "127.0.0.2");
  EXPECT_EQ(listed->answers[1].data, "127.0.0.3");

  auto fail = Ask("fail.test");
  ASSERT_TRUE(fail.ok());
  EXPECT_EQ(fail->rcode, 2);
  EXPECT_EQ(fail->rcodeName, "SERVFAIL");

  auto missing = Ask("nothing.test.");  // a final dot is accepted as well
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->rcode, 3);
  EXPECT_EQ(missing->rcodeName, "NXDOMAIN");
  EXPECT_TRUE(missing->answers.empty());

  server.Set("refused.test", {Behaviour::Answer, {}, 5});
  auto refused = Ask("refused.test");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->rcodeName, "REFUSED");
}

TEST_F(DnsClientTest, RecordsKeepTheOrderOfTheAnswer) {
  for (const std::vector<std::string>& order : {std::vector<std::string>{"127.0.0.4", "127.0.0.2"},
                                                std::vector<std::string>{"127.0.0.2", "127.0.0.4"}}) {
    server.Set("two.test", {Behaviour::Answer, order});
    auto answer = Ask("two.test");
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    ASSERT_EQ(answer->answers.size(), 2u);
    EXPECT_EQ(answer->answers[0].data, order[0]);
    EXPECT_EQ(answer->answers[1].data, order[1]);
  }
}

TEST_F(DnsClientTest, PtrAnswer) {
  server.Set("4.3.2.1.in-addr.arpa", {Behaviour::Answer, {"host.example.", "alias.example."}});
  auto answer = Ask("4.3.2.1.in-addr.arpa.", kPTR);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  ASSERT_EQ(answer->answers.size(), 2u);
  EXPECT_EQ(answer->answers[0].type, kPTR);
  EXPECT_EQ(answer->answers[0].data, "host.example.");
  EXPECT_EQ(answer->answers[1].data, "alias.example.");
}

TEST_F(DnsClientTest, EachQuestionHasItsOwnRandomIdentifier) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Ask("nothing.test").ok());
  auto ids = server.ids();
  ASSERT_EQ(ids.size(), 8u);
  // Eight draws of 16 bits: a repeat or a constant identifier would mean no randomness.
  EXPECT_GT(std::set<uint16_t>(ids.begin(), ids.end()).size(), 6u);
}

TEST_F(DnsClientTest, AnswerWithAnotherIdentifierIsIgnored) {
  // The genuine reply carries code 3, so seeing that code below shows that the exchange went on
  // past the reply with the foreign identifier.
  server.Set("spoof.test", {Behaviour::WrongIdFirst, {}, 3});
  auto answer = Ask("spoof.test");
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->rcode, 3);
  EXPECT_TRUE(answer->answers.empty());
}

TEST_F(DnsClientTest, AnswerToAnotherQuestionIsIgnoredUntilTheTimeOut) {
  server.Set("moved.test", {Behaviour::WrongQuestion});
  // Has to run out in full, since the only reply is for another question; hence the short limit.
  auto answer = Ask("moved.test", kA, 300ms);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, "no answer before the time-out");
}

TEST_F(DnsClientTest, SilentServerEndsAtTheTimeOut) {
  server.Set("silent.test", {Behaviour::Silent});
  const auto started = std::chrono::steady_clock::now();
  auto answer = Ask("silent.test", kA, 200ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, "no answer before the time-out");
  EXPECT_EQ(answer.error().kind, ErrorKind::Timeout);
  EXPECT_GE(took, 200ms);
  EXPECT_EQ(server.queries("silent.test"), 1);  // nothing answered, so nothing looks lost
  EXPECT_EQ(engine_->metrics.dnsTimeouts.With(FakeDnsServer::kAddress).Value(), 1);
}

TEST_F(DnsClientTest, BrokenAnswersAreErrors) {
  struct Case {
    Behaviour behaviour;
    std::string error;
  };
  const Case cases[] = {
      {Behaviour::Garbage, "malformed answer"},
      {Behaviour::Truncated, "malformed answer"},
      {Behaviour::TruncatedFlag, "truncated answer"},
      {Behaviour::Oversized, "oversized answer"},
  };
  for (const Case& c : cases) {
    server.Set("broken.test", {c.behaviour, {"127.0.0.2"}});
    auto answer = Ask("broken.test");
    ASSERT_FALSE(answer.ok()) << static_cast<int>(c.behaviour);
    // Compared as a prefix, so the message may add details after the fixed part.
    EXPECT_EQ(answer.error().text.rfind(c.error, 0), 0u) << answer.error().text;
  }
}

TEST_F(DnsClientTest, EverySentQuestionCountsOnce) {
  server.Set("silent.test", {Behaviour::Silent});
  ASSERT_TRUE(Ask("nothing.test").ok());
  ASSERT_FALSE(Ask("silent.test", kA, 100ms).ok());
  EXPECT_EQ(engine_->counters.dnsRequests.load(), 2);
  EXPECT_EQ(engine_->metrics.dnsRequests.With(FakeDnsServer::kAddress).Value(), 2);
  // Nothing is sent for a server that is no address, nor for a name that is none.
  auto noServer = Ask("nothing.test", kA, 100ms, "not-an-address");
  ASSERT_FALSE(noServer.ok());
  EXPECT_NE(noServer.error().text.find("invalid server address"), std::string::npos) << noServer.error().text;
  auto noName = Ask(std::string(300, 'a') + ".test");
  ASSERT_FALSE(noName.ok());
  EXPECT_EQ(noName.error().kind, ErrorKind::Parse);
  EXPECT_EQ(engine_->counters.dnsRequests.load(), 2);
  EXPECT_EQ(server.queries(), 2);
}

TEST_F(DnsClientTest, NoListenerIsAnErrorAtOnce) {
  // Another loopback address of the same block, where nothing listens: the refusal comes
  // back long before the time-out.
  const auto started = std::chrono::steady_clock::now();
  auto answer = Ask("nothing.test", kA, 10s, "127.53.0.254");
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, ErrorKind::Io);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(DnsNames, ServerAddressAndPort) {
  {
    dz::testing::ScopedDnsPort port(5353);
    EXPECT_EQ(Port(), 5353);
    EXPECT_EQ(ServerAddress("192.0.2.1"), "192.0.2.1:5353");
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(ServerAddress("2001:db8::1"), "[2001:db8::1]:5353");
  }
  {
    dz::testing::ScopedDnsPort port(0);  // not a port: the standard one
    EXPECT_EQ(Port(), 53);
    EXPECT_EQ(ServerAddress("192.0.2.1"), "192.0.2.1:53");
  }
}

TEST(DnsNames, ReverseName) {
  EXPECT_EQ(ReverseName("203.0.113.7").value_or(""), "7.113.0.203.in-addr.arpa.");
  EXPECT_EQ(ReverseName("::ffff:203.0.113.7").value_or(""), "7.113.0.203.in-addr.arpa.");
  EXPECT_EQ(ReverseName("2001:db8::1").value_or(""),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
  auto bad = ReverseName("10.0.0.256");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "unrecognized address: 10.0.0.256");
}

}  // namespace
}  // namespace dz::engine::dns
