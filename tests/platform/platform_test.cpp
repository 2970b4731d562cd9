/*
 * Tests the platform functions for folders, file sizes, system description, login names and native
 * events against the real file system and environment. ScopedEnv swaps environment variables for a
 * case, so its object must live until the checks of that case are done. Files go under the folder
 * named by QUORLIN_TEST_ROOT, which must be set before the run. Native events go through a sink
 * and a record that outlast a test, so the test that uses them clears the one and removes the
 * other.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

namespace {

namespace platform = quorlin::platform;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  // Keeps the present value before changing it, with nullopt for a variable that was not set, so
  // that restoring can tell unset from empty. The old text is copied, because setenv may
  // invalidate the pointer that getenv gave.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~ScopedEnv() {
    // Undone newest first: a variable set twice, from A to B to C, goes back to B and then to A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string fresh_dir(const std::string& name) {
  std::string dir = std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/" + name;
  // The result is not looked at, so a folder that exists already is kept with what it holds; give
  // each test a name of its own.
  mkdir(dir.c_str(), 0755);
  return dir;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission bits. After a failed stat the zeroed struct gives
  // 0.
  return st.st_mode & 0777;
}

TEST(Folders, FollowTheUsersBaseFoldersAndArePrivate) {
  struct Case {
    const char* label;
    std::string home;
    std::optional<std::string> xdg_data, xdg_cache;
    std::string expected_data, expected_cache;
  };
  const std::string root = fresh_dir("folders");
  const std::string h1 = root + "/h1", h2 = root + "/h2", h3 = root + "/h3";
  // One base folder is given with a trailing slash and one without; both must come out with a
  // single slash before the added name.
  const std::vector<Case> cases = {
      {"xdg set", h1, root + "/xd", root + "/xc/", root + "/xd/com.dravinholt.zelk/", root + "/xc/Quorlin/"},
      {"xdg unset", h2, std::nullopt, std::nullopt, h2 + "/.local/share/com.dravinholt.zelk/",
       h2 + "/.cache/Quorlin/"},
      {"xdg relative is ignored", h3, std::string("rel/data"), std::string("rel/cache"),
       h3 + "/.local/share/com.dravinholt.zelk/", h3 + "/.cache/Quorlin/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.xdg_data);
    env.set("XDG_CACHE_HOME", c.xdg_cache);

    const std::string data = platform::data_folder();
    const std::string cache = platform::temp_folder();
    EXPECT_EQ(data, c.expected_data);
    EXPECT_EQ(cache, c.expected_cache);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(cache), 0700u);
    // Asked again now that the folder exists, the path must be the same.
    EXPECT_EQ(platform::data_folder(), data);
  }
}

TEST(Folders, AnExistingDataFolderIsMadePrivate) {
  const std::string root = fresh_dir("loose");
  ScopedEnv env;
  env.set("XDG_DATA_HOME", root);
  mkdir((root + "/com.dravinholt.zelk").c_str(), 0755);
  // The umask cuts down the mode given to mkdir, and 077 would leave 0700 from the start. chmod
  // ignores it, so the folder really begins at 0755.
  chmod((root + "/com.dravinholt.zelk").c_str(), 0755);
  EXPECT_EQ(mode_of(platform::data_folder()), 0700u);
}

TEST(FileSize, IsTheSizeOnDiskOrZero) {
  const std::string dir = fresh_dir("sizes");
  std::ofstream(dir + "/empty").close();
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before its size is asked.
  std::ofstream(dir + "/five") << "12345";
  EXPECT_EQ(platform::file_size(dir + "/five"), 5);
  EXPECT_EQ(platform::file_size(dir + "/empty"), 0);
  EXPECT_EQ(platform::file_size(dir + "/missing"), 0);
  EXPECT_GT(platform::free_disk_space(dir), 0u);
  EXPECT_EQ(platform::free_disk_space(dir + "/missing/x"), 0u);
}

TEST(SystemDescription, NamesLinuxAndNeverHoldsASeparator) {
  struct Case {
    std::string distribution, model, expected;
  };
  // A '|' is expected as the broken bar, bytes C2 A6, and a line break or tab as a space. The
  // literals are split after \xA6 because a hex escape swallows the hex digits that follow, and
  // here B or 6 would join it.
  const std::vector<Case> cases = {
      {"Debian GNU/Linux 12 (bookworm)", "ThinkPad X1", "Linux Debian GNU/Linux 12 (bookworm) / ThinkPad X1"},
      {"", "", "Linux  / "},
      {"A|B", "x86|64", "Linux A\xC2\xA6" "B / x86\xC2\xA6" "64"},
      {"line\nbreak", "tab\there", "Linux line break / tab here"},
      {"Ubuntu 22.04 \xC3\xA9t\xC3\xA9", "Model", "Linux Ubuntu 22.04 \xC3\xA9t\xC3\xA9 / Model"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::describe_system(c.distribution, c.model), c.expected);

  const std::string description = platform::human_readable_sysinfo();
  // A backward search from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(description.rfind("Linux ", 0), 0u) << description;
  EXPECT_EQ(description.find('|'), std::string::npos);
  EXPECT_EQ(description.find('\n'), std::string::npos);
  EXPECT_NE(description.find(" / "), std::string::npos);
  EXPECT_EQ(platform::human_readable_sysinfo(), description);
  EXPECT_EQ(platform::os(), "linux");
}

TEST(SystemDescription, LoginNameComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> username, user;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string("bob"), std::string("alice"), "bob"},
      {std::nullopt, std::string("alice"), "alice"},
      {std::nullopt, std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("USERNAME", c.username);
    env.set("USER", c.user);
    EXPECT_EQ(platform::username(), c.expected);
  }
  ScopedEnv env;
  env.set("USERNAME", std::nullopt);
  env.set("USER", std::string("no-such-account-here"));
  EXPECT_EQ(platform::full_os_username(), "no-such-account-here");
}

TEST(NativeSink, RecordsUntilASinkIsInstalled) {
  platform::clear_recorded_native_events();
  platform::to_native(R"({"action": "first"})");

  std::vector<std::string> delivered;
  platform::install_native_sink([&](const std::string& event) { delivered.push_back(event); });
  platform::to_native(R"({"action": "second"})");
  // Removes the sink, which holds a reference to a local vector, before that vector goes. The
  // third event is then recorded again, while the second stands in delivered alone.
  platform::install_native_sink(nullptr);
  platform::to_native(R"({"action": "third"})");

  EXPECT_EQ(delivered, std::vector<std::string>{R"({"action": "second"})"});
  EXPECT_EQ(platform::recorded_native_events(),
            (std::vector<std::string>{R"({"action": "first"})", R"({"action": "third"})"}));
}

}  // namespace
