#include "main/identity.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "case_names.hpp"
#include "common/utf8.hpp"

namespace strimlet {
namespace {

namespace fs = std::filesystem;

class DataDir : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                ("strimlet-identity-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override { fs::remove_all(home_); }

    std::string dir() { return tavik_dir(home_.string()).value(); }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(home_ / ".tavik"))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path home_;
};

TEST_F(DataDir, FirstRunCreatesBothFilesAndASecondRunReadsThemBack) {
    const std::string d = dir();
    auto id = load_or_create_device_id(d);
    auto secret = load_or_create_hmac_secret(d);
    ASSERT_TRUE(id.ok() && secret.ok());
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(id->rfind("dev_", 0), 0u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ((*id)[4 + 12], '4');                                          // UUID version 4
    EXPECT_NE(std::string("89ab").find((*id)[4 + 16]), std::string::npos);  // RFC 4122 variant
    EXPECT_EQ(secret->size(), 32u);
    EXPECT_EQ(read(home_ / ".tavik/strimlet-device-id"), *id);
    EXPECT_EQ(read(home_ / ".tavik/strimlet-hmac-secret"), *secret);

    struct stat st {};
    ASSERT_EQ(::stat((home_ / ".tavik/strimlet-hmac-secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto mtime = fs::last_write_time(home_ / ".tavik/strimlet-device-id");
    EXPECT_EQ(load_or_create_device_id(d).value(), *id);
    EXPECT_EQ(load_or_create_hmac_secret(d).value(), *secret);
    EXPECT_EQ(fs::last_write_time(home_ / ".tavik/strimlet-device-id"), mtime);
    EXPECT_EQ(entries(), (std::vector<std::string>{"strimlet-device-id", "strimlet-hmac-secret"}));
}

TEST_F(DataDir, NewSecretsAreUnpredictable) {
    const std::string d = dir();
    const std::string first = load_or_create_hmac_secret(d).value();
    fs::remove(home_ / ".tavik/strimlet-hmac-secret");
    EXPECT_NE(load_or_create_hmac_secret(d).value(), first);
}

struct IdCase {
    const char* content;
    const char* expected;  // nullptr: a fresh identifier replaces the content
};

class DeviceIdFile : public DataDir, public ::testing::WithParamInterface<IdCase> {};

TEST_P(DeviceIdFile, IsTrimmedOrReplaced) {
    const std::string d = dir();
    const fs::path file = home_ / ".tavik/strimlet-device-id";
    write(file, GetParam().content);
    const std::string id = load_or_create_device_id(d).value();
    if (GetParam().expected) {
        EXPECT_EQ(id, GetParam().expected);
        EXPECT_EQ(read(file), GetParam().content);  // left untouched
    } else {
        EXPECT_EQ(id.rfind("dev_", 0), 0u);
        EXPECT_EQ(read(file), id);
    }
}

INSTANTIATE_TEST_SUITE_P(Contents, DeviceIdFile,
                         ::testing::Values(IdCase{"  dev_abc \n", "dev_abc"},
                                           IdCase{"my-own-id", "my-own-id"}, IdCase{"\n", nullptr},
                                           IdCase{"", nullptr}, IdCase{"\xFF\xFE", nullptr}),
                         CaseName{});

TEST_F(DataDir, AnEmptySecretIsReplacedNotUsed) {
    const std::string d = dir();
    const fs::path file = home_ / ".tavik/strimlet-hmac-secret";
    write(file, "");
    const std::string secret = load_or_create_hmac_secret(d).value();
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(read(file), secret);
}

TEST_F(DataDir, AHandWrittenSecretIsUsedAsItStands) {
    const std::string d = dir();
    const fs::path file = home_ / ".tavik/strimlet-hmac-secret";
    const std::string key("k\0y\n56789abcdef0123456789abcdef", 32);
    write(file, key);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_or_create_hmac_secret(d).value(), key);
}

// What can sit where an identity file belongs: another program's file behind a link, a FIFO,
// an endless device, a dangling link, a file of the wrong size, mode or owner. Each is read
// without blocking and without following a link, and only the user's own regular file of the
// right form is used; anything else is replaced by a fresh file in its place.
enum class Planted {
    own_file,
    readable_by_others,
    other_owner,
    link,
    link_to_fifo,
    link_to_zero,
    dangling_link,
    fifo
};

struct PlantCase {
    const char* what;
    bool secret;  // the secret file, else the device identifier file
    Planted planted;
    std::string content;
    bool kept;  // the content is used as it stands (a device identifier trimmed)
};

class PlantedIdentityFile : public DataDir, public ::testing::WithParamInterface<PlantCase> {
  protected:
    // Plants the case; false when this machine cannot set it up.
    bool plant(const fs::path& file, const PlantCase& c) {
        const fs::path elsewhere = home_ / "elsewhere";
        switch (c.planted) {
            case Planted::own_file:
            case Planted::readable_by_others:
            case Planted::other_owner:
                write(file, c.content);
                fs::permissions(file, c.planted == Planted::own_file
                                          ? fs::perms::owner_read | fs::perms::owner_write
                                          : fs::perms(0644));
                return c.planted != Planted::other_owner ||
                       ::chown(file.c_str(), 65534, 65534) == 0;
            case Planted::link:
                write(elsewhere, c.content);
                fs::permissions(elsewhere, fs::perms(0644));
                fs::create_symlink(elsewhere, file);
                return true;
            case Planted::link_to_fifo:
                fs::create_symlink(elsewhere, file);
                return ::mkfifo(elsewhere.c_str(), 0600) == 0;
            case Planted::link_to_zero:
                fs::create_symlink("/dev/zero", file);
                return true;
            case Planted::dangling_link:
                fs::create_symlink(home_ / "gone", file);
                return true;
            case Planted::fifo:
                return ::mkfifo(file.c_str(), 0600) == 0;
        }
        return false;
    }
};

// Loads in a child process, so a load that blocks or eats memory fails within a deadline
// instead of hanging or exhausting the test run. Absent when the deadline passed.
std::optional<std::string> load_in_child(const std::function<Result<std::string>()>& load) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        auto loaded = load();
        const std::string text = loaded.ok() ? "ok:" + *loaded : "error:" + loaded.error().text;
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        ended = n == 0;
    }
    ::close(out[0]);
    if (!ended) ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!ended) return std::nullopt;
    return text;
}

TEST_P(PlantedIdentityFile, IsUsedOnlyWhenItIsTheUsersOwnFileOfTheRightForm) {
    const PlantCase& c = GetParam();
    const std::string d = dir();
    const fs::path file =
        home_ / ".tavik" / (c.secret ? "strimlet-hmac-secret" : "strimlet-device-id");
    if (!plant(file, c)) GTEST_SKIP() << "this machine cannot plant: " << c.what;
    const std::optional<std::string> loaded = load_in_child(
        [&]() { return c.secret ? load_or_create_hmac_secret(d) : load_or_create_device_id(d); });
    ASSERT_TRUE(loaded.has_value()) << "loading did not finish";
    ASSERT_EQ(loaded->rfind("ok:", 0), 0u) << *loaded;
    const std::string value = loaded->substr(3);
    if (c.kept) {
        EXPECT_EQ(value, c.secret ? c.content : std::string(trim_unicode_whitespace(c.content)));
        return;
    }
    if (c.secret) {
        EXPECT_EQ(value.size(), 32u);
    } else {
        EXPECT_EQ(value.rfind("dev_", 0), 0u);
        EXPECT_EQ(value.size(), 36u);
    }
    // The new file took the place itself: a regular file of the user's, not the link's target.
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    if (c.secret) {
        EXPECT_EQ(st.st_mode & 077, 0u);
    }
    EXPECT_EQ(read(file), value);
    if (c.planted == Planted::link) {
        EXPECT_EQ(read(home_ / "elsewhere"), c.content);
    }
}

const std::string kKey = "0123456789abcdef0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Files, PlantedIdentityFile,
    ::testing::Values(
        PlantCase{"secret of the user kept", true, Planted::own_file, kKey, true},
        PlantCase{"secret behind a link to an 11 byte file", true, Planted::link, "hello world",
                  false},
        PlantCase{"secret behind a link to a full size file", true, Planted::link, kKey, false},
        PlantCase{"secret behind a link to a FIFO", true, Planted::link_to_fifo, "", false},
        PlantCase{"secret behind a link to dev zero", true, Planted::link_to_zero, "", false},
        PlantCase{"secret as a dangling link", true, Planted::dangling_link, "", false},
        PlantCase{"secret as a FIFO", true, Planted::fifo, "", false},
        PlantCase{"secret of 4 bytes", true, Planted::own_file, "k\ny\n", false},
        PlantCase{"secret of 31 bytes", true, Planted::own_file, kKey.substr(1), false},
        PlantCase{"secret of 33 bytes", true, Planted::own_file, kKey + "!", false},
        PlantCase{"secret readable by others", true, Planted::readable_by_others, kKey, false},
        PlantCase{"secret of another user", true, Planted::other_owner, kKey, false},
        PlantCase{"device id of the user kept", false, Planted::own_file, " dev_mine\n", true},
        PlantCase{"device id readable by others kept", false, Planted::readable_by_others,
                  "dev_mine", true},
        PlantCase{"device id behind a link", false, Planted::link, "dev_theirs", false},
        PlantCase{"device id behind a link to a FIFO", false, Planted::link_to_fifo, "", false},
        PlantCase{"device id behind a link to dev zero", false, Planted::link_to_zero, "", false},
        PlantCase{"device id as a dangling link", false, Planted::dangling_link, "", false},
        PlantCase{"device id as a FIFO", false, Planted::fifo, "", false},
        PlantCase{"device id past the bound", false, Planted::own_file,
                  "dev_" + std::string(5000, 'a'), false},
        PlantCase{"device id of another user", false, Planted::other_owner, "dev_theirs", false}),
    CaseName{});

