// MD5 of a byte stream fed in pieces, as 32 lower-case hex characters: how the update
// services and the stored settings name a file's content. It identifies content only;
// nothing relies on it for security.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace dz {

class Md5 {
 public:
  Md5();
  // False when OpenSSL could not start the digest; nothing fed then counts.
  bool ok() const { return ok_; }
  void Update(std::string_view data);
  // The digest of all that was fed; "" when OpenSSL fails. Ends the digest: call it once.
  std::string Hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

}  // namespace dz
