// The CyberCrime feed from the host PostgreSQL into the source cache.
#include "sources/cybercrime_memory.h"

#include <fmt/format.h>

#include "base/ipaddr.h"
#include "engine/engine.h"
#include "engine/record.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sources/cybercrime_feed.h"

namespace dz::sources {

using engine::CacheRecordsPack;
using engine::SourceCache;
namespace words = engine::words;
namespace {

// The in-memory settings the feed load works with, after refreshing IPFeedsUseIPset from
// the store and applying the CrowdSec set name.
std::shared_ptr<const settings::Config> RefreshFeedSettings(engine::Engine& engine) {
  const int64_t useIpset = engine.settings.GET_INFO_INT("IPFeedsUseIPset");
  engine.settings.Update([useIpset](settings::Config& c) {
    c.IPFeedsUseIPset = useIpset;
    if (c.CrowdSecCyberCrimeIPfeed == 1) c.DizidoDUrozavaIpSetObject = "crowdsec-blacklists";
  });
  return engine.settings.Current();
}

}  // namespace

void CyberCrimeIPSetCategoriesInMemory(engine::Engine& engine, const Downloader& downloads,
                                       ipset::IpsetClient& ipset) {
  auto cfg = RefreshFeedSettings(engine);
  log::Info().Msgf("CyberCrime IP Feed enabled={}, use an IPSet {} on disk={}", cfg->EnableFireholIPSets,
                   cfg->DizidoDUrozavaIpSetObject, cfg->IPFeedsUseIPset);
  if (cfg->EnableFireholIPSets == 0) {
    log::Info().Msg("Cybercrime IP Feeds is disabled, aborting loading data");
    return;
  }
  auto count = pg::PostGreSQLCountOfRows("ipset_categories");
  if (!count) {
    log::Info().Msgf("CyberCrimeIPSetCategoriesInMemory Error: {}", count.error().text);
    return;
  }
  if (*count == 0) {
    log::Warn().Msg("CyberCrime IP database is empty, launch update");
    sources::LaunchCyberCrimeIPFeedUpdate(engine.settings, downloads, engine.jobs);
  }
  // Enforced by the kernel set: nothing of the feed goes into the source cache.
  if (cfg->IPFeedsUseIPset == 1) {
    sources::CyberCrimeIPSetImport(engine, ipset);
    return;
  }

  auto conn = pg::PostGreSQLConnect();
  if (!conn) {
    log::Info().Msgf("CyberCrimeIPSetCategoriesInMemory Error: {}", conn.error().text);
    return;
  }
  engine.counters.feedRecords = 0;
  const bool loaded = ForEachEnabledCategory(*conn, "CyberCrimeIPSetCategoriesInMemory",
                                             [&](const std::string& category, const std::string& ztype) {
                                               return CyberCrimeInMemory(engine, *conn, category, ztype);
                                             });
  pg::PostGreSQLClose(*conn);
  if (!loaded) return;
  log::Info().Msgf("{} records loaded in memory with CyrberCrime IP feeds",
                   engine.counters.feedRecords.load());
}

Status CyberCrimeInMemory(engine::Engine& engine, const pg::PgConnection& conn, const std::string& category,
                          const std::string& ztype) {
  auto rows = conn.Query("SELECT ipaddr FROM ipset_auto WHERE category=$1 AND ztype=$2", {category, ztype});
  if (!rows) return Error{fmt::format("CyberCrimeInMemory: Query error: {}", rows.error().text)};
  SourceCache* cache = &engine.sources();
  const std::string value = CacheRecordsPack({0, std::string(words::kCyberCrimeFeed), category});
  // An address the cache refuses (too long for a key) costs that address only, as in a
  // source file; the refusals are reported once for the category.
  int64_t unstored = 0;
  Error firstRefusal;
  const bool ipv6 = engine.settings.Current()->DizidoDUrozavaIPv6 == 1;
  for (int row = 0; row < rows->rows(); ++row) {
    auto address = rows->RequiredText(row, 0, "ipaddr");
    if (!address)
      return Error{fmt::format("CyberCrimeInMemory: Error scanning row: {}", address.error().text)};
    if (Status s = cache->Append(ListEntryKey(*address, ipv6), value); !s) {
      if (unstored++ == 0) firstRefusal = s.error();
      continue;
    }
    ++engine.counters.feedRecords;
  }
  if (unstored > 0) {
    log::Error().Msgf("CyberCrimeInMemory: {} record(s) of category {} type:{} not stored: {}", unstored,
                      category, ztype, firstRefusal.text);
  }
  return {};
}

}  // namespace dz::sources
