// The CyberCrime feed's load into memory: the addresses of every enabled category kept
// in the host PostgreSQL go into the source cache as feed hits. Owns nothing; counts
// into the feed record counter.
#pragma once

#include <string>

#include "core/result.h"
#include "sources/postgresql.h"

namespace dz::engine {

// Loads every enabled category of the feed into the source cache; what happens goes to
// the service log. Does nothing with the feed switched off or kept in a kernel ipset.
void CyberCrimeIPSetCategoriesInMemory();

// Loads the addresses of one category and type over an open connection. On a row error
// the addresses stored before it stay.
Status CyberCrimeInMemory(const sources::PgConnection& conn, const std::string& category,
                          const std::string& ztype);

}  // namespace dz::engine
