#include "engine/check.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/pipeline.h"
#include "engine/rbl.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace dz::engine {
namespace {

using ResolverPtr = std::shared_ptr<const ResolverList>;
// Blocklist questions are grouped by zone for the zones' health; reverse names are not.
constexpr std::string_view kReverseNames;

std::chrono::seconds BlocklistTimeout(const settings::Config& config) {
  constexpr int64_t kDefaultSeconds = 5;
  const int64_t seconds = config.DizidoDUrozavaDNSTimeOut;
  return std::chrono::seconds(seconds > 0 ? seconds : kDefaultSeconds);
}

std::string_view WithoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// The debug line on standard output before a blocklist question.
void AnnounceQuestion(std::string_view name, std::string_view resolver) {
  if (!log::DebugOn()) return;
  fmt::print("Performing DNS Query to Domain {} Against Server {} Type A", name,
             dns::ServerAddress(resolver));
  std::fflush(stdout);
}

// The addresses of the answer's A records whose owner name (without its final ".") is
// `name`, in answer order.
std::vector<std::string> ARecordsFor(const dns::Answer& answer, std::string_view name) {
  std::vector<std::string> addresses;
  for (const dns::Record& record : answer.answers) {
    if (record.type == dns::kA && WithoutFinalDot(record.name) == name) addresses.push_back(record.data);
  }
  return addresses;
}

// What one resolver's exchange says about a blocklist name: its A addresses (none for
// SERVFAIL and NXDOMAIN), or the error of a failed exchange or another response code.
Result<std::vector<std::string>> ReadAnswer(const settings::Config& config, std::string_view name,
                                            std::string_view resolver, const Result<dns::Answer>& answer) {
  const std::string server = dns::ServerAddress(resolver);
  if (!answer) {
    // A skipped resolver or zone was not asked: its going down was logged once.
    if (answer.error().kind != ErrorKind::Unavailable) {
      log::Warn().Msgf("DNS Response Error: Timeout:{}s from {} {} ({})", BlocklistTimeout(config).count(),
                       server, name, answer.error().text);
    }
    return answer.error();
  }
  const int rcode = answer->rcode;
  if (rcode == 0) return ARecordsFor(*answer, WithoutFinalDot(name));
  if (rcode == 2 || rcode == 3) {
    if (log::DebugOn()) {
      log::Warn().Msgf("DNS Response Error({}): from {} {} ({})", rcode, server, answer->rcodeName, rcode);
    }
    return std::vector<std::string>();
  }
  return Error{fmt::format("DNS Response Error: from {} {} ({})", server, answer->rcodeName, rcode)};
}

// Listed when any of the A records is the expected answer (a resolver may give several,
// in any order); with none, when the expected answer is empty.
bool Lists(std::string_view name, std::string_view resolver, std::string_view expected,
           const Result<std::vector<std::string>>& addresses) {
  if (!addresses) {
    log::Debug().Msgf("QueryRBL(): {} Type A {} - {}", name, resolver, addresses.error().text);
    return false;
  }
  bool listed = addresses->empty() && expected.empty();
  for (const std::string& address : *addresses) listed = listed || address == expected;
  const std::string_view shown =
      listed ? expected : (addresses->empty() ? std::string_view() : std::string_view(addresses->front()));
  log::Debug().Msgf("Query={}, response=[{}], expected=[{}]", name, shown, expected);
  return listed;
}

AddressRecord MarkListed(AddressRecord record, std::string_view zone) {
  record.RBLServer = std::string(zone);
  record.DNSResults = words::kBad;
  record.Hit.CacheType = words::kRBL;
  record.Hit.Category = std::string(zone);
  return record;
}

// Asks each resolver in turn for the PTR names of `name` until one gives some; the
// first name without its final ".", or "Unknown".
void AskHostname(dns::Loop& loop, std::chrono::milliseconds limit, ResolverPtr resolvers, size_t index,
                 std::string name, std::function<void(std::string)> done) {
  if (index >= resolvers->size()) {
    done(std::string(words::kUnknownHost));
    return;
  }
  const std::string& resolver = (*resolvers)[index];
  loop.Ask(
      resolver, kReverseNames, name, dns::kPTR, limit,
      [&loop, limit, resolvers, index, name, done = std::move(done)](Result<dns::Answer> answer) mutable {
        if (answer) {
          for (const dns::Record& record : answer->answers) {
            if (record.type != dns::kPTR) continue;
            done(std::string(WithoutFinalDot(record.data)));
            return;
          }
        }
        AskHostname(loop, limit, std::move(resolvers), index + 1, std::move(name), std::move(done));
      });
}

void LookUpHostname(Engine& engine, dns::Loop& loop, std::string_view address,
                    std::function<void(std::string)> done) {
  if (engine.resolvers.empty()) {
    done(std::string(words::kUnknownHost));
    return;
  }
  ResolverPtr resolvers = engine.resolvers.load();
  auto name = dns::ReverseName(address);
  if (resolvers->empty() || !name) {
    done(std::string(words::kUnknownHost));
    return;
  }
  AskHostname(loop, engine.dns.reverse, std::move(resolvers), 0, std::move(*name), std::move(done));
}

// One address's check under way: each step starts the next when its answer is in.
class Check : public std::enable_shared_from_this<Check> {
 public:
  Check(Engine& engine, dns::Loop& loop, int64_t port, AddressRecord record, CheckDone done)
      : engine_(engine), loop_(loop), port_(port), record_(std::move(record)), done_(std::move(done)) {}

