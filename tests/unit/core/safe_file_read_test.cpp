// Reading files another process controls: every kind of file that could be planted in place
// of a small text file is refused without blocking, and the size bound holds even where the
// file system reports no size.
#include "common/safe_file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "case_names.hpp"

namespace strimlet {
namespace {

namespace fs = std::filesystem;
using Outcome = SafeFileRead::Outcome;

struct PlantCase {
    const char* what;
    // Makes the file at `path`; `dir` is a scratch folder beside it.
    std::function<void(const fs::path& path, const fs::path& dir)> plant;
    std::size_t bound;
    Outcome outcome;
    const char* bytes;  // expected content when read
};

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

class SafeRead : public ::testing::TestWithParam<PlantCase> {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("strimlet-safe-read-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(SafeRead, ReadsOnlyASmallRegularFileAndNeverWaits) {
    const PlantCase& c = GetParam();
    const fs::path path = dir_ / "target";
    c.plant(path, dir_);
    // A FIFO opened without O_NONBLOCK, or read from, would hang the test here.
    const SafeFileRead read = safe_read_file(path.string(), c.bound);
    EXPECT_EQ(read.outcome, c.outcome) << "errno " << read.errnum;
    if (c.outcome == Outcome::read) {
        EXPECT_EQ(read.bytes, c.bytes);
        EXPECT_EQ(read.owner_uid, ::geteuid());
    } else {
        EXPECT_EQ(read.bytes, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Planted, SafeRead,
    ::testing::Values(
        PlantCase{"a small regular file is read whole",
                  [](const fs::path& p, const fs::path&) { write_file(p, "name=x\n"); }, 64,
                  Outcome::read, "name=x\n"},
        PlantCase{"a file exactly at the bound is read",
                  [](const fs::path& p, const fs::path&) { write_file(p, "12345678"); }, 8,
                  Outcome::read, "12345678"},
        PlantCase{"an empty file is read",
                  [](const fs::path& p, const fs::path&) { write_file(p, ""); }, 8, Outcome::read,
                  ""},
        PlantCase{"one byte past the bound is too large",
                  [](const fs::path& p, const fs::path&) { write_file(p, "123456789"); }, 8,
                  Outcome::too_large, nullptr},
        PlantCase{
            "a FIFO nobody writes to is refused at once",
            [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 64,
            Outcome::not_regular, nullptr},
        PlantCase{"a link to a regular file is not followed",
                  [](const fs::path& p, const fs::path& d) {
                      write_file(d / "real", "secret");
                      fs::create_symlink(d / "real", p);
                  },
                  64, Outcome::link, nullptr},
        PlantCase{"a link to an endless device is not followed",
                  [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); },
                  64, Outcome::link, nullptr},
        PlantCase{"a dangling link is a link",
                  [](const fs::path& p, const fs::path& d) { fs::create_symlink(d / "gone", p); },
                  64, Outcome::link, nullptr},
        PlantCase{"a folder is refused",
                  [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, 64,
                  Outcome::not_regular, nullptr},
        PlantCase{"nothing there is missing", [](const fs::path&, const fs::path&) {}, 64,
                  Outcome::missing, nullptr}),
    CaseName{});

TEST(SafeReadDevices, AnEndlessDeviceNamedDirectlyIsRefused) {
    EXPECT_EQ(safe_read_file("/dev/zero", 64).outcome, Outcome::not_regular);
}

TEST(SafeReadDevices, AProcFileWithoutASizeStillKeepsTheBound) {
    // /proc files show a size of 0, so only the read itself can keep the bound.
    EXPECT_EQ(safe_read_file("/proc/self/status", 16).outcome, Outcome::too_large);
    const SafeFileRead whole = safe_read_file("/proc/self/status", 64 * 1024);
    ASSERT_TRUE(whole.ok());
    EXPECT_NE(whole.bytes.find("Pid:"), std::string::npos);
}

}  // namespace
}  // namespace strimlet
