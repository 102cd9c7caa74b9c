// The source updater: keeps a local copy of every enabled HTTP(S) source of the local
// database in the sources directory, downloading through the download area, comparing
// MD5 digests, and reloading the memory caches after a run that changed a list.
#pragma once

#include <functional>

namespace dz::engine {
struct Engine;
}

namespace dz::sources {

class Downloader;

// One run over every source; failures of one source are logged and the run goes on.
// reload runs once after a run that changed at least one list.
void UpdateSources(engine::Engine& engine, const Downloader& downloads, const std::function<void()>& reload);

}  // namespace dz::sources
