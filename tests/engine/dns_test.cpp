#include "engine/dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "fakes/dns_server.h"

namespace dz::engine::dns {
namespace {

using dz::testing::FakeDnsServer;
using Behaviour = FakeDnsServer::Behaviour;
using namespace std::chrono_literals;

class DnsClientTest : public ::testing::Test {
 protected:
  FakeDnsServer server;
  dz::testing::ScopedDnsPort port{server.port()};

  Result<Answer> Ask(const std::string& name, uint16_t type = kA, std::chrono::milliseconds timeout = 2s) {
    return Exchange(FakeDnsServer::kAddress, name, type, timeout);
  }
};

TEST_F(DnsClientTest, AnswerRecordsAndResponseCodes) {
  server.Set("listed.test", {Behaviour::Answer, {"127.0.0.2", "127.0.0.3"}});
  server.Set("fail.test", {Behaviour::Answer, {}, 2});

  auto listed = Ask("listed.test");
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  EXPECT_EQ(listed->rcode, 0);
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
}

TEST_F(DnsClientTest, PtrAnswer) {
  server.Set("4.3.2.1.in-addr.arpa", {Behaviour::Answer, {"host.example.", "alias.example."}});
  auto answer = Ask("4.3.2.1.in-addr.arpa.", kPTR);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  ASSERT_EQ(answer->answers.size(), 2u);
  EXPECT_EQ(answer->answers[0].type, kPTR);
  EXPECT_EQ(answer->answers[0].data, "host.example.");
}

TEST_F(DnsClientTest, EachQueryHasItsOwnRandomIdentifier) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Ask("nothing.test").ok());
  auto ids = server.ids();
  ASSERT_EQ(ids.size(), 8u);
  // Eight draws of 16 bits: a repeat or a constant identifier would mean no randomness.
  EXPECT_GT(std::set<uint16_t>(ids.begin(), ids.end()).size(), 6u);
}

TEST_F(DnsClientTest, AnswerWithAnotherIdentifierIsIgnored) {
  server.Set("spoof.test", {Behaviour::WrongIdFirst, {}, 3});
  auto answer = Ask("spoof.test");
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->rcode, 3);
  EXPECT_TRUE(answer->answers.empty());
}

TEST_F(DnsClientTest, AnswerToAnotherQuestionIsIgnoredUntilTheTimeOut) {
  server.Set("moved.test", {Behaviour::WrongQuestion});
  auto answer = Ask("moved.test", kA, 300ms);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, "no answer before the time-out");
}

TEST_F(DnsClientTest, SilentServerEndsAtTheTimeOut) {
  server.Set("silent.test", {Behaviour::Silent});
  auto answer = Ask("silent.test", kA, 200ms);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, "no answer before the time-out");
  EXPECT_EQ(answer.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(server.queries("silent.test"), 1);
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
    EXPECT_EQ(answer.error().text.rfind(c.error, 0), 0u) << answer.error().text;
  }
}

TEST_F(DnsClientTest, EverySentQueryCountsOnce) {
  server.Set("silent.test", {Behaviour::Silent});
  std::atomic<int64_t> sent{0};
  ASSERT_TRUE(Exchange(FakeDnsServer::kAddress, "nothing.test", kA, 2s, &sent).ok());
  ASSERT_FALSE(Exchange(FakeDnsServer::kAddress, "silent.test", kA, 100ms, &sent).ok());
  EXPECT_EQ(sent.load(), 2);
  // Nothing is sent for a server that is no address.
  ASSERT_FALSE(Exchange("not-an-address", "nothing.test", kA, 100ms, &sent).ok());
  EXPECT_EQ(sent.load(), 2);
}

TEST_F(DnsClientTest, NoListenerIsAnError) {
  // Another loopback address of the same block, where nothing listens.
  auto answer = Exchange("127.53.0.254", "nothing.test", kA, 1s);
  EXPECT_FALSE(answer.ok());
}

TEST(DnsNames, ServerAddressAndPort) {
  {
    dz::testing::ScopedDnsPort port(5353);
    EXPECT_EQ(Port(), 5353);
    EXPECT_EQ(ServerAddress("192.0.2.1"), "192.0.2.1:5353");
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
  EXPECT_EQ(ReverseName("2001:db8::1").value_or(""),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.");
  auto bad = ReverseName("10.0.0.256");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "unrecognized address: 10.0.0.256");
}

}  // namespace
}  // namespace dz::engine::dns
