// What the daemon tells the CrowdSec local API about an address it found bad: one alert
// per detection, named by the scenario of the part that found it, with the address as its
// source and what matched as key/value meta, and the JSON array POST /v1/alerts takes.
// The alert carries no decision: the local API's profiles make one from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/record.h"

namespace dz::crowdsec {

enum class Finder { SourceList, Dnsbl, GeoIp, Feed, FortiGate, Kata };

// "dizidodurozava/source-list", "dizidodurozava/dnsbl", ...: the scenario names the
// watcher logs in with.
std::string_view ScenarioOf(Finder finder);
inline constexpr Finder kFinders[] = {Finder::SourceList, Finder::Dnsbl,     Finder::GeoIp,
                                      Finder::Feed,       Finder::FortiGate, Finder::Kata};

// What the decided record's hit says found it (never FortiGate or Kata: those say how
// the address came, which the record does not know).
Finder FinderOf(const engine::AddressRecord& decided);

struct Alert {
  Finder finder = Finder::SourceList;
  std::string address;
  std::string country;  // ISO code, "" when unknown
  std::string message;  // one line
  std::vector<std::pair<std::string, std::string>> meta;
  int64_t at = 0;  // Unix seconds
};

// The alert for a decided record seen on port toward destination at now. Every text that
// came from outside (destination, list category, zone, rule) is on one line and at most
// 200 bytes, cut on a character boundary.
Alert AlertFor(const engine::AddressRecord& decided, Finder finder, int64_t port,
               std::string_view destination, int64_t now);

// The POST /v1/alerts body: a JSON array of the alerts, bytes that are not UTF-8 replaced.
std::string EncodeAlerts(std::span<const Alert> alerts);

}  // namespace dz::crowdsec
