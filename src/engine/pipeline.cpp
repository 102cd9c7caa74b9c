#include "engine/pipeline.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/html.h"
#include "base/ipaddr.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/geoip.h"
#include "engine/rbl.h"
#include "engine/whitelist_table.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace dz::engine {
namespace {

AddressRecord Decide(AddressRecord record, std::string_view verdict, std::string_view type,
                     std::string_view category) {
  record.CachesResult = verdict;
  record.Hit.CacheType = type;
  record.Hit.Category = category;
  return record;
}

AddressRecord Listed(AddressRecord record, const CacheLookup& found) {
  record.CachesResult = found.verdict;
  record.Hit = found.hit;
  return record;
}

void TraceLookup(Engine& engine, std::string_view address, std::string_view prefix, const CacheLookup& r) {
  TraceLine(engine.trace, address, "cachemgr/CheckIPFromCaches: {}{} cachetype:{} fileid:{} category:{}",
            prefix, r.verdict, r.hit.CacheType, r.hit.FileID, r.hit.Category);
}

bool IPv6On(const Engine& engine) { return engine.settings.Current()->DizidoDUrozavaIPv6 == 1; }

// The address followed by its network keys (IPv4 broadest first, IPv6 narrowest first),
// copied out of the generator's buffer so they can be asked for together. With IPv6 on,
// an IPv6 address is looked up in the canonical form the loader stores.
class LookupKeys {
 public:
  LookupKeys(std::string_view address, bool withIPv6) {
    keys_[0] = address;
    auto keep = [&](int length, std::string_view key) {
      std::copy(key.begin(), key.end(), storage_[n_].begin());
      lengths_[n_] = length;
      keys_[n_ + 1] = std::string_view(storage_[n_].data(), key.size());
      return ++n_ == storage_.size();
    };
    ForEachNetworkKey(address, keep);
    if (n_ > 0 || address.find(':') == std::string_view::npos || !withIPv6) return;
    const auto bytes = ParseIPv6(address);
    if (!bytes) return;
    ForEachIPv6NetworkKey(*bytes, keep);
    keys_[0] = std::string_view(exact_.data(), FormatIPv6(*bytes, exact_.data()));
  }
  std::span<const std::string_view> All() const { return std::span(keys_.data(), n_ + 1); }
  std::span<const std::string_view> Networks() const { return All().subspan(1); }
  int Length(size_t network) const { return lengths_[network]; }

 private:
  std::array<std::array<char, 64>, 11> storage_;
  std::array<std::string_view, 12> keys_;
  std::array<int, 11> lengths_{};
  size_t n_ = 0;
  std::array<char, 56> exact_;
};

// Bit i set when key i may be in the source cache. Every bit is set while tracing, so
// each lookup still writes its trace line.
uint64_t MaybeStored(const Engine& engine, const LookupKeys& keys, bool tracing) {
  if (tracing) return ~uint64_t{0};
  return engine.sources().MayContain(keys.All());
}

}  // namespace

CacheLookup CheckInCache(Engine& engine, std::string_view key) {
  auto bytes = engine.sources().Get(key);
  if (!bytes) {
    TraceLine(engine.trace, key, "<b>cachemgr/CheckInCache: {} is not in the memory cache</b>", key);
    return {};
  }
  auto hit = CacheRecordsUnPack(*bytes);
  if (!hit) {
    TraceLine(engine.trace, key,
              "<span style=\"color:red\">cachemgr/CheckInCache: {} cannot be converted: {}</span>", key,
              hit.error().text);
    log::Error().Err(hit.error().text).Msg("Convert binary to CacheRecords");
    return {};
  }
  TraceLine(engine.trace, key,
            "<span style=\"color:green\">cachemgr/CheckInCache: {} found cachetype:{} category:{} "
            "fileid:{} value:{}</span>",
            key, hit->CacheType, hit->Category, hit->FileID, *bytes);
  return {std::string(words::kBad), *hit};
}

bool isWhitelisted(Engine& engine, std::string_view address) {
  auto& table = engine.whitelist;
  if (table.Get(address).size() > 2) return true;
  if (!table.HoldsNetworks()) return false;
  // One lock covers all eleven questions.
  const LookupKeys keys(address, IPv6On(engine));
  if (keys.Networks().empty() || !table.ContainsAny(keys.Networks())) return false;
  table.Set(address, words::kGood);
  return true;
}

