/*
 * Tests write_file_atomic and temp_sibling_path, each test in a fresh temporary directory. A write
 * goes to a uniquely named sibling of the target, which then replaces the target. The checks cover
 * that sibling's name, file modes with and without a requested mode, failures that must keep the
 * old content and leave no stray file, and concurrent readers that must only ever see one whole
 * version.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace morlith {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "morlith-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored first so that a directory a test made read-only can still be
    // removed.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, std::string_view bytes, mode_t mode) {
    // chmod sets the exact mode afterwards, whatever the umask is.
    std::ofstream(p, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // 07777 keeps the permission and special bits and drops the file type.
    return st.st_mode & 07777;
  }
  // The sorted listing lets a test check that no temporary file was left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, TempSiblingReplacesTheExtension) {
  struct Case {
    const char* target;
    const char* stem;
  };
  // The last extension is replaced by .tmp- followed by 32 lowercase hex digits. A name with no
  // extension, or a leading-dot name, keeps the whole name.
  const Case cases[] = {
      {"/d/config.json", "/d/config.tmp-"},
      {"/d/files/file_1.bin", "/d/files/file_1.tmp-"},
      {"/d/noext", "/d/noext.tmp-"},
      {"/d/.hidden", "/d/.hidden.tmp-"},
      {"/d/a.b.c", "/d/a.b.tmp-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string tmp = temp_sibling_path(c.target).string();
    const std::string_view stem = c.stem;
    ASSERT_EQ(tmp.size(), stem.size() + 32) << tmp;
    EXPECT_EQ(tmp.substr(0, stem.size()), stem);
    EXPECT_EQ(tmp.find_first_not_of("0123456789abcdef", stem.size()), std::string::npos) << tmp;
  }
  // Two calls for the same target give different names.
  EXPECT_NE(temp_sibling_path("/d/x.json"), temp_sibling_path("/d/x.json"));
}

TEST_F(AtomicFileTest, WritesNewAndReplacesOld) {
  const fs::path target = dir_ / "data.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  EXPECT_EQ(read(target), "first");
  // The umask can only be read by setting it, so it is put back at once. A new file with no mode
  // given gets 0644 less the umask.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  EXPECT_EQ(mode_of(target), 0644 & ~umask_now);

  // Contents with an embedded NUL are written in full, all 7 bytes.
  ASSERT_TRUE(write_file_atomic(target, std::string("sec\0ond", 7)));
  EXPECT_EQ(read(target), std::string("sec\0ond", 7));
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(names(), std::vector<std::string>{"data.json"});
}

TEST_F(AtomicFileTest, ModeIsSetExactlyOrKept) {
  const fs::path target = dir_ / "config.json";
  put(target, "old", 0644);
  const mode_t old_umask = ::umask(0077);  // the requested mode ignores the umask
  auto r = write_file_atomic(target, "secret", 0600);
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(mode_of(target), 0600u);

  ASSERT_TRUE(write_file_atomic(target, "x", 0640));
  EXPECT_EQ(mode_of(target), 0640u);

  // With no mode given, an existing file's mode is kept, 0604 here rather than the 0644 default.
  put(target, "old", 0604);
  ASSERT_TRUE(write_file_atomic(target, "kept"));
  EXPECT_EQ(mode_of(target), 0604u);
  EXPECT_EQ(read(target), "kept");
}

TEST_F(AtomicFileTest, FailureLeavesTheOldFileAndNoTemporary) {
  // Renaming a file over a non-empty directory fails whoever we are.
  const fs::path target = dir_ / "store.json";
  // The target is a directory with a file in it, so the final rename cannot succeed.
  fs::create_directory(target);
  put(target / "inside", "old", 0644);
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  // The error names the target path and carries one cause holding the operating system's text.
  EXPECT_NE(r.error().message().find(target.string()), std::string::npos);
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_NE(r.error().causes()[0].find("(os error"), std::string::npos);
  EXPECT_EQ(read(target / "inside"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"store.json"});

  // A missing parent directory is not created.
  EXPECT_FALSE(write_file_atomic(dir_ / "missing" / "x.json", "new"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(AtomicFileTest, ReadOnlyDirectoryKeepsTheOldFile) {
  // Root can write into a read-only directory, so the test would prove nothing there.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  const fs::path target = dir_ / "config.json";
  put(target, "old", 0644);
  // Read and execute only: the existing file stays readable, but no sibling can be created beside
  // it.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(write_file_atomic(target, "new"));
  // Write permission is restored before the checks so that listing and cleanup behave normally.
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, ReadersSeeOnlyWholeVersions) {
  const fs::path target = dir_ / "v.json";
  const std::string a(64 * 1024, 'a');
  const std::string b(96 * 1024, 'b');
  ASSERT_TRUE(write_file_atomic(target, a));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Any read that is neither whole version counts as torn.
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string got = read(target);
      if (got != a && got != b) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      // The three writers run at once and stagger which version each one writes, so their
      // temporary names must not collide either.
      for (int i = 0; i < 30; ++i) ASSERT_TRUE(write_file_atomic(target, (i + t) % 2 ? a : b));
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"v.json"});
}

}  // namespace
}  // namespace morlith
