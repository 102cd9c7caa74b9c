#include "engine/async_check.h"

#include "engine/engine.h"
#include "platform/settings.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/pipeline.h"
#include "engine/rbl.h"
#include "platform/log.h"

namespace dz::engine {
namespace {

using ResolverPtr = std::shared_ptr<const ResolverList>;

// Asks each resolver in turn for the PTR names of `name` until one gives some; the
// first name, or "Unknown".
void AskHostname(dns::Loop& loop, std::chrono::milliseconds limit, ResolverPtr resolvers, size_t index,
                 std::string name, std::function<void(std::string)> done) {
  if (index >= resolvers->size()) {
    done(std::string(words::kUnknownHost));
    return;
  }
  const std::string& resolver = (*resolvers)[index];
  loop.Ask(
      resolver, name, dns::kPTR, limit,
      [&loop, limit, resolvers, index, name, done = std::move(done)](Result<dns::Answer> answer) mutable {
        if (answer) {
          std::vector<std::string> names = PTRNames(*answer);
          if (!names.empty()) {
            done(HostnameFromPTR(names.front()));
            return;
          }
        }
        AskHostname(loop, limit, std::move(resolvers), index + 1, std::move(name), std::move(done));
      });
}

// The host name as IpLookup finds it.
void LookUpHostname(Engine& engine, dns::Loop& loop, std::string_view address,
                    std::function<void(std::string)> done) {
  ResolverPtr resolvers = engine.resolvers.load();
  auto name = ReverseLookupName(address);
  if (resolvers->empty() || !name) {
    done(std::string(words::kUnknownHost));
    return;
  }
  AskHostname(loop, engine.dns.reverse, std::move(resolvers), 0, std::move(*name), std::move(done));
}

// Asks each resolver in turn whether the zone lists the address, until one answers with
// the expected address.
void AskZone(std::shared_ptr<const settings::Config> config, dns::Loop& loop, ResolverPtr resolvers,
             size_t index, std::string name, std::string expected, std::function<void(bool)> done) {
  if (index >= resolvers->size()) {
    done(false);
    return;
  }
  const std::string resolver = (*resolvers)[index];
  log::Debug().Msgf("QueryRBL(): Query={}, Server=[{}], expected=[{}]", name, resolver, expected);
  AnnounceDNSQuery(name, "A", resolver);
  const std::chrono::seconds timeout = BlocklistTimeout(*config);
  loop.Ask(resolver, name, dns::kA, timeout,
           [config, &loop, resolvers, index, name, expected, resolver,
            done = std::move(done)](Result<dns::Answer> answer) mutable {
             if (RBLAnswerMatches(name, resolver, expected, ReadDNSAnswer(*config, name, resolver, answer))) {
               done(true);
               return;
             }
             AskZone(std::move(config), loop, std::move(resolvers), index + 1, std::move(name),
                     std::move(expected), std::move(done));
           });
}

// What the blocklists said, to be applied to the record once its host name is known.
struct BlocklistOutcome {
  std::optional<Error> error;       // the address cannot be asked about
  bool unchanged = false;           // decided before: the record's DNSResults stands
  std::optional<std::string> zone;  // the first listing zone, in table order
};

Result<AddressRecord> Apply(const BlocklistOutcome& outcome, AddressRecord record) {
  if (outcome.error) return *outcome.error;
  if (outcome.unchanged) return record;
  record.RBLServer.clear();
  if (outcome.zone) return MarkRBLListed(std::move(record), *outcome.zone);
  record.DNSResults = words::kGood;
  return record;
}

// One check in flight: the questions still out and what came back.
struct Check {
  explicit Check(Engine& e) : engine(e) {}

  Engine& engine;
  int64_t port = 0;
  AddressRecord record;
  CacheLookup listed;
  bool askHostname = false;
  std::string hostname;
  std::optional<BlocklistOutcome> blocklists;
  std::vector<char> zoneListed;  // per zone, in table order
  std::vector<std::string> zoneNames;
  int waiting = 0;
  CheckDone done;

