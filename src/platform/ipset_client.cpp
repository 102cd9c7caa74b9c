#include "platform/ipset_client.h"

#include <libipset/data.h>
#include <libipset/session.h>
#include <libipset/types.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace dz::ipset {

namespace {

// The kernel's texts for the two element cases of its "exist" error code; libipset gives
// no numeric code.
constexpr std::string_view kAlreadyAdded = "it's already added";
constexpr std::string_view kNotAdded = "it's not added";
constexpr std::string_view kSetExists = "set with the same name already exists";

// Sets are never listed: whatever libipset would print is dropped.
int DiscardOutput(struct ipset_session*, void*, const char*, ...) { return 0; }

// A name the kernel takes as is: libipset silently cuts longer names, and an empty
// name means "every set" to flush and destroy.
Status CheckName(std::string_view name) {
  if (name.empty()) return Error{"IPSet name is empty"};
  if (name.size() >= IPSET_MAXNAMELEN) return Error{"IPSet name is too long"};
  if (name.find('\0') != std::string_view::npos) return Error{"IPSet name is not valid"};
  return {};
}

// The session's report as an error, and the report cleared for the next request.
Error TakeReport(struct ipset_session* session, std::string_view fallback) {
  const char* msg = ipset_session_report_msg(session);
  std::string text = msg ? msg : "";
  ipset_session_report_reset(session);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = fallback;
  if (text.ends_with(kAlreadyAdded) || text.ends_with(kNotAdded)) {
    return Error{std::string(kIpsetExist), ErrorKind::Exists};
  }
  return Error{std::move(text)};
}

Status Command(struct ipset_session* session, enum ipset_cmd cmd) {
  if (ipset_cmd(session, cmd, 0) != 0) return TakeReport(session, "ipset request failed");
  ipset_session_report_reset(session);  // drops warnings
  return {};
}

// Starts a request: fresh data holding only the set name.
void Begin(struct ipset_session* session, const std::string& name) {
  ipset_data_reset(ipset_session_data(session));
  ipset_session_data_set(session, IPSET_SETNAME, name.c_str());
}

Status NamedCommand(struct ipset_session* session, std::string_view name, enum ipset_cmd cmd) {
  Begin(session, std::string(name));
  return Command(session, cmd);
}

// One element as the kernel takes it: the family of the set it fits, its address bytes
// and, for a network, its prefix length.
struct ElementData {
  uint8_t family;
  const void* address;
  std::optional<uint8_t> prefix;
  std::string_view wrongFamily;
};

ElementData ToElement(const Ipv4Bytes& address) {
  return {NFPROTO_IPV4, address.data(), std::nullopt, "IPSet is not an IPv4 set"};
}

ElementData ToElement(const Ipv6Net& network) {
  return {NFPROTO_IPV6, network.bytes.data(), network.prefix, "IPSet is not an IPv6 set"};
}

Status Element(struct ipset_session* session, std::string_view name, enum ipset_cmd cmd,
               const ElementData& element, bool exist = false, uint32_t timeoutSeconds = 0) {
  Begin(session, std::string(name));
  // The set's type and family, from the library's cache or the kernel.
  if (ipset_type_get(session, cmd) == nullptr) return TakeReport(session, "unknown ipset");
  // The address is read with the set's family size: the bytes must be of that family.
  if (ipset_data_family(ipset_session_data(session)) != element.family) {
    return Error{std::string(element.wrongFamily)};
  }
  if (ipset_session_data_set(session, IPSET_OPT_IP, element.address) != 0) {
    return TakeReport(session, "IPSet address does not fit the set");
  }
  // Always sent for IPv6, even /0: the kernel refuses that instead of taking one address.
  if (element.prefix && ipset_session_data_set(session, IPSET_OPT_CIDR, &*element.prefix) != 0) {
    return TakeReport(session, "IPSet network does not fit the set");
  }
  if (timeoutSeconds > 0 && ipset_session_data_set(session, IPSET_OPT_TIMEOUT, &timeoutSeconds) != 0) {
    return TakeReport(session, "IPSet timeout does not fit the set");
  }
  if (!exist) return Command(session, cmd);
  // With "exist" the kernel rewrites a present entry's timeout instead of refusing it.
  ipset_envopt_set(session, IPSET_ENV_EXIST);
  Status status = Command(session, cmd);
  ipset_envopt_unset(session, IPSET_ENV_EXIST);
  return status;
}

Status CreateSet(struct ipset_session* session, std::string_view name, std::string_view typeName,
                 IpsetFamily family, uint32_t timeoutSeconds) {
  Begin(session, std::string(name));
  const std::string type(typeName);
  ipset_session_data_set(session, IPSET_OPT_TYPENAME, type.c_str());
  if (ipset_type_get(session, IPSET_CMD_CREATE) == nullptr) {
    return TakeReport(session, "unknown ipset type");
  }
  const uint8_t proto = family == IpsetFamily::Inet ? NFPROTO_IPV4 : NFPROTO_IPV6;
  ipset_session_data_set(session, IPSET_OPT_FAMILY, &proto);
  if (timeoutSeconds > 0) ipset_session_data_set(session, IPSET_OPT_TIMEOUT, &timeoutSeconds);
  // With "exist" the kernel accepts an identical set; a different one is still refused
  // with its own text, and kept as well.
  ipset_envopt_set(session, IPSET_ENV_EXIST);
  Status status = Command(session, IPSET_CMD_CREATE);
  ipset_envopt_unset(session, IPSET_ENV_EXIST);
  if (!status && status.error().text.ends_with(kSetExists)) return {};
  return status;
}

// libipset's set-type cache is process-wide and every session touches it: one lock for
// the library serialises the requests of all clients and guards their sessions.
std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void IpsetClient::SessionFini::operator()(ipset_session* session) const { ipset_session_fini(session); }

IpsetClient::~IpsetClient() {
  std::lock_guard lock(LibraryLock());
  session_.reset();
}

template <class Request>
Status IpsetClient::Run(std::string_view name, Request&& request) {
  if (Status valid = CheckName(name); !valid) return valid;
  // The library registers its types once per process, not per session.
  static std::once_flag typesLoaded;
  std::call_once(typesLoaded, [] { ipset_load_types(); });
  std::lock_guard lock(LibraryLock());
  if (!session_) session_.reset(ipset_session_init(DiscardOutput, nullptr));
  if (!session_)
    return Error{std::string("Cannot open an ipset session: ") + std::strerror(errno), ErrorKind::Io};
  Status status = request(session_.get());
  // The element cases leave the session in step; after anything else start afresh.
  if (!status && status.error().kind != ErrorKind::Exists) session_.reset();
  return status;
}

Status IpsetClient::Exists(std::string_view name) {
  // A header request asks the kernel itself; the type cache may be stale.
  return Run(name, [&](ipset_session* s) { return NamedCommand(s, name, IPSET_CMD_HEADER); });
}

Status IpsetClient::Create(std::string_view name, std::string_view typeName, IpsetFamily family,
                           uint32_t timeoutSeconds) {
  return Run(name, [&](ipset_session* s) { return CreateSet(s, name, typeName, family, timeoutSeconds); });
}

Status IpsetClient::Add(std::string_view name, const Ipv4Bytes& address, uint32_t timeoutSeconds) {
  return Run(name, [&](ipset_session* s) {
    return Element(s, name, IPSET_CMD_ADD, ToElement(address), false, timeoutSeconds);
  });
}

Status IpsetClient::Del(std::string_view name, const Ipv4Bytes& address) {
  return Run(name, [&](ipset_session* s) { return Element(s, name, IPSET_CMD_DEL, ToElement(address)); });
}

Status IpsetClient::Renew(std::string_view name, const Ipv4Bytes& address, uint32_t timeoutSeconds) {
  return Run(name, [&](ipset_session* s) {
    return Element(s, name, IPSET_CMD_ADD, ToElement(address), true, timeoutSeconds);
  });
}

Status IpsetClient::Add(std::string_view name, const Ipv6Net& network, uint32_t timeoutSeconds) {
  return Run(name, [&](ipset_session* s) {
    return Element(s, name, IPSET_CMD_ADD, ToElement(network), false, timeoutSeconds);
  });
}

Status IpsetClient::Del(std::string_view name, const Ipv6Net& network) {
  return Run(name, [&](ipset_session* s) { return Element(s, name, IPSET_CMD_DEL, ToElement(network)); });
}

Status IpsetClient::Renew(std::string_view name, const Ipv6Net& network, uint32_t timeoutSeconds) {
  return Run(name, [&](ipset_session* s) {
    return Element(s, name, IPSET_CMD_ADD, ToElement(network), true, timeoutSeconds);
  });
}

Status IpsetClient::Flush(std::string_view name) {
  return Run(name, [&](ipset_session* s) { return NamedCommand(s, name, IPSET_CMD_FLUSH); });
}

Status IpsetClient::Destroy(std::string_view name) {
  return Run(name, [&](ipset_session* s) { return NamedCommand(s, name, IPSET_CMD_DESTROY); });
}

}  // namespace dz::ipset
