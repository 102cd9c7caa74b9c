#include "cli/engine_commands.h"

#include "app/runtime.h"

#include "engine/engine.h"
#include "engine/check.h"
#include "platform/log.h"
#include "platform/postgresql.h"
#include "sources/cybercrime_memory.h"
#include "sources/loader.h"

namespace dz::cli {
std::optional<int> PostgresStatusCheck(app::Runtime& rt, const Options& o, std::ostream&, std::ostream& err) {
  engine::Engine& engine = rt.engine();
  if (!o.postgresStatus) return std::nullopt;
  auto conn = pg::PostGreSQLConnect();
  if (!conn) {
    err << "Connection error " << conn.error().text << "\n";
    return 1;
  }
  err << "Connection OK\n";
  err << "Dumping Whitelists....\n";
  if (Status s = sources::DumpBrimtaWhitelistsPostgreSQL(engine, true, err); !s)
    err << s.error().text << "\n";
  pg::PostGreSQLClose(*conn);
  err << "Loading CyberCrime IP Feeds sources\n";
  sources::CyberCrimeIPSetCategoriesInMemory(engine, rt.downloads(), rt.ipset());
  err << engine.counters.feedRecords.load() << " CyberCrime IP feeds records\n";
  return 0;
}

std::optional<int> TestIpCheck(app::Runtime& rt, const Options& o, std::ostream&, std::ostream& err) {
  engine::Engine& engine = rt.engine();
  if (o.testIp.empty()) return std::nullopt;
  if (Status s = sources::LoadDataInCache(engine, rt.downloads(), rt.ipset()); !s) {
    err << "Error Loading data in cache:  " << s.error().text << "\n";
    return 1;
  }
  log::SetDebug(true);
  engine::AddressRecord record = engine::CheckIPFromCaches(engine, 0, engine.hot.Get(o.testIp));
  err << o.testIp << " " << record.Hostname << " is " << record.CachesResult << "\n";
  return 0;
}

std::optional<int> LoadDataCheck(app::Runtime& rt, const Options& o, std::ostream&, std::ostream& err) {
  engine::Engine& engine = rt.engine();
  if (!o.loadData) return std::nullopt;
  if (Status s = sources::LoadDataInCache(engine, rt.downloads(), rt.ipset()); !s) {
    err << "Error:  " << s.error().text << "\n";
    return 1;
  }
  err << "Success Loaded \" " << engine.counters.loadedRecords.load() << " \" record(s) SKIPED:\" "
      << engine.counters.skippedLines.load() << " \"\n";
  return 0;
}

}  // namespace dz::cli