TEST_F(DataDir, ASecretPathThatIsADirectoryIsAnError) {
    const std::string d = dir();
    fs::create_directory(home_ / ".tavik/strimlet-hmac-secret");
    auto secret = load_or_create_hmac_secret(d);
    ASSERT_FALSE(secret.ok());
    EXPECT_NE(secret.error().text.find("Is a directory"), std::string::npos) << secret.error().text;
}

TEST_F(DataDir, ADataDirectoryBlockedByAFileIsAnError) {
    write(home_ / ".tavik", "not a folder");
    auto d = tavik_dir(home_.string());
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().text.find("Not a directory"), std::string::npos) << d.error().text;
    EXPECT_EQ(tavik_dir(std::nullopt).error().text, "HOME not set");
}

TEST_F(DataDir, LeftoversOfACrashedWriterAreRemoved) {
    const std::string d = dir();
    // A pid that cannot be alive: pid_max is below 2^22.
    write(home_ / ".tavik/.strimlet-device-id.tmp-99999999", "dev_half");
    ASSERT_TRUE(load_or_create_device_id(d).ok());
    ASSERT_TRUE(load_or_create_hmac_secret(d).ok());
    EXPECT_EQ(entries(), (std::vector<std::string>{"strimlet-device-id", "strimlet-hmac-secret"}));
}

