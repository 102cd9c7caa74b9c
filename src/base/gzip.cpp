#include "base/gzip.h"

#include <utility>

namespace dz {
namespace {

constexpr size_t kOutChunk = 64 * 1024;
// 16 added to the window size: gzip wrapper only, no zlib or raw streams.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

}  // namespace

bool HasGzipMagic(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

Gunzip::Gunzip(Sink sink) : sink_(std::move(sink)), out_(kOutChunk) {
  ok_ = inflateInit2(&zs_, kGzipWindowBits) == Z_OK;
}

Gunzip::~Gunzip() {
  if (ok_) inflateEnd(&zs_);
}

Status Gunzip::Feed(std::string_view data) {
  // zlib only reads through next_in; the cast is its C interface's.
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    if (ended_ && zs_.avail_in > 0) {
      if (inflateReset(&zs_) != Z_OK) return Error{"cannot start the next member"};
      ended_ = false;
    }
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    // What zlib decoded before a fault is good data: the sink has it first.
    const size_t produced = out_.size() - zs_.avail_out;
    if (produced > 0) {
      Status st = sink_(std::string_view(reinterpret_cast<const char*>(out_.data()), produced));
      if (!st) return st;
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Error{zs_.msg != nullptr ? zs_.msg : zError(rc)};
    }
    if (rc == Z_STREAM_END) ended_ = true;
    // Done when the input is used up and zlib holds no more output for us.
    if (zs_.avail_in == 0 && (zs_.avail_out != 0 || ended_)) return {};
  }
}

}  // namespace dz
