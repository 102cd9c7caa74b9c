// The one reload of the program: the settings, then the tables derived from them, then
// the reputation data. HUP, "/service/reload" and the source updater all reach it through
// the function the daemon start hands them; the settings store itself only reads.
#pragma once

namespace dz::app {

// Rebuilds the tables derived from the settings in force: the IP whitelist is emptied
// (the data load fills it), the resolver list, the blocklist zones and the whitelisted
// domains are read again.
void RebuildTables();

// Reads the settings, then RebuildTables.
void LoadSettings();

// Empties the caches and loads the reputation data again on the calling thread.
void ReloadDatabases();

// LoadSettings, then ReloadDatabases.
void Reload();

}  // namespace dz::app
