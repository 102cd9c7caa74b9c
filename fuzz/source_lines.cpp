// A downloaded source list as it lands in the sources directory: the loader's line
// handling into the source cache. Every line the loader takes as a record must then be
// found by the check pipeline as "BAD" from this source, and the record count must match.
#include <functional>
#include <string>
#include <vector>

#include "base/ipaddr.h"
#include "engine/engine.h"
#include "engine/pipeline.h"
#include "engine/record.h"
#include "fuzz_support.h"
#include "platform/paths.h"
#include "sources/loader.h"

namespace {

constexpr int64_t kSourceId = 7;

std::string SourceFile() { return dz::paths::SourcesDir() + "/" + std::to_string(kSourceId); }

// Texts of the lines the loader takes as records, with the loader's line rules.
std::vector<std::string_view> ExpectedRecords(std::string_view content) {
  std::vector<std::string_view> records;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view text = dz::sources::SourceLineText(line);
    dz::fuzz::Check(text.empty() || (text.data() >= line.data() &&
                                     text.data() + text.size() <= line.data() + line.size()),
                    "record text does not lie inside its line");
    if (line.starts_with('#') || text.find('\0') != std::string_view::npos) continue;
    if (dz::isIPOrCIDR(text)) records.push_back(text);
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dz::fuzz::PrivateRoot();
  (void)dz::fuzz::Engine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dz::fuzz::Check;
  const std::string_view content = dz::fuzz::AsText(data, size);
  dz::fuzz::WriteFile(SourceFile(), content);
  const dz::sources::FileLoad loaded = dz::sources::LoadFileInMem(dz::fuzz::Engine(), SourceFile(), true);
  // Inputs stay far below the 64 KiB line limit, so every file loads whole.
  Check(loaded.status.ok(), "a source file failed to load");
  const std::vector<std::string_view> expected = ExpectedRecords(content);
  Check(loaded.records == static_cast<int64_t>(expected.size()),
        "record count differs from the record lines");
  for (std::string_view key : expected) {
    const dz::engine::CacheLookup found = dz::engine::CheckInCache(dz::fuzz::Engine(), key);
    Check(found.verdict == "BAD", "a loaded record is not found: " + std::string(key));
    Check(found.hit.FileID == kSourceId && found.hit.CacheType == "Source",
          "a loaded record lost its source");
  }
  // Only a load that stored something leaves the cache to empty for the next input.
  if (loaded.records > 0) dz::fuzz::Engine().ResetCaches();
  return 0;
}