  // Once the steps without questions have not decided.
  void Start() {
    // Without resolvers every name is unknown: nothing to wait for.
    if (record_.Hostname.empty() && engine_.resolvers.empty()) record_.Hostname = words::kUnknownHost;
    if (!record_.Hostname.empty()) {
      Named();
      return;
    }
    LookUpHostname(engine_, loop_, record_.IPStr, [self = shared_from_this()](std::string hostname) {
      self->record_.Hostname = std::move(hostname);
      self->Named();
    });
  }

 private:
  // The host name is known: domain whitelist, source cache, then the blocklists.
  void Named() {
    if (auto white = DecideByHostname(engine_, record_)) {
      done_(std::move(*white));
      return;
    }
    const CacheLookup listed = LookupSourceCache(engine_, record_);
    if (!listed.verdict.empty() || engine_.zones.empty()) {
      done_(DecideAfterLookups(engine_, port_, std::move(record_), listed, std::nullopt));
      return;
    }
    if (record_.DNSResults.size() > 1) {
      Decide(record_);
      return;
    }
    config_ = engine_.settings.Current();
    query_ = BlocklistQueryFor(record_.IPStr, config_->DizidoDUrozavaIPv6 == 1);
    if (query_.reversed.size() <= 3) {
      Decide(Error{fmt::format("RBL: CheckRBLs() Unable to get reverse IP for [{}]", record_.IPStr)});
      return;
    }
    log::Debug().Msgf("RBL: CheckRBLs() Checking: {} ({})", record_.IPStr, query_.reversed);
    asked_ = record_;
    asked_->RBLServer.clear();
    zones_ = engine_.zones.load();
    zone_ = zones_->begin();
    AskZone();
  }

  // The zone at zone_ (or the next that serves the address's family), or "GOOD" when
  // none is left.
  void AskZone() {
    while (zone_ != zones_->end() && !query_.Asks(zone_->second)) ++zone_;
    if (zone_ == zones_->end()) {
      asked_->DNSResults = words::kGood;
      Decide(std::move(*asked_));
      return;
    }
    log::Debug().Msgf("Checking: RBL Service {}, query:{} Expected {}", zone_->first, query_.reversed,
                      zone_->second.expected);
    resolvers_ = engine_.resolvers.load();
    log::Debug().Msgf("QueryRBL(): Number Of DNS servers:{}", resolvers_->size());
    AskResolver(0);
  }

  void AskResolver(size_t index) {
    if (index >= resolvers_->size()) {
      ++zone_;
      AskZone();
      return;
    }
    const std::string& resolver = (*resolvers_)[index];
    std::string name = fmt::format("{}.{}", query_.reversed, zone_->first);
    log::Debug().Msgf("QueryRBL(): Query={}, Server=[{}], expected=[{}]", name, resolver,
                      zone_->second.expected);
    AnnounceQuestion(name, resolver);
    loop_.Ask(resolver, zone_->first, name, dns::kA, BlocklistTimeout(*config_),
              [self = shared_from_this(), index, name](Result<dns::Answer> answer) {
                const std::string& resolver = (*self->resolvers_)[index];
                const auto addresses = ReadAnswer(*self->config_, name, resolver, answer);
                if (Lists(name, resolver, self->zone_->second.expected, addresses)) {
                  self->Decide(MarkListed(std::move(*self->asked_), self->zone_->first));
                  return;
                }
                self->AskResolver(index + 1);
              });
  }

  void Decide(Result<AddressRecord> blocklists) {
    done_(DecideAfterLookups(engine_, port_, std::move(record_), CacheLookup{}, std::move(blocklists)));
  }

  Engine& engine_;
  dns::Loop& loop_;
  const int64_t port_;
  AddressRecord record_;
  CheckDone done_;
  // The blocklist step: the record as the zones see it, and where the search is.
  std::shared_ptr<const settings::Config> config_;
  BlocklistQuery query_;
  std::optional<AddressRecord> asked_;
  std::shared_ptr<const RBLZoneTable> zones_;
  RBLZoneTable::const_iterator zone_;
  ResolverPtr resolvers_;
};

// Runs a check started on a loop of its own until it ends.
template <class Start>
AddressRecord RunToEnd(Engine& engine, Start start) {
  dns::Loop loop(engine);
  AddressRecord out;
  bool ended = false;
  start(loop, [&out, &ended](AddressRecord&& decided) {
    out = std::move(decided);
    ended = true;
  });
  while (!ended) loop.Poll(std::chrono::seconds(1));
  return out;
}

}  // namespace

void StartCheck(Engine& engine, dns::Loop& loop, int64_t port, AddressRecord record, CheckDone done) {
  if (auto decided = DecideWithoutLookups(engine, port, record)) {
    done(std::move(*decided));
    return;
  }
  std::make_shared<Check>(engine, loop, port, std::move(record), std::move(done))->Start();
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

AddressRecord CheckIPFromCaches(Engine& engine, int64_t port, AddressRecord record) {
  return RunToEnd(engine, [&](dns::Loop& loop, CheckDone done) {
    StartCheck(engine, loop, port, std::move(record), std::move(done));
  });
}

AddressRecord IpLookup(Engine& engine, AddressRecord record) {
  return RunToEnd(engine, [&](dns::Loop& loop, CheckDone done) {
    StartHostnameLookup(engine, loop, std::move(record), std::move(done));
  });
}

}  // namespace dz::engine
