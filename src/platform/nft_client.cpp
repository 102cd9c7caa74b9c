#include "platform/nft_client.h"

#include <nftables/libnftables.h>

#include <cctype>
#include <string>

namespace dz::nft {

namespace {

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

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (!std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

void NftClient::CtxFree::operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }

NftClient::NftClient() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
  if (!ctx_) return;
  // Buffered, so nothing nft says reaches our standard output or error.
  nft_ctx_buffer_output(ctx_.get());
  nft_ctx_buffer_error(ctx_.get());
}

Result<std::string> NftClient::Run(std::string_view commands) { return RunWith(commands, 0); }

Result<std::string> NftClient::RunTerse(std::string_view commands) {
  return RunWith(commands, NFT_CTX_OUTPUT_TERSE);
}

Result<std::string> NftClient::RunWith(std::string_view commands, unsigned int outputFlags) {
  if (!ctx_) return Error{"cannot open an nftables context", ErrorKind::Io};
  nft_ctx_output_set_flags(ctx_.get(), outputFlags);
  const std::string text(commands);
  const int rc = nft_run_cmd_from_buffer(ctx_.get(), text.c_str());
  // Each read of a buffer also empties it for the next command.
  std::string output = nft_ctx_get_output_buffer(ctx_.get());
  const std::string error = FirstLine(nft_ctx_get_error_buffer(ctx_.get()));
  if (rc == 0) return output;
  return Error{error, SaysNotFound(error) ? ErrorKind::NotFound : ErrorKind::Other};
}

}  // namespace dz::nft
