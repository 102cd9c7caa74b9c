// Local nftables backend: bad addresses go into a set of family inet in a table of our
// own (DizidoDUrozavaNftTable, DizidoDUrozavaNftSet), with IPv6 on also into its ipv6_addr
// companion named the same with "6" appended. Only the table and sets are ever created,
// and only when missing; after that only elements are added and removed, so rules,
// chains and other sets of the table stay as their owner left them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/nft_client.h"
#include "platform/settings.h"

namespace dz::remediation {

// The text an nft command takes for an address: an IPv4 address or network ("10.1.0.0/16",
// host bits cleared), or an IPv6 one in canonical form; a /32 or /128 is written as the
// address alone. Anything else, and a /0, is refused.
Result<std::string> NftEntryText(std::string_view address);
// Table and set names the operator may give (the set keeping room for its "6").
bool IsValidNftTable(std::string_view name);
bool IsValidNftSet(std::string_view name);

// What an add did: the address went in, or it (or a range holding it) was there already;
// an element of its own then gets its timeout again.
enum class NftAdded { Added, Present };

// The local nftables enforcement point. The settings are read at each call; commands run
// on the contexts given. Thread-safe.
class Nft {
 public:
  Nft(settings::Store& settings, nft::NftContexts& contexts);

  // "<table> <set>" of the set an add or delete of this address uses.
  std::string NftSetNameFor(std::string_view address) const;

  // Makes sure the table and set (and, with IPv6 on, its companion) exist, creating what
  // is missing with the ipset timeout setting as the set's default timeout.
  Status NftInit();
  // Adds an address or network with its own timeout in seconds (0: the set's default). An
  // IPv6 address with IPv6 off is ignored.
  Result<NftAdded> NftAddOrRenew(std::string_view address, int64_t timeoutSeconds = 0);
  // Removes an address or network; one not in the set is success.
  Status NftDel(std::string_view address);

 private:
  settings::Store& settings_;
  nft::NftContexts& contexts_;
};

}  // namespace dz::remediation
