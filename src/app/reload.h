// The one reload of the program: the settings, then the tables derived from them, then
// the reputation data. HUP, "/service/reload" and the source updater all reach it through
// the function the daemon start hands them; the settings store itself only reads.
#pragma once

#include "base/result.h"

namespace dz::app {

class Runtime;

// Rebuilds the tables derived from the settings in force: the IP whitelist is emptied
// (the data load fills it), the resolver list, the blocklist zones and the whitelisted
// domains are read again.
void RebuildTables(Runtime& rt);

// Reads the settings, then RebuildTables. When the settings cannot be read nothing
// changes: the snapshot, the tables and the store stay as they were.
Status TryLoadSettings(Runtime& rt);

// TryLoadSettings for a process run. When this first load cannot read the settings the
// process ends (status 1) rather than run on empty values; a later one that cannot read
// them logs one error line and keeps the settings in force.
void LoadSettings(Runtime& rt);

// Empties the caches and loads the reputation data again on the calling thread.
void ReloadDatabases(Runtime& rt);

// TryLoadSettings, then ReloadDatabases. A reload whose settings cannot be read is
// abandoned whole, with one error line: the settings, the data and the caches in force
// stay, and nothing is written to the store.
void Reload(Runtime& rt);

}  // namespace dz::app
