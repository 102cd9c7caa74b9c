// The CyberCrime feed's load into memory: the addresses of every enabled category kept
// in the host PostgreSQL go into the source cache as feed hits. Counts into the
// engine's feed record counter.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/ipset_client.h"
#include "platform/postgresql.h"

namespace dz::engine {
struct Engine;
}

namespace dz::sources {

class Downloader;

// Loads every enabled category of the feed into the source cache; what happens goes to
// the service log. Does nothing with the feed switched off or kept in a kernel ipset.
void CyberCrimeIPSetCategoriesInMemory(engine::Engine& engine, const Downloader& downloads,
                                       ipset::IpsetClient& ipset);

// Loads the addresses of one category and type over an open connection. On a row error
// the addresses stored before it stay; an address the cache refuses is skipped, counted
// and logged.
Status CyberCrimeInMemory(engine::Engine& engine, const pg::PgConnection& conn, const std::string& category,
                          const std::string& ztype);

}  // namespace dz::sources