  void OneAnswered() {
    if (--waiting > 0) return;
    if (askHostname) record.Hostname = hostname;
    if (auto white = DecideByHostname(engine, record)) {
      done(std::move(*white));
      return;
    }
    std::optional<Result<AddressRecord>> rbl;
    if (blocklists) {
      for (size_t i = 0; i < zoneListed.size() && !blocklists->zone; ++i) {
        if (zoneListed[i]) blocklists->zone = zoneNames[i];
      }
      rbl = Apply(*blocklists, record);
    }
    done(DecideAfterLookups(engine, port, std::move(record), listed, rbl));
  }
};

// Starts CheckRBLs's questions, one chain per zone; false when none is needed.
bool StartBlocklists(dns::Loop& loop, const std::shared_ptr<Check>& check) {
  AddressRecord& record = check->record;
  BlocklistOutcome& outcome = check->blocklists.emplace();
  if (record.DNSResults.size() > 1) {
    outcome.unchanged = true;
    return false;
  }
  const auto config = check->engine.settings.Current();
  const BlocklistQuery query = BlocklistQueryFor(record.IPStr, config->DizidoDUrozavaIPv6 == 1);
  const std::string& reversed = query.reversed;
  if (reversed.size() <= 3) {
    outcome.error = Error{fmt::format("RBL: CheckRBLs() Unable to get reverse IP for [{}]", record.IPStr)};
    return false;
  }
  log::Debug().Msgf("RBL: CheckRBLs() Checking: {} ({})", record.IPStr, reversed);
  auto zones = check->engine.zones.load();
  ResolverPtr resolvers = check->engine.resolvers.load();
  for (const auto& [zone, answers] : *zones) {
    if (query.Asks(answers)) check->zoneNames.push_back(zone);
  }
  const size_t asked = check->zoneNames.size();
  check->zoneListed.assign(asked, 0);
  check->waiting += static_cast<int>(asked);
  size_t i = 0;
  for (const auto& [zone, answers] : *zones) {
    if (!query.Asks(answers)) continue;
    log::Debug().Msgf("Checking: RBL Service {}, query:{} Expected {}", zone, reversed, answers.expected);
    log::Debug().Msgf("QueryRBL(): Number Of DNS servers:{}", resolvers->size());
    AskZone(config, loop, resolvers, 0, fmt::format("{}.{}", reversed, zone), answers.expected,
            [check, i](bool listed) {
              check->zoneListed[i] = listed ? 1 : 0;
              check->OneAnswered();
            });
    ++i;
  }
  return asked > 0;
}

}  // namespace

void StartCheck(Engine& engine, dns::Loop& loop, int64_t port, AddressRecord record, CheckDone done) {
  if (auto decided = DecideWithoutLookups(engine, port, record)) {
    done(std::move(*decided));
    return;
  }
  auto check = std::make_shared<Check>(engine);
  check->port = port;
  check->listed = LookupSourceCache(engine, record);
  check->record = std::move(record);
  check->done = std::move(done);
  // Held while the questions are sent, so an answer given at once cannot end the check
  // before every question is out.
  check->waiting = 1;
  if (check->record.Hostname.empty()) {
    check->askHostname = true;
    ++check->waiting;
    LookUpHostname(engine, loop, check->record.IPStr, [check](std::string hostname) {
      check->hostname = std::move(hostname);
      check->OneAnswered();
    });
  }
  if (check->listed.verdict.empty() && !engine.zones.empty()) StartBlocklists(loop, check);
  check->OneAnswered();
}

void StartHostnameLookup(Engine& engine, dns::Loop& loop, AddressRecord record, CheckDone done) {
  if (record.Hostname.size() > 2) {
    done(std::move(record));
    return;
  }
  std::string address = record.IPStr;
  auto shared = std::make_shared<AddressRecord>(std::move(record));
  LookUpHostname(engine, loop, address, [shared, done = std::move(done)](std::string hostname) {
    shared->Hostname = std::move(hostname);
    done(std::move(*shared));
  });
}

}  // namespace dz::engine
