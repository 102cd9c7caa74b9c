// A whitelist file given to the whitelist import, one address or network a line: the
// file is imported, then the same file removed again, into the local database of the
// private root. Only valid entries may be stored, and removing the file must leave the
// table as empty as it was before.
#include <string>

#include "base/ipaddr.h"
#include "fuzz_support.h"
#include "platform/paths.h"
#include "sources/localdb.h"

namespace {

std::string ImportFile() { return dz::fuzz::PrivateRoot() + "/import/whitelist.txt"; }

// Every stored address, checked on the way.
int64_t StoredRows() {
  auto db = dz::sources::ConnectDB();
  if (!db) dz::fuzz::Fail("local database unavailable: " + db.error().text);
  auto rows = dz::sources::SqliteStatement::Prepare(*db, "SELECT ipaddr FROM whitelisted");
  if (!rows) dz::fuzz::Fail("cannot list the whitelist: " + rows.error().text);
  int64_t count = 0;
  for (auto more = rows->Step(); more.ok() && *more; more = rows->Step()) {
    const std::string address = rows->Text(0).value_or("");
    dz::fuzz::Check(dz::isValidIPOrCIDR(address), "stored whitelist entry is not an address: " + address);
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dz::fuzz::PrivateRoot();
  if (auto created = dz::sources::CreateDB(); !created) dz::fuzz::Fail(created.error().text);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dz::fuzz::Check;
  const std::string path = ImportFile();
  dz::fuzz::WriteFile(path, dz::fuzz::AsText(data, size));
  const auto added = dz::sources::AddWhiteIPImport(path, false);
  StoredRows();
  const auto removed = dz::sources::RMWhiteIPImport(path, false);
  Check(added.ok() == removed.ok(), "import and removal of one file disagree");
  Check(StoredRows() == 0, "removing the imported file left rows behind");
  return 0;
}
