// The host's proxy INI file in the settings directory, as the management software writes
// it: read by getProxySettings, then handed to a client, which must refuse a proxy
// address that does not parse instead of using it.
#include <string>

#include "fuzz_support.h"
#include "platform/paths.h"
#include "sources/downloader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dz::fuzz::PrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using dz::fuzz::Check;
  dz::fuzz::WriteFile(dz::paths::ProxySettingsIni(), dz::fuzz::AsText(data, size));
  static const dz::sources::Downloader downloads(dz::fuzz::Settings(), {});
  const dz::sources::ProxySettings proxy = downloads.getProxySettings();
  if (proxy.found) Check(proxy.uri.starts_with("http://"), "proxy address without its scheme");
  (void)downloads.InitClient(true);
  return 0;
}
