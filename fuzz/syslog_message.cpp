// Syslog datagrams from a FortiGate or a KATA platform, through the receiver's own read
// loop on a local datagram socket pair, its two message patterns, the repeat buffer, the
// hot cache and the detection decision against a small loaded source list. The first
// input byte picks which address of a FortiGate line is checked (source or destination);
// the rest is the datagram.
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "app/runtime.h"
#include "base/unique_fd.h"
#include "fuzz_support.h"
#include "intake/syslog_server.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "sources/loader.h"

namespace {

// Listed addresses and networks, so that messages reach the "BAD" path too.
constexpr std::string_view kSourceList =
    "203.0.113.9\n198.51.100.0/24\n192.0.2.66 listed\n# comment\n100.64.0.0/10\n";

std::shared_ptr<const dz::settings::Config> Settings(bool byDestination) {
  auto config = std::make_shared<dz::settings::Config>();
  config->DizidoDUrozavaFortigateEnable = 1;
  config->DizidoDUrozavaFortigateMethod = byDestination ? "dst" : "src";
  config->DizidoDUrozavaMaxBufferTTL = 60;
  config->DizidoDUrozavaMaxBufferRecords = 1000;
  config->DizidoDUrozavaMaxBufferLife = 60;
  return config;
}

// Built once: replacing the settings with a ready snapshot costs no allocation per input.
std::shared_ptr<const dz::settings::Config> Configs(bool byDestination) {
  static std::shared_ptr<const dz::settings::Config> bySource = Settings(false);
  static std::shared_ptr<const dz::settings::Config> byDest = Settings(true);
  return byDestination ? byDest : bySource;
}

// Sends the datagram into one end of a fresh pair, shuts the other end for reading (as
// the daemon does to stop the receiver) and lets the receiver drain it.
void Deliver(dz::detect::Detection& detection, std::string_view datagram) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) dz::fuzz::Fail("socketpair failed");
  dz::UniqueFd reader(ends[0]);
  dz::UniqueFd writer(ends[1]);
  if (::send(writer.get(), datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size())) {
    dz::fuzz::Fail("datagram not sent whole");
  }
  ::shutdown(reader.get(), SHUT_RD);
  dz::intake::HandleSyslogMessages(detection, reader.get());
}

// The harness's runtime, inline as the command line's.
dz::app::Runtime& TheRuntime() {
  static dz::app::Runtime& runtime = [] {
    auto made = dz::app::Runtime::Create(dz::app::Runtime::Options{});
    if (!made) dz::fuzz::Fail("source cache unavailable");
    return std::ref(*made->release());
  }();
  return runtime;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dz::fuzz::PrivateRoot();
  TheRuntime().settings().Replace(Configs(false));
  dz::engine::Engine& engine = TheRuntime().engine();
  dz::fuzz::WriteFile(dz::paths::SourcesDir() + "/3", kSourceList);
  if (auto loaded = dz::sources::LoadDataInCache(engine, TheRuntime().downloads(), TheRuntime().ipset());
      !loaded || !engine.data.Loaded()) {
    dz::fuzz::Fail("the source list did not load");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Each input starts from an empty hot cache and repeat buffer: what one message left
  // must not decide the next.
  dz::app::Runtime& rt = TheRuntime();
  rt.engine().hot.Reset();
  dz::detect::Detection detection(rt.engine(), rt.enforcement(), {});
  rt.settings().Replace(Configs((data[0] & 1) != 0));
  Deliver(detection, dz::fuzz::AsText(data + 1, size - 1));
  return 0;
}