TEST_F(DataDir, ObserversStartingTogetherAgreeOnOneIdentity) {
    const std::string d = dir();
    // Different processes in real life; here threads race through the same steps. Temporary
    // names carry the pid, so give each racer its own folder view through a child process.
    std::set<std::string> ids, secrets;
    std::vector<pid_t> children;
    int pipes[8][2];
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(::pipe(pipes[i]), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto id = load_or_create_device_id(d);
            auto secret = load_or_create_hmac_secret(d);
            const std::string out =
                (id.ok() ? *id : "ERR") + "\n" +
                (secret.ok() ? std::to_string(std::hash<std::string>{}(*secret)) : "ERR");
            (void)!::write(pipes[i][1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(pipes[i][1]);
        children.push_back(pid);
    }
    for (int i = 0; i < 8; ++i) {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(pipes[i][0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        ::close(pipes[i][0]);
        ids.insert(out.substr(0, out.find('\n')));
        secrets.insert(out.substr(out.find('\n') + 1));
    }
    for (pid_t c : children) ::waitpid(c, nullptr, 0);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(secrets.size(), 1u);
    EXPECT_EQ(ids.count("ERR"), 0u);
    EXPECT_EQ(read(home_ / ".tavik/strimlet-device-id"), *ids.begin());
    EXPECT_EQ(entries(), (std::vector<std::string>{"strimlet-device-id", "strimlet-hmac-secret"}));
}

TEST(TildeExpansion, ExpandsOnlyALeadingTildeSlash) {
    const std::optional<std::string> home = "/home/u";
    EXPECT_EQ(expand_tilde_path("~/Projects", home), "/home/u/Projects");
    EXPECT_EQ(expand_tilde_path("~", home), "~");
    EXPECT_EQ(expand_tilde_path("~bob/x", home), "~bob/x");
    EXPECT_EQ(expand_tilde_path("", home), "");
    EXPECT_EQ(expand_tilde_path("/abs", home), "/abs");
    EXPECT_EQ(expand_tilde_path("~/x", std::nullopt), "x");
}

TEST(Home, OnlyAnAbsolutePathIsAHome) {
    EXPECT_EQ(usable_home("/home/u"), std::optional<std::string>("/home/u"));
    EXPECT_EQ(usable_home("/"), std::optional<std::string>("/"));
    for (const char* no_home : {"", "home/u", "./u", "~"}) {
        EXPECT_EQ(usable_home(std::string(no_home)), std::nullopt) << no_home;
        EXPECT_EQ(tavik_dir(usable_home(std::string(no_home))).error().text, "HOME not set");
    }
    EXPECT_EQ(usable_home(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace strimlet
