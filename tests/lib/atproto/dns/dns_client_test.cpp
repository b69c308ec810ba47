// TXT lookups against the fake DNS server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atproto/dns.hpp"
#include "dns_server.hpp"
#include "run_task.hpp"

namespace {

using atproto::DnsClient;
using atproto::DnsOptions;
using pellarin::fakes::FakeDnsServer;
using pellarin::fakes::run_task;

class DnsClientTest : public testing::Test {
 protected:
  // Each lookup builds a new client whose only server is the fake, and runs the coroutine to
  // completion.
  atproto::TxtResult lookup(std::string name) {
    DnsClient client(DnsOptions{{server_.address()}});
    return run_task(client.lookup_txt(std::move(name)));
  }
  FakeDnsServer server_;
};

TEST_F(DnsClientTest, GivesEveryRecordInOrderWithItsStringsJoined) {
  server_.add_txt("_atproto.alice.pellarin.test", "v=other");
  // This is one record made of two strings; it comes back as one string, joined with nothing in
  // between.
  server_.add_txt_strings("_atproto.alice.pellarin.test", {"did=did:plc:", "abc123"});
  server_.add_txt("_atproto.alice.pellarin.test", "did=did:plc:second");
  auto records = lookup("_atproto.alice.pellarin.test");
  ASSERT_TRUE(records.has_value()) << records.error().message;
  EXPECT_EQ(*records, (std::vector<std::string>{"v=other", "did=did:plc:abc123", "did=did:plc:second"}));
  auto asked = server_.queries();
  // All three records came from a single UDP TXT query.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].type, FakeDnsServer::txt_type);
  EXPECT_FALSE(asked[0].over_tcp);
}

TEST_F(DnsClientTest, MissingNamesAndServerFailuresAreErrors) {
  // rcode 2 is the DNS server-failure code; the other name has no records at all.
  server_.set_rcode("_atproto.broken.pellarin.test", 2);
  auto missing = lookup("_atproto.nobody.pellarin.test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().message.empty());
  auto broken = lookup("_atproto.broken.pellarin.test");
  ASSERT_FALSE(broken.has_value());
  // The two failures must be told apart by their texts.
  EXPECT_NE(broken.error().message, missing.error().message);
}

TEST_F(DnsClientTest, ALongAnswerComesOverTcp) {
  // Eight records of 200 letters each, a to h, make about 1600 bytes of text. The test expects
  // only the TCP retry to carry that, so the last query asked is over TCP.
  for (int i = 0; i < 8; ++i) server_.add_txt("_atproto.long.pellarin.test", std::string(200, 'a' + i));
  auto records = lookup("_atproto.long.pellarin.test");
  ASSERT_TRUE(records.has_value()) << records.error().message;
  ASSERT_EQ(records->size(), 8u);
  EXPECT_EQ((*records)[7], std::string(200, 'h'));
  auto asked = server_.queries();
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.back().over_tcp);
}

TEST(DnsServerList, SplitsAtCommas) {
  using atproto::split_dns_server_list;
  // An empty list gives no servers, not one empty entry.
  EXPECT_EQ(split_dns_server_list(""), std::vector<std::string>{});
  EXPECT_EQ(split_dns_server_list("127.0.0.1:53"), std::vector<std::string>{"127.0.0.1:53"});
  EXPECT_EQ(split_dns_server_list("127.0.0.1:53,127.0.0.2:5353"),
            (std::vector<std::string>{"127.0.0.1:53", "127.0.0.2:5353"}));
}

TEST(DnsServerList, AnInvalidServerIsAnError) {
  DnsClient client(DnsOptions{{"not-an-address"}});
  // The bad entry is reported by the lookup itself, and the message quotes the list.
  auto result = client.lookup_txt_blocking("_atproto.alice.pellarin.test");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "invalid DNS server list: not-an-address");
}

}  // namespace
