#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace morlith::zorov_config::testing {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> current_home() {
  const char* home = std::getenv("HOME");
  return home ? std::optional<std::string>(home) : std::nullopt;
}

void restore_home(const std::optional<std::string>& previous) {
  if (previous) {
    ::setenv("HOME", previous->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace

TempHome::TempHome() : previous_(current_home()) {
  std::string pattern = (fs::temp_directory_path() / "morlith-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  dir_ = pattern;
  ::setenv("HOME", dir_.c_str(), 1);
}

TempHome::~TempHome() {
  restore_home(previous_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TempHome::write_config(std::string_view text, mode_t mode) const {
  fs::create_directories(config().parent_path());
  write_file(config(), text);
  fs::permissions(config(), static_cast<fs::perms>(mode));
}

ScopedHome::ScopedHome(const char* value) : previous_(current_home()) {
  if (value) {
    ::setenv("HOME", value, 1);
  } else {
    ::unsetenv("HOME");
  }
}

ScopedHome::~ScopedHome() { restore_home(previous_); }

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    records_.push_back(std::string(level.data(), level.size()) + " " +
                       std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> records_;
};

LogCapture::LogCapture()
    : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<std::string> LogCapture::records() const { return sink_->records(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t file_inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

}  // namespace morlith::zorov_config::testing
