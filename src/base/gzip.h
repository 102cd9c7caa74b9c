// Streaming gzip decoding: compressed bytes go in as they arrive, decoded bytes go out to
// a sink in bounded pieces, member after member (concatenated gzip files decode to the
// concatenation of their contents). Used for downloaded bodies and for files on disk.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "base/result.h"

namespace dz {

// True when data starts with the two magic bytes of a gzip member. zlib reports plain data
// only as "incorrect header check"; callers that name a missing header check this first.
bool HasGzipMagic(std::string_view data);

class Gunzip {
 public:
  // Takes each decoded piece; an error stops the decoding and is returned by Feed.
  using Sink = std::function<Status(std::string_view)>;

  explicit Gunzip(Sink sink);
  ~Gunzip();
  // zlib keeps a pointer to the stream: the decoder stays where it was made.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // False when zlib could not start; Feed must not be called then.
  bool ok() const { return ok_; }
  // True once the last member fed was complete, trailer and checksum included. False at the
  // end of the input means the input was cut short.
  bool ended() const { return ended_; }

  // Decodes all of data, a further member starting where one ends. The error is the sink's,
  // or zlib's reason (such as "incorrect header check") without a prefix.
  Status Feed(std::string_view data);

 private:
  Sink sink_;
  std::vector<Bytef> out_;
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace dz
