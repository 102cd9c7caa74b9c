// Answer bodies of the three remote firewalls, each body given to every decoder: the
// FortiGate group, address list and write answers (and the logging of a write answer),
// the pfSense alias list and error text, the Proxmox login and IPSet listing. Decoders must refuse
// rather than throw, and what they decode must encode again into the same values.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "platform/settings.h"
#include "remediation/fortigate_api.h"
#include "remediation/pfsense_api.h"
#include "remediation/proxmox.h"
#include "remediation/proxmox_api.h"

namespace {

using dz::fuzz::Check;
using nlohmann::json;

// A decoded address object written back as a new object must carry the same texts.
void CheckAddressEncoding(const dz::remediation::AddressRow& row) {
  auto body = dz::remediation::EncodeAddress({row.Name, row.Subnet, row.Comment, row.Color});
  Check(body.ok(), "decoded address object cannot be encoded");
  const json back = json::parse(*body);
  Check(back["name"] == row.Name && back["subnet"] == row.Subnet && back["comment"] == row.Comment &&
            back["color"] == row.Color,
        "encoded address object differs from the decoded one");
}

void CheckMemberEncoding(const dz::remediation::GroupResult& group) {
  dz::remediation::PostIPs members;
  for (const auto& member : group.Member) members.Member.push_back({member.Name});
  auto body = dz::remediation::EncodePostIPs(members);
  Check(body.ok(), "decoded group members cannot be encoded");
  const json back = json::parse(*body);
  Check(back["member"].size() == members.Member.size(), "encoded member list changed length");
  for (size_t i = 0; i < members.Member.size(); ++i) {
    Check(back["member"][i]["name"] == members.Member[i].Name, "encoded member name differs");
  }
}

void Fortigate(std::string_view body) {
  if (auto group = dz::remediation::DecodeResponse(body)) {
    for (const auto& result : group->Results) CheckMemberEncoding(result);
  }
  if (auto list = dz::remediation::DecodeAddressList(body)) {
    for (const auto& row : list->Results) CheckAddressEncoding(row);
  }
  (void)dz::remediation::DecodeReturnedResponse(body);
  dz::remediation::LogQueyAction(*dz::fuzz::Settings().Current(), body);
}

// An alias of the list sent back as an update keeps its name and description.
void PfSense(std::string_view body) {
  (void)dz::remediation::PfSenseStatusError(404, body);
  auto aliases = dz::remediation::DecodePfSenseAliasList(body);
  if (!aliases) return;
  for (const auto& alias : *aliases) {
    dz::remediation::PfSenseAliasRequest request;
    request.name = alias.name;
    request.id = alias.name;
    request.type = alias.type;
    request.descr = alias.descr;
    if (!alias.address.empty()) request.address = {alias.address};
    const json back = json::parse(dz::remediation::PfSenseAliasJson(request, true));
    Check(back["name"] == alias.name && back["id"] == alias.name && back["descr"] == alias.descr,
          "alias update differs from the listed alias");
  }
}

void Proxmox(std::string_view body) {
  auto listing = dz::remediation::DecodeIPSetResponse(body);
  if (!listing) return;
  for (const auto& entry : listing->data) Check(!entry.cidr.empty(), "IPSet entry without an address kept");
}

// An accepted login must give texts that cannot add a cookie or a header of their own.
void ProxmoxLogin(std::string_view body) {
  auto creds = dz::remediation::DecodeProxmoxLogin(body);
  if (!creds) return;
  Check(!creds->ticket.empty() && !creds->csrfToken.empty(), "empty ticket or token accepted");
  for (unsigned char ch : creds->ticket) {
    Check(ch > 0x20 && ch < 0x7f && ch != ';' && ch != ',' && ch != '"' && ch != '\\',
          "ticket unfit for a cookie");
  }
  for (unsigned char ch : creds->csrfToken) Check(ch >= 0x20 && ch < 0x7f, "token unfit for a header");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dz::fuzz::PrivateRoot();
  auto config = std::make_shared<dz::settings::Config>();
  config->DizidoDUrozavaFortigateUser = "fuzz-api-key-0123456789";
  dz::fuzz::Settings().Replace(std::move(config));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = dz::fuzz::AsText(data, size);
  Fortigate(body);
  PfSense(body);
  Proxmox(body);
  ProxmoxLogin(body);
  return 0;
}
