#include "app/decision_feed.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.h"
#include "engine/engine.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "remediation/decision_log.h"
#include "remediation/ipset.h"

namespace dz::app {
namespace {

using remediation::Enforcement;
using remediation::Remediation;

// The decision's entry text, or none when it cannot be one (counted as passed over).
std::optional<std::string> EntryOf(const crowdsec::Decision& d) {
  Result<std::string> entry = remediation::CanonicalEntry(d.value);
  if (!entry) return std::nullopt;
  return *entry;
}

void Tally(const std::vector<Remediation>& outcomes, int64_t& done, DecisionFeed::Counts& counts) {
  for (const Remediation& r : outcomes) {
    if (r.outcome == Remediation::Refused) {
      ++counts.refused;
    } else if (r.outcome == Remediation::NotApplied) {
      ++counts.failed;
    } else {
      ++done;
    }
  }
}

}  // namespace

DecisionFeed::DecisionFeed(remediation::Enforcement& enforcement, crowdsec::Filter filter,
                           crowdsec::HeldAddresses* held)
    : enforcement_(enforcement), filter_(std::move(filter)), held_(held) {}

DecisionFeed::Counts DecisionFeed::Take(std::vector<Texted> added, std::vector<Texted> deleted, bool whole) {
  const int64_t now = clock::Now();
  const bool ipv6 = enforcement_.engine().settings.Current()->DizidoDUrozavaIPv6 == 1;
  Counts counts;
  std::vector<BookDecision> bookAdds;
  std::vector<BookDecision> bookDels;
  // The text of the latest decision of each address, for the decision log.
  std::unordered_map<std::string, const Texted*> texts;
  for (const Texted& t : added) {
    const std::optional<std::string> entry = EntryOf(t.decision);
    if (!filter_.Judge(t.decision).take || !entry || t.decision.durationSeconds <= 0 ||
        (!ipv6 && remediation::IsIPv6Entry(*entry))) {
      ++counts.passedOver;
      continue;
    }
    bookAdds.push_back({t.decision.id, *entry, now + t.decision.durationSeconds});
    texts[*entry] = &t;
  }
  for (const Texted& t : deleted) {
    if (std::optional<std::string> entry = EntryOf(t.decision)) {
      bookDels.push_back({t.decision.id, *entry, 0});
      if (!t.text.empty()) texts[*entry] = &t;
    }
  }
  if (whole) {
    std::unordered_set<int64_t> live;
    for (const BookDecision& d : bookAdds) live.insert(d.id);
    for (BookDecision& gone : book_.NotIn(live)) bookDels.push_back(std::move(gone));
  }
  const DecisionBook::Changes changes = book_.Apply(bookAdds, bookDels, now);
  if (held_ != nullptr) {
    std::vector<std::string> kept;
    kept.reserve(changes.add.size());
    for (const DecisionBook::Change& c : changes.add) kept.push_back(c.address);
    held_->Add(kept);
    held_->Remove(changes.del);
  }

  std::vector<Enforcement::Decision> adds;
  adds.reserve(changes.add.size());
  for (const DecisionBook::Change& c : changes.add) {
    Enforcement::Decision d{c.address, c.durationSeconds, "", ""};
    if (const auto it = texts.find(c.address); it != texts.end() && !it->second->text.empty()) {
      d.reason = it->second->decision.scenario;
      d.decisionText = it->second->text;
    }
    adds.push_back(std::move(d));
  }
  std::vector<Enforcement::Decision> dels;
  dels.reserve(changes.del.size());
  for (const std::string& address : changes.del) {
    Enforcement::Decision d{address, 0, "", ""};
    if (const auto it = texts.find(address); it != texts.end() && !it->second->text.empty()) {
      remediation::InitCrowdSecLog().Info("Ask to Remove IP address " + address);
      d.reason = it->second->decision.scenario;
      d.decisionText = it->second->text;
    }
    dels.push_back(std::move(d));
  }
  if (!dels.empty()) Tally(enforcement_.Apply(dels, Enforcement::Action::Del), counts.deleted, counts);
  if (!adds.empty()) Tally(enforcement_.Apply(adds, Enforcement::Action::Add), counts.added, counts);
  return counts;
}

DecisionFeed::Counts DecisionFeed::Expire() {
  Counts counts;
  std::vector<Enforcement::Decision> dels;
  std::vector<std::string> gone = book_.Expire(clock::Now());
  if (held_ != nullptr) held_->Remove(gone);
  for (std::string& address : gone) dels.push_back({std::move(address), 0, "", ""});
  if (!dels.empty()) Tally(enforcement_.Apply(dels, Enforcement::Action::Del), counts.deleted, counts);
  return counts;
}

}  // namespace dz::app
