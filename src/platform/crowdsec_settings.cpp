#include "platform/crowdsec_settings.h"

#include <algorithm>

#include "base/text.h"

namespace dz::settings {

std::vector<std::string> SplitCommaList(std::string_view text) {
  std::vector<std::string> items;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = TrimSpace(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

int64_t CrowdSecPollInForce(int64_t stored) {
  if (stored < 1) return kCrowdSecDefaultPoll;
  return std::min(stored, kCrowdSecMaxPoll);
}

CrowdSecSettings CrowdSecSettingsFrom(const Config& c) {
  CrowdSecSettings s;
  s.enabled = c.DizidoDUrozavaCrowdSecStream == 1;
  s.url =
      c.DizidoDUrozavaCrowdSecURL.empty() ? std::string(kCrowdSecDefaultURL) : c.DizidoDUrozavaCrowdSecURL;
  s.pollSeconds = CrowdSecPollInForce(c.DizidoDUrozavaCrowdSecPoll);
  s.ca = c.DizidoDUrozavaCrowdSecCA;
  s.cert = c.DizidoDUrozavaCrowdSecCert;
  s.certKey = c.DizidoDUrozavaCrowdSecCertKey;
  // One login: with the certificate the key is not sent at all.
  if (!s.CertificateLogin()) s.key = c.DizidoDUrozavaCrowdSecKey;
  s.origins = SplitCommaList(c.DizidoDUrozavaCrowdSecOrigins);
  s.scenariosContaining = SplitCommaList(c.DizidoDUrozavaCrowdSecScenariosContaining);
  s.scenariosNotContaining = SplitCommaList(c.DizidoDUrozavaCrowdSecScenariosNotContaining);
  s.push = c.DizidoDUrozavaCrowdSecPush == 1;
  s.machine = c.DizidoDUrozavaCrowdSecMachine;
  s.password = c.DizidoDUrozavaCrowdSecPassword;
  return s;
}

}  // namespace dz::settings
