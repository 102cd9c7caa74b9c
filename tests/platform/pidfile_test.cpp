// The PID file's owner check against real processes: this test process, a sleep child
// standing for whatever got the PID after a crash, and a PID that names nothing.
#include "platform/pidfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "child_process.h"
#include "platform/paths.h"
#include "testutil.h"

namespace dz::pidfile {
namespace {

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root.at("/var/run")); }
  void Name(pid_t pid) { testing::WriteFile(paths::PidFile(), std::to_string(pid) + "\n"); }
  testing::PrivateRoot root;
};

TEST_F(PidFileTest, ProcessesAreToldByTheirExecutable) {
  EXPECT_EQ(IdentifyProcess(::getpid()), Owner::ThisProgram);
  testing::ChildProcess other(root.at("/sleep"), {"sleep", "60"});
  ASSERT_TRUE(testing::WaitUntil([&] { return IdentifyProcess(other.pid()) == Owner::OtherProgram; }));

  Name(::getpid());
  EXPECT_TRUE(ProcessRunningByPID(paths::PidFile()));
  Name(other.pid());
  EXPECT_FALSE(ProcessRunningByPID(paths::PidFile())) << "another program's PID is a stale file";
  Name(999999999);
  EXPECT_FALSE(ProcessRunningByPID(paths::PidFile()));
}

TEST_F(PidFileTest, AnotherProgramIsSignalledNothing) {
  testing::ChildProcess other(root.at("/sleep"), {"sleep", "60"});
  ASSERT_TRUE(testing::WaitUntil([&] { return IdentifyProcess(other.pid()) == Owner::OtherProgram; }));
  Name(other.pid());
  const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(other.pid()) + "/exe");
  for (auto command : {ReloadDaemon, StopDaemon}) {
    std::ostringstream out, err;
    EXPECT_EQ(command(out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Found Proccess PID " + std::to_string(other.pid()) + "\nProcess " +
                             std::to_string(other.pid()) + " named in " + paths::PidFile() + " runs " + exe +
                             ", not this program: no signal sent (the pid file is stale)\n");
  }
  EXPECT_TRUE(other.Alive());
}

}  // namespace
}  // namespace dz::pidfile
