// CrowdSec decisions to the enforcement points: what the daemon's stream and a bouncer-feed
// run share. Each batch is judged by the filter, entered in the decision book (the later
// expiry wins; a delete leaves an address another decision holds) and handed to every
// point switched on in batches. One owner thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/decision_book.h"
#include "crowdsec/decision.h"
#include "crowdsec/filter.h"
#include "crowdsec/held_addresses.h"
#include "remediation/dispatcher.h"

namespace dz::app {

class DecisionFeed {
 public:
  struct Counts {
    int64_t added = 0;       // addresses sent to the points
    int64_t deleted = 0;     // addresses removed from them
    int64_t passedOver = 0;  // decisions the filter or the address family passed over
    int64_t refused = 0;     // protected addresses, networks taken for a mistake
    int64_t failed = 0;      // addresses no point switched on took
  };
  // The decision log gets each point's line for a decision given with its text, as `add`
  // writes it, and "Ask to Remove IP address" for each removal asked that way.
  struct Texted {
    crowdsec::Decision decision;
    std::string text;  // the decision as JSON, or empty
  };

  // held, when given, follows the addresses a decision holds (the alert push skips them).
  DecisionFeed(remediation::Enforcement& enforcement, crowdsec::Filter filter,
               crowdsec::HeldAddresses* held = nullptr);

  // One batch at now. With whole, the added decisions are every decision in force (the
  // stream's startup answer): the ones held and no longer there are deleted.
  Counts Take(std::vector<Texted> added, std::vector<Texted> deleted, bool whole = false);
  // Removes from the points the addresses whose last decision expired.
  Counts Expire();
  size_t Addresses() const { return book_.Addresses(); }

 private:
  remediation::Enforcement& enforcement_;
  const crowdsec::Filter filter_;
  crowdsec::HeldAddresses* const held_;
  DecisionBook book_;
};

}  // namespace dz::app
