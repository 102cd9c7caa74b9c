/*
 * Wraps one OpenSSL digest context: the constructor starts it, Update feeds it and Hex finishes
 * it, while a failed start makes Update do nothing and Hex return an empty string.
 */
#include "base/md5.h"

namespace dz {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1; }

void Md5::Update(std::string_view data) {
  if (ok_) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Md5::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble goes first, so the byte 0x0a becomes "0a".
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace dz
