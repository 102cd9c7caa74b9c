// Creation of the engine's two in-memory maps and access to the process-wide source
// cache. Owns the one SourceCache instance of the process.
#pragma once

#include "engine/sourcecache.h"

namespace dz::engine {

// Empties the hot cache and creates the source cache (512 shards, 24-hour life window,
// 4 MB a shard). A later call empties both instead of creating them again, so references
// already handed out stay valid. On failure logs "Error initialize In-Memory cache <error>"
// and returns false.
bool initCache();

// The source cache; nullptr until initCache has succeeded. Once set it never changes.
SourceCache* SharedSourceCache();

}  // namespace dz::engine
