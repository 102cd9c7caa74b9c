#include "engine/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dz::engine {
namespace {

TEST(RecordTest, PackJoinsCategoryFileIdType) {
  EXPECT_EQ(CacheRecordsPack({12, "Source", ""}), "|12|Source");
  EXPECT_EQ(CacheRecordsPack({0, "CyberCrimeIPFeed", "botnet"}), "botnet|0|CyberCrimeIPFeed");
}

TEST(RecordTest, UnPackTable) {
  struct Case {
    std::string value;
    CacheRecords want;
  };
  const Case cases[] = {
      {"|12|Source", {12, "Source", ""}},
      {"|12|Source|7|Source", {12, "Source", ""}},  // two source hits run together
      {"botnet|0|CyberCrimeIPFeed", {0, "CyberCrimeIPFeed", "botnet"}},
      // A second value with a category runs into the first value's type.
      {"|0|CyberCrimeIPFeedscanner|0|CyberCrimeIPFeed", {0, "CyberCrimeIPFeedscanner", ""}},
      {"| 42 |Source", {42, "Source", ""}},
      {"|abc|Source", {0, "Source", ""}},
      {"||", {0, "", ""}},
  };
  for (const Case& c : cases) {
    Result<CacheRecords> got = CacheRecordsUnPack(c.value);
    ASSERT_TRUE(got.ok()) << c.value;
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

TEST(RecordTest, UnPackWithFewerThanThreePartsIsAnError) {
  for (std::string value : {"|12", "", "Source"}) {
    Result<CacheRecords> got = CacheRecordsUnPack(value);
    ASSERT_FALSE(got.ok()) << value;
    EXPECT_EQ(got.error().text, "CacheRecordsPack UnPack error: " + value + " not correct len");
  }
}

TEST(RecordTest, JsonHasMembersInFieldOrder) {
  AddressRecord r;
  r.IPStr = "203.0.113.9";
  r.CachesResult = "BAD";
  r.GeoIPCode = "fr";
  r.Hostname = "host.example";
  r.Hit = {12, "Source", ""};
  r.DstPort = 22;
  r.SavedTime = 1700000000;
  r.RemediatedInWindow = true;
  EXPECT_EQ(AddressRecordJson(r), R"({
  "ipStr": "203.0.113.9",
  "dnsResults": "",
  "rblServer": "",
  "rblResults": "",
  "cachesResult": "BAD",
  "geoIPCode": "fr",
  "geoIPRule": "",
  "geoIPLog": "",
  "geoIPCountry": "",
  "hostname": "host.example",
  "memoryCache": {
    "fileid": 12,
    "cacheType": "Source",
    "category": ""
  },
  "dstPort": 22,
  "savedTime": 1700000000,
  "tempTime": 0,
  "remediationTime": 0,
  "remediationTimeout": true
})");
}

TEST(RecordTest, JsonSurvivesBytesThatAreNotUtf8) {
  AddressRecord r;
  r.Hostname = "bad\xff\xfename";
  const std::string text = AddressRecordJson(r);
  EXPECT_NE(text.find("bad\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(AddressRecordToJson(r)["hostname"], "bad\xff\xfename");
}

}  // namespace
}  // namespace dz::engine
