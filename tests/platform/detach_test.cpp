#include "platform/detach.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "testutil.h"

namespace dz {
namespace {

// The starting process learns whether its copy really runs: a copy that cannot be
// executed or cannot lock the PID file is an error with its reason, never a success.
TEST(SpawnDetachedTest, ReportsWhatTheCopyMetBeforeRunning) {
  testing::PrivateRoot root;
  const std::string lockPath = root.at("/lock");
  UniqueFd lock(::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(lock);

  // Another open file description of the same file holds the lock already. (Asked
  // first: a copy's lock belongs to the description it shares with this process.)
  UniqueFd holder(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  Result<pid_t> locked = SpawnDetached("/bin/true", "[copy]", lock.get());
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().text, "Resource temporarily unavailable");
  holder.Close();

  Result<pid_t> missing = SpawnDetached(root.at("/no-such-program"), "[copy]", lock.get());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "No such file or directory");

  Result<pid_t> started = SpawnDetached("/bin/true", "[copy]", lock.get());
  ASSERT_TRUE(started.ok()) << started.error().text;
  int status = -1;
  ASSERT_EQ(::waitpid(*started, &status, 0), *started);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace dz
