// DNS blocklists (RBL zones) and reverse DNS for the engine. The resolver list and the
// zone table live in the engine: immutable snapshots replaced whole by the reload at each
// settings load, so a reader sees the old or the new table.
// Queries run on the calling thread and block it until an answer or the time-out.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/dns.h"
#include "engine/record.h"

namespace dz::settings {
struct Config;
}

namespace dz::engine {

struct Engine;

using ResolverList = std::vector<std::string>;
// One blocklist zone: the answer that means listed, and whether it is asked about IPv6
// addresses (most zones answer for IPv4 only, and a question they cannot answer costs a
// time-out).
struct RBLZone {
  std::string expected;
  bool ipv6 = false;
  RBLZone() = default;
  RBLZone(std::string answer, bool servesIPv6 = false) : expected(std::move(answer)), ipv6(servesIPv6) {}
  RBLZone(const char* answer) : expected(answer) {}
  bool operator==(const RBLZone&) const = default;
};
using RBLZoneTable = std::map<std::string, RBLZone>;  // zone -> how it answers

// The "nameserver" addresses of a resolver file, in order, without those starting with
// "127.0.0"; "1.1.1.1", "8.8.8.8" when the whole file named none. An unopenable file
// gives an empty list, a read error the servers read so far (each with a message on
// standard output).
ResolverList ResolversFromFile(const std::string& path);

// The zone table of the enabled "rbl://" sources, from source rows
// "ID||name||enabled||url||md5||records||updated[||ipv6]", in the order given (a later row replaces an
// earlier one for the same zone); an eighth field "1" marks a zone asked about IPv6.
RBLZoneTable RBLZonesFromRows(const std::vector<std::string>& rows);

// Asks every zone about the record's address unless DNSResults is already set. Listed:
// DNSResults "BAD", RBLServer and Category the zone, CacheType "RBL"; otherwise "GOOD".
// The error "RBL: CheckRBLs() Unable to get reverse IP for [<address>]" when the address
// cannot be asked (see BlocklistQueryFor).
Result<AddressRecord> CheckRBLs(Engine& engine, AddressRecord record);

// "a.b.c.d" (also written "::ffff:a.b.c.d") -> "d.c.b.a"; empty text (and a warning) with
// fewer than four parts.
std::string ReverseIP(std::string_view address);

// What the blocklists are asked for the address: the reversed IPv4 parts, or, with IPv6
// on, an IPv6 address's nibbles, asked only of the zones that serve IPv6. Empty `reversed`
// (after ReverseIP's warning) when the address cannot be asked.
struct BlocklistQuery {
  std::string reversed;
  bool ipv6 = false;
  bool Asks(const RBLZone& zone) const { return !ipv6 || zone.ipv6; }
};
BlocklistQuery BlocklistQueryFor(std::string_view address, bool withIPv6);

// True as soon as one resolver answers `<reversed>.<zone>` with exactly `expected`.
bool QueryRBL(Engine& engine, std::string_view reversed, std::string_view zone, std::string_view expected);

// One blocklist question ("A" or "TXT") to one resolver, limited by DizidoDUrozavaDNSTimeOut.
// The first matching A record as dotted text, or empty (no record, SERVFAIL, NXDOMAIN);
// an error on a failed exchange or any other response code.
Result<std::string> QueryDNS(Engine& engine, std::string_view name, std::string_view type,
                             std::string_view resolver);

// The pieces of the queries above, for a caller that sends the questions itself (the
// check stage): each logs exactly what the blocking query logs at that step.
std::chrono::seconds BlocklistTimeout(
    const settings::Config& config);  // DizidoDUrozavaDNSTimeOut, 5 when unset
// The debug line before a question.
void AnnounceDNSQuery(std::string_view name, std::string_view type, std::string_view resolver);
// QueryDNS's reading of an exchange's outcome (a skipped resolver is not warned about).
Result<std::string> ReadDNSAnswer(const settings::Config& config, std::string_view name,
                                  std::string_view resolver, const Result<dns::Answer>& answer);
// QueryRBL's judgement of one resolver's reading.
bool RBLAnswerMatches(std::string_view name, std::string_view resolver, std::string_view expected,
                      const Result<std::string>& answer);
// The record as listed by the zone (RBLServer, DNSResults "BAD", CacheType, Category).
AddressRecord MarkRBLListed(AddressRecord record, std::string_view zone);
// The reverse name asked for the address's host name (IPv4 in IPv6 form as IPv4).
Result<std::string> ReverseLookupName(std::string_view address);
// The PTR targets of an answer, in order, with their final ".".
std::vector<std::string> PTRNames(const dns::Answer& answer);
// A PTR target as a host name (without its final ".").
std::string HostnameFromPTR(std::string_view name);

// Address of the first A record of the answer whose owner name (without its final ".")
// equals `name`; empty when none.
std::string extractARecords(const dns::Answer& answer, std::string_view name);

// Sets Hostname (unless it holds more than two characters) to the first PTR name any
// resolver gives, without its final ".", or to "Unknown".
AddressRecord IpLookup(Engine& engine, AddressRecord record);

// PTR names (with their final ".") of the address's reverse name at one resolver, in
// answer order, whatever the response code; the engine's reverse limit at most (2 s).
// An IPv4 address in IPv6 form is asked under in-addr.arpa.
Result<std::vector<std::string>> reverseDNS(Engine& engine, std::string_view address,
                                            std::string_view resolver);

}  // namespace dz::engine
