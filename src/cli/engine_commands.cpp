#include "cli/engine_commands.h"

#include "base/runflags.h"
#include "engine/cache.h"
#include "engine/counters.h"
#include "engine/hotcache.h"
#include "engine/pipeline.h"
#include "platform/postgresql.h"
#include "sources/cybercrime_memory.h"
#include "sources/loader.h"

namespace dz::cli {
namespace {

bool InitCacheOrPanic(std::ostream& out) {
  if (engine::initCache()) return true;
  out << "Panic: Unable to Initialize cache\n";
  return false;
}

}  // namespace

std::optional<int> PostgresStatusCheck(const Options& o, std::ostream& out, std::ostream& err) {
  if (!o.postgresStatus) return std::nullopt;
  auto conn = pg::PostGreSQLConnect();
  if (!conn) {
    err << "Connection error " << conn.error().text << "\n";
    return 1;
  }
  err << "Connection OK\n";
  err << "Dumping Whitelists....\n";
  if (Status s = sources::DumpBrimtaWhitelistsPostgreSQL(true, err); !s) err << s.error().text << "\n";
  pg::PostGreSQLClose(*conn);
  // The feed goes into the source cache: without one its records could not be counted.
  if (!InitCacheOrPanic(out)) return 1;
  err << "Loading CyberCrime IP Feeds sources\n";
  sources::CyberCrimeIPSetCategoriesInMemory();
  err << counters::feedRecords.load() << " CyberCrime IP feeds records\n";
  return 0;
}

std::optional<int> TestIpCheck(const Options& o, std::ostream& out, std::ostream& err) {
  if (o.testIp.empty()) return std::nullopt;
  if (!InitCacheOrPanic(out)) return 1;
  if (Status s = sources::LoadDataInCache(); !s) {
    err << "Error Loading data in cache:  " << s.error().text << "\n";
    return 1;
  }
  run::debugMode = true;
  engine::MemoryStruct record = engine::CheckIPFromCaches(0, engine::GetInHotcache(o.testIp));
  err << o.testIp << " " << record.Hostname << " is " << record.CachesResult << "\n";
  return 0;
}

std::optional<int> LoadDataCheck(const Options& o, std::ostream& out, std::ostream& err) {
  if (!o.loadData) return std::nullopt;
  if (!InitCacheOrPanic(out)) return 1;
  if (Status s = sources::LoadDataInCache(); !s) {
    err << "Error:  " << s.error().text << "\n";
    return 1;
  }
  err << "Success Loaded \" " << counters::loadedRecords.load() << " \" record(s) SKIPED:\" "
      << counters::skippedLines.load() << " \"\n";
  return 0;
}

}  // namespace dz::cli
