// DNS blocklists (RBL zones) for the engine: the resolver list, the zone table and the
// names asked. Both tables live in the engine: immutable snapshots replaced whole by the
// reload at each settings load, so a reader sees the old or the new table. The questions
// themselves are the check's (engine/check).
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

}  // namespace dz::engine