bool isWhitelistedDOM(const Engine& engine, std::string_view hostname) {
  if (engine.whiteDomains.empty() && !log::DebugOn()) return false;
  std::string host = ToLower(hostname);
  for (const auto& [id, domain] : *engine.whiteDomains.load()) {
    std::string suffix(TrimSpace(ToLower(domain)));
    if (suffix.empty() || suffix.front() != '.') suffix = std::string(1, '.').append(suffix);
    if (host.size() >= suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  if (log::DebugOn()) std::cerr << "isWhitelistedDOM " << host << " no matches\n";
  return false;
}

std::optional<AddressRecord> DecideWithoutLookups(Engine& engine, int64_t port, AddressRecord& record) {
  if (record.IPStr.empty()) {
    log::Error().Msg("CheckIPFromCaches() mem.IPStr cannot be a null value!");
    return record;
  }
  const std::string& address = record.IPStr;
  record.DstPort = port;
  TraceLine(engine.trace, address, "cachemgr/CheckIPFromCaches: mem.CachesResult={}", record.CachesResult);
  if (record.CachesResult.size() > 2) return record;

  if (isIPisLocal(address) ||
      (address.find(':') != std::string::npos && isIPv6Local(address) && IPv6On(engine))) {
    log::Debug().Msgf("{} is a part of local network", address);
    TraceLine(engine.trace, address,
              "cachemgr/CheckIPFromCaches: is a part of local network mem.CachesResult={}",
              record.CachesResult);
    return Decide(std::move(record), words::kWhite, words::kLocalNet, "Local");
  }
  if (isWhitelisted(engine, address)) {
    log::Debug().Msgf("{} is whitelisted", address);
    TraceLine(engine.trace, address, "cachemgr/CheckIPFromCaches: is Whitelisted mem.CachesResult={}",
              record.CachesResult);
    return Decide(std::move(record), words::kWhite, words::kWhitelistIp, "whitelist");
  }
  return std::nullopt;
}

std::optional<AddressRecord> DecideByHostname(Engine& engine, AddressRecord& record) {
  TraceLine(engine.trace, record.IPStr, "cachemgr/CheckIPFromCaches: IpLookup == {}={}", record.IPStr,
            record.Hostname);
  if (!isWhitelistedDOM(engine, record.Hostname)) return std::nullopt;
  log::Debug().Msgf("{} is whitelisted", record.IPStr);
  return Decide(std::move(record), words::kWhite, words::kWhitelistDomain, "whitelist");
}

CacheLookup LookupSourceCache(Engine& engine, const AddressRecord& record) {
  const std::string& address = record.IPStr;
  const bool tracing = log::TraceOn() || engine.trace.On();
  const LookupKeys keys(address, IPv6On(engine));
  const uint64_t maybe = MaybeStored(engine, keys, tracing);
  TraceLine(engine.trace, address, "cachemgr/CheckInCache({})[{}]", address, record.Hostname);
  CacheLookup exact = (maybe & 1) != 0 ? CheckInCache(engine, keys.All()[0]) : CacheLookup{};
  TraceLookup(engine, address, "CheckInCache == ", exact);
  if (!exact.verdict.empty()) {
    log::Debug().Msgf("Checking from Cache: {} RESULT: {}", address, words::kBad);
    return exact;
  }
  const auto networks = keys.Networks();
  for (size_t i = 0; i < networks.size(); ++i) {
    if (tracing) log::Trace().Msgf("Checking: {} with mask ({}/{})", address, keys.Length(i), networks[i]);
    if ((maybe >> (i + 1) & 1) == 0) continue;
    CacheLookup byNetwork = CheckInCache(engine, networks[i]);
    if (tracing) TraceLookup(engine, address, fmt::format("CheckInCache({}) == ", networks[i]), byNetwork);
    if (byNetwork.verdict.empty()) continue;
    log::Trace().Msgf("Checking: {} ({}) Result={}", address, networks[i], words::kBad);
    return byNetwork;
  }
  return {};
}

AddressRecord DecideAfterLookups(Engine& engine, int64_t port, AddressRecord record,
                                 const CacheLookup& listed,
                                 const std::optional<Result<AddressRecord>>& blocklists) {
  const std::string address = record.IPStr;
  if (!listed.verdict.empty()) return Listed(std::move(record), listed);
  if (blocklists) {
    if (!*blocklists) {
      log::Error().Err(blocklists->error().text).Msg("CheckIPFromCaches: RBL error !");
    } else if ((*blocklists)->DNSResults == words::kBad) {
      AddressRecord out = **blocklists;
      out.CachesResult = words::kBad;
      out.Hit = CacheRecords{0, std::string(words::kRBL), ""};
      return out;
    }
  }
  if (const auto config = engine.settings.Current(); config->DizidoDUrozavaGeoIPEnable == 1) {
    AddressRecord country = CheckIP(*config, port, record);
    if (country.GeoIPRule == words::kFound) {
      country.CachesResult = words::kBad;
      country.Hit.CacheType = words::kGeoIP;
      return country;
    }
  }

  TraceLine(engine.trace, address, "cachemgr/CheckIPFromCaches: Not Found  {} Cleaning record", address);
  record.CachesResult = words::kUnknown;
  record.Hit.FileID = 0;
  record.Hit.CacheType.clear();
  return record;
}

}  // namespace dz::engine
