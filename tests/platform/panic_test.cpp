// The panic handler: a crash or an uncaught exception on the guarded thread leaves the
// stack trace in the panic report, prints "Panic: <what>," and ends with status 1.
#include "platform/panic.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "testutil.h"

namespace dz::testing {
namespace {

[[noreturn]] void Boom() { throw std::runtime_error("boom"); }

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked without re-exec, so the child writes under this test's private root.
    GTEST_FLAG_SET(death_test_style, "fast");
    std::filesystem::create_directories(root.at("/tmp"));
  }
  void ExpectReport() {
    std::string report = ReadFile(root.at("/tmp/dizidodurozava.panic"));
    EXPECT_FALSE(report.empty());
    struct stat st {};
    ASSERT_EQ(stat(root.at("/tmp/dizidodurozava.panic").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(umask(0))));
  }
  PrivateRoot root;
};

TEST_F(PanicTest, FatalSignalWritesReportAndEndsWith1) {
  EXPECT_EXIT(
      {
        panic::InstallPanicHandler();
        raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "Panic: Segmentation fault,\n");
  ExpectReport();
}

TEST_F(PanicTest, UncaughtExceptionWritesReportAndEndsWith1) {
  EXPECT_EXIT(
      {
        panic::InstallPanicHandler();
        // The death-test harness catches what escapes its statement; a noexcept frame
        // sends the exception to std::terminate as an escape from main would.
        []() noexcept { Boom(); }();
      },
      ::testing::ExitedWithCode(1), "Panic: boom,\n");
  ExpectReport();
}

TEST_F(PanicTest, OtherThreadsAreNotCaught) {
  EXPECT_DEATH(
      {
        panic::InstallPanicHandler();
        std::thread([] { throw std::runtime_error("elsewhere"); }).join();
      },
      "");
  EXPECT_FALSE(std::filesystem::exists(root.at("/tmp/dizidodurozava.panic")));
}

}  // namespace
}  // namespace dz::testing
