/*
 * Tests the start-up logging helpers. set_up_logging, given a data directory and true, makes the
 * directory, appends log lines to the existing log file as plain text and writes the process id to
 * the pid file. It fails with an OS error when the directory can't be made. remove_own_pid_file
 * deletes the pid file only when it holds the given id, a trailing line end allowed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "child.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "main/logging.hpp"

namespace morlith::startup {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(BackgroundLogging, AppendsToTheLogFileAndWritesThePid) {
  // Cleared so neither variable can turn colours off or change the filter.
  unsetenv("NO_COLOR");
  unsetenv(log::kFilterVariable);
  TempDir dir;
  const auto data = dir.path() / "a" / "b";
  write_text(data / kLogFileName, "earlier line\n");
  ASSERT_TRUE(set_up_logging(data, true));
  log::get("morlith").info("hello from the background");
  // Installs another logger in place of the file logger before the file is read back.
  log::install(nullptr, log::Filter::default_filter());
  const std::string text = read_text(data / kLogFileName);
  EXPECT_TRUE(text.starts_with("earlier line\n")) << text;
  // Plain text: colours go only to a terminal, even with NO_COLOR unset.
  EXPECT_NE(text.find(" INFO morlith: hello from the background\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(read_text(data / kPidFileName), std::to_string(getpid()));
}

TEST(BackgroundLogging, FailsWhenTheDataDirectoryCannotBeMade) {
  TempDir dir;
  // A regular file where a directory is needed makes creating the data directory fail.
  write_text(dir.path() / "file", "x");
  auto r = set_up_logging(dir.path() / "file" / "data", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error"), std::string::npos) << r.error().message();
}

TEST(PidFile, RemovedOnlyWhenItHoldsOurOwnId) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    bool removed;
  };
  const std::string me = std::to_string(getpid());
  const Case cases[] = {
      {"own id", me, true},
      {"own id with a line end", me + "\n", true},
      {"another process", std::to_string(getpid() + 1), false},
      {"garbage", "x" + me, false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The "missing" case writes nothing, so there is no pid file at all.
    if (c.content) write_text(dir.path() / kPidFileName, *c.content);
    EXPECT_EQ(remove_own_pid_file(dir.path(), getpid()), c.removed);
    // The file should still exist exactly when it was written and not removed.
    EXPECT_EQ(std::filesystem::exists(dir.path() / kPidFileName), c.content && !c.removed);
  }
}

}  // namespace
}  // namespace morlith::startup
