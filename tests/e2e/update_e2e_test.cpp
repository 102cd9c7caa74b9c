// A daemon keeps its data current: a source served by a list server of ours is
// downloaded on the daemon's own schedule, the memory is reloaded, and a syslog event
// then names an address of that list, which is detected.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/unique_fd.h"
#include "fakes/list_server.h"
#include "sources/localdb.h"
#include "testutil.h"

namespace dz::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one it
// chose. A failed bind returns 0, which the test rejects before it starts the daemon.
int FreeUdpPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return 0;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// UDP gives no sign of delivery, so the caller learns from the daemon's log whether the event
// arrived.
void SendDatagram(int port, const std::string& text) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// Polls until the file holds the text or the time is up.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  // The steady clock keeps the limit right even if the wall clock is set meanwhile.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The daemon creates the file in its own time, so a missing one just means another round. The
    // whole file is read again each time, so a line caught half written is found on a later read.
    if (fs::exists(path) && ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

TEST(UpdateE2E, ScheduledDownloadReloadsAndTheNewListDetects) {
  PrivateRoot root;
  ScopedNoProxyEnv noProxy;
  ListServer server;
  ASSERT_TRUE(server.ok());
  server.Set("/list.txt", ListServer::Body("# test list\n203.0.113.0/24\n"));
  ASSERT_TRUE(sources::CreateDB().ok());
  ASSERT_TRUE(sources::AddSource(server.Url("/list.txt")).ok());
  fs::create_directories(root.at("/var/log"));
  fs::create_directories(root.at("/var/run"));
  const int port = FreeUdpPort();
  ASSERT_NE(port, 0);
  for (auto [key, value] : {std::pair<std::string, std::string>{"DizidoDUrozavaInterface", "lo"},
                            {"DizidoDUrozavaDisablePCAP", "1"},
                            {"DizidoDUrozavaUpdateSchedule", "3"},
                            {"DizidoDUrozavaNoProxy", "1"},
                            {"DizidoDUrozavaSyslogEnabled", "1"},
                            {"DizidoDUrozavaSyslogUDPPort", std::to_string(port)},
                            {"DizidoDUrozavaFortigateEnable", "1"}}) {
    root.setSetting(key, value);
  }

  const std::string errPath = root.at("/daemon.err");
  const std::string bin = BinaryPath();  // no allocation in the child of a threaded process
  const pid_t pid = fork();
  if (pid == 0) {
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 1);
    ::dup2(err, 2);
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);

  // "*/3 * * * *": the first run comes within three minutes.
  const std::string service = root.at("/var/log/dizidodurozava-service.log");
  const bool reloaded = WaitForText(service, "Loading databases...", 200s);
  EXPECT_TRUE(reloaded) << ReadFile(service);
  EXPECT_EQ(server.Requests("/list.txt"), 1);

  // Each try names another address: the repeat buffer passes a repeated one over.
  const std::string mainLog = root.at("/var/log/dizidodurozava.log");
  bool detected = false;
  for (int i = 1; reloaded && i <= 20 && !detected; ++i) {
    const std::string address = "203.0.113." + std::to_string(i);
    SendDatagram(port, "<189>Dec 15 10:00:00 FGT-TEST CEF:0|Fortinet|Fortigate|v7|13|accept|3|src=" +
                           address + " spt=40022 dst=192.0.2.21 dpt=22 proto=6 act=accept app=SSH");
    detected = WaitForText(mainLog, "Detected bad IP [" + address + "]:22", 1s);
  }
  EXPECT_TRUE(detected) << ReadFile(mainLog) << ReadFile(errPath);
  EXPECT_NE(ReadFile(mainLog).find("Personal Source id: "), std::string::npos);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace dz::testing
