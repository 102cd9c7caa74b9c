#include "platform/nft_client.h"

#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fdlimit.h"
#include "platform/log.h"

namespace dz::nft {

namespace {

struct CtxFree {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, CtxFree>;

// Each context holds a socket, and so its namespace: a few are enough (the host's, and
// a test's own).
constexpr size_t kMaxContexts = 4;
// Descriptors handed back just before a context is made, so the library's own socket
// finds a free slot after our probe's.
constexpr size_t kReserveSize = 4;

// libnftables keeps process-wide state (its interface cache, its one-time set-up): one
// call at a time, whoever owns the context, and every NftContexts is guarded by this lock.
std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}

// The calling thread's network namespace: a netlink socket talks to the namespace it was
// opened in. stat needs no descriptor.
ino_t CurrentNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// nft_ctx_new calls exit() when its netlink socket cannot be opened: it is only reached
// right after a probe got one, with the reserve handed back.
Result<nft_ctx*> MakeContext(fdlimit::DescriptorReserve& reserve) {
  reserve.Release();
  Status probe = fdlimit::ProbeNetlink(NETLINK_NETFILTER);
  Context ctx(probe ? nft_ctx_new(NFT_CTX_DEFAULT) : nullptr);
  reserve.Refill();
  if (!probe) return probe.error();
  if (!ctx) return Error{"cannot open an nftables context", ErrorKind::Io};
  // Buffered, so nothing nft says reaches our standard output or error.
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  return ctx.release();
}

// nft's own words for a table, set or element that is not there.
bool SaysNotFound(std::string_view text) {
  return text.find("No such file or directory") != std::string_view::npos ||
         text.find("does not exist") != std::string_view::npos;
}

// The first line of nft's error text; the lines after it only repeat the command.
std::string FirstLine(const char* text) {
  std::string line = text ? text : "";
  if (size_t end = line.find('\n'); end != std::string::npos) line.resize(end);
  if (line.rfind("Error: ", 0) == 0) line.erase(0, 7);
  return line.empty() ? "nft command failed" : line;
}

}  // namespace

struct NftContexts::State {
  std::map<ino_t, Context> contexts;
  fdlimit::DescriptorReserve reserve{kReserveSize};
  bool failing = false;  // the last attempt to make a context failed (already logged)

  // The context of the calling thread's namespace, made on first use. Logs once per
  // episode of failures, not once per command.
  Result<nft_ctx*> ForThisNamespace() {
    const ino_t ns = CurrentNamespace();
    if (auto found = contexts.find(ns); found != contexts.end()) return found->second.get();
    // First use fills the reserve, while descriptors are plentiful (the daemon start).
    reserve.Refill();
    Result<nft_ctx*> made = MakeContext(reserve);
    if (!made) {
      if (!failing) log::Error().Err(made.error().text).Msg("nftables unavailable");
      failing = true;
      return made.error();
    }
    if (failing) log::Info().Msg("nftables available again");
    failing = false;
    if (contexts.size() >= kMaxContexts) contexts.erase(contexts.begin());
    contexts.emplace(ns, Context(*made));
    return *made;
  }
};

NftContexts::NftContexts() : state_(std::make_unique<State>()) {}

// Freeing a context touches the library's state too.
NftContexts::~NftContexts() {
  std::lock_guard lock(LibraryLock());
  state_.reset();
}

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (!std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

Result<std::string> NftClient::Run(std::string_view commands) { return RunWith(commands, 0); }

Result<std::string> NftClient::RunTerse(std::string_view commands) {
  return RunWith(commands, NFT_CTX_OUTPUT_TERSE);
}

Result<std::string> NftClient::RunWith(std::string_view commands, unsigned int outputFlags) {
  std::lock_guard lock(LibraryLock());
  Result<nft_ctx*> ctx = contexts_.state_->ForThisNamespace();
  if (!ctx) return ctx.error();
  nft_ctx_output_set_flags(*ctx, outputFlags);
  const std::string text(commands);
  const int rc = nft_run_cmd_from_buffer(*ctx, text.c_str());
  // Each read of a buffer also empties it for the next command.
  std::string output = nft_ctx_get_output_buffer(*ctx);
  const std::string error = FirstLine(nft_ctx_get_error_buffer(*ctx));
  if (rc == 0) return output;
  return Error{error, SaysNotFound(error) ? ErrorKind::NotFound : ErrorKind::Other};
}

}  // namespace dz::nft
