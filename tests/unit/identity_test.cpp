#include "main/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "case_names.hpp"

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
    write(home_ / ".tavik/strimlet-hmac-secret", std::string("k\0y\n", 4));
    EXPECT_EQ(load_or_create_hmac_secret(d).value(), std::string("k\0y\n", 4));
}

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
