// The texts an X11 window yields: titles in the encodings clients use, the WM_CLASS class, the
// application id chosen among those declared, and what /proc says about the owner.
#include "platform/linux/x11/x11_text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "case_names.hpp"
#include "platform/linux/proc/process_facts.hpp"
#include "written_focus.hpp"

namespace strimlet {
namespace {

using namespace std::string_literals;

struct TextCase {
    const char* what;
    TextProperty property;
    std::string text;
};

class PropertyText : public ::testing::TestWithParam<TextCase> {};

TEST_P(PropertyText, BecomesValidUtf8) {
    EXPECT_EQ(property_text(GetParam().property), GetParam().text) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, PropertyText,
    ::testing::Values(
        TextCase{"UTF-8 kept", {"Caf\xC3\xA9 \xE6\x9D\xB1", TextEncoding::utf8}, "Café 東"},
        TextCase{"invalid UTF-8 repaired",
                 {"a\xFF"
                  "b\xE6\x9D",
                  TextEncoding::utf8},
                 "a\uFFFDb\uFFFD"},
        TextCase{"STRING is Latin-1", {"Caf\xE9 \xFF\xA0x", TextEncoding::latin1}, "Café ÿ\u00A0x"},
        TextCase{"COMPOUND_TEXT without escapes is Latin-1",
                 {"na\xEFve", TextEncoding::compound_text},
                 "naïve"},
        TextCase{"COMPOUND_TEXT with escapes, best effort",
                 {"\x1b%G\xE6\x9D\xB1\x1b%@", TextEncoding::compound_text},
                 "\x1b%G東\x1b%@"},
        TextCase{"unknown encoding repaired", {"ok\x80", TextEncoding::other}, "ok\uFFFD"}),
    CaseName{});

TEST(WindowTitle, PrefersNetWmNameThenWmNameElseNone) {
    const TextProperty utf8{"Überblick", TextEncoding::utf8};
    const TextProperty latin1{
        "\xDC"
        "berblick",
        TextEncoding::latin1};
    EXPECT_EQ(window_title(utf8, TextProperty{"other", TextEncoding::latin1}), "Überblick");
    EXPECT_EQ(window_title(std::nullopt, latin1), "Überblick");
    EXPECT_EQ(window_title(TextProperty{"", TextEncoding::utf8}, latin1), "");
    EXPECT_EQ(window_title(std::nullopt, std::nullopt), std::nullopt);
}

TEST(WmClass, IsTheSecondStringAsUtf8) {
    EXPECT_EQ(wm_class_class("xterm\0com.apple.Terminal\0"s), "com.apple.Terminal");
    EXPECT_EQ(wm_class_class("xterm\0com.apple.Terminal"s), "com.apple.Terminal");
    EXPECT_EQ(wm_class_class("app\0Caf\xE9\0"s), "Café");
    EXPECT_EQ(wm_class_class("xterm\0\0"s), std::nullopt);
    EXPECT_EQ(wm_class_class("xterm"s), std::nullopt);
    EXPECT_EQ(wm_class_class(""s), std::nullopt);
}

// Each id a window declares is set by its client; whichever is chosen, it reaches the line
// cleaned and bounded.
TEST(BundleId, AHostileDeclaredIdIsWrittenCleanedAndBounded) {
    const std::string hostile = testing::hostile_app_id();
    const DeclaredIds declared[] = {{hostile, std::nullopt, "foot"},
                                    {std::nullopt, hostile, "foot"}};
    for (const DeclaredIds& ids : declared) {
        FrontWindow window{
            FrontAppSnapshot{"foot", choose_bundle_id(ids, [] { return std::nullopt; }), 4242},
            hostile};
        EXPECT_EQ(testing::written_focus_data(std::move(window)).value("application_bundle_id", ""),
                  testing::hostile_app_id_as_written());
    }
}

TEST(BundleId, FollowsTheOrderOfTrustAndReadsProcOnlyWhenNeeded) {
    int sandbox_reads = 0;
    const auto sandbox = [&](std::optional<std::string> id) {
        return [&sandbox_reads, id] {
            ++sandbox_reads;
            return id;
        };
    };
    const DeclaredIds all{"org.gnome.Nautilus", "org.kde.dolphin", "Org.gnome.Nautilus"};
    EXPECT_EQ(choose_bundle_id(all, sandbox("org.flatpak.App")), "org.gnome.Nautilus");
    EXPECT_EQ(choose_bundle_id({std::nullopt, "org.kde.konsole", "konsole"}, sandbox("x")),
              "org.kde.konsole");
    EXPECT_EQ(sandbox_reads, 0);
    EXPECT_EQ(
        choose_bundle_id({std::nullopt, std::nullopt, "firefox"}, sandbox("org.mozilla.firefox")),
        "org.mozilla.firefox");
    EXPECT_EQ(choose_bundle_id({"", "", "Xmessage"}, sandbox(std::nullopt)), "Xmessage");
    EXPECT_EQ(choose_bundle_id({std::nullopt, std::nullopt, std::nullopt}, sandbox("")),
              std::nullopt);
    EXPECT_EQ(sandbox_reads, 3);
}

// Any client sets its own class and ids: what reaches a line is bounded and printable.
struct IdCase {
    const char* what;
    DeclaredIds ids;
    std::optional<std::string> bundle_id;
};

class HostileIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(HostileIds, AreCappedAndFreeOfControlCharacters) {
    const auto no_sandbox = [] { return std::optional<std::string>(); };
    EXPECT_EQ(choose_bundle_id(GetParam().ids, no_sandbox), GetParam().bundle_id);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, HostileIds,
    ::testing::Values(
        IdCase{"a 16 KiB class is cut to 255 bytes",
               {std::nullopt, std::nullopt, std::string(16384, 'c')},
               std::string(255, 'c')},
        IdCase{"exactly 255 bytes are kept",
               {std::string(255, 'g'), std::nullopt, std::nullopt},
               std::string(255, 'g')},
        IdCase{"a character across the limit goes whole",
               {std::nullopt, std::nullopt, std::string(254, 'a') + "\u00e9z"},
               std::string(254, 'a')},
        IdCase{"a three-byte character ending at the limit stays",
               {std::nullopt, std::nullopt, std::string(252, 'a') + "\u20ac!"},
               std::string(252, 'a') + "\u20ac"},
        IdCase{"C0 controls and DEL are removed",
               {"com.\x01"
                "ex\tam\nple\x7f\x1b[2J",
                std::nullopt, std::nullopt},
               "com.example[2J"},
        IdCase{"C1 controls are removed, other accents stay",
               {std::nullopt,
                "caf\u00e9\xC2\x85\xC2\x9B"
                ".app",
                std::nullopt},
               "caf\u00e9.app"},
        IdCase{"controls are removed before the cut",
               {std::nullopt, std::nullopt, std::string(300, '\x01') + "org.app"},
               "org.app"},
        IdCase{"an id of controls only gives way to the next",
               {"\x01\x02", std::nullopt, "App"},
               "App"},
        IdCase{"controls only everywhere is no id", {"\x01", "\n", "\x7f"}, std::nullopt}),
    CaseName{});

TEST(WindowTitle, IsCutAtACharacterBoundary) {
    const std::string huge = "Meet - " + std::string(20000, 'x');
    EXPECT_EQ(window_title(TextProperty{huge, TextEncoding::utf8}, std::nullopt),
              huge.substr(0, kMaxTitleBytes));
    const std::string accents = std::string(kMaxTitleBytes - 1, 'a') + "\u00e9";
    EXPECT_EQ(window_title(std::nullopt, TextProperty{accents, TextEncoding::utf8}),
              std::string(kMaxTitleBytes - 1, 'a'));
}

// Whose process a pid names: only the user's own are looked into when a window merely declares
// the pid.
struct OwnerCase {
    const char* what;
    int run_as;  // -1: this process itself; -2: no such process; else a child run as that uid
    bool own;
};

class ProcessOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(ProcessOwner, DecidesWhetherAProcessIsLookedInto) {
    const OwnerCase& c = GetParam();
    if (c.run_as == -1) {
        EXPECT_EQ(is_own_process(getpid()), c.own);
        return;
    }
    if (c.run_as == -2) {
        EXPECT_EQ(is_own_process(0x7ffffff0), c.own);
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        const auto uid = static_cast<uid_t>(c.run_as);
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
        (void)!write(ready[1], "r", 1);
        char byte;
        (void)!read(hold[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(is_own_process(child), c.own);
    close(ready[0]);
    close(hold[1]);
    waitpid(child, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Pids, ProcessOwner,
                         ::testing::Values(OwnerCase{"this process", -1, true},
                                           OwnerCase{"a process gone", -2, false},
                                           OwnerCase{"another users process", 65534, false},
                                           OwnerCase{"a child of the same user", 0, true}),
                         CaseName{});

TEST(ExecutableName, IsTheLinkTargetsFileName) {
    EXPECT_EQ(executable_file_name("/usr/bin/xterm"), "xterm");
    EXPECT_EQ(executable_file_name("/usr/lib/firefox/firefox (deleted)"), "firefox");
    EXPECT_EQ(executable_file_name("/opt/My App/bin/my app"), "my app");
    EXPECT_EQ(executable_file_name("/opt/caf\xE9"), "caf\uFFFD");
    EXPECT_EQ(executable_file_name("/"), "unknown");
    EXPECT_EQ(executable_file_name(""), "unknown");
}

TEST(ExecutableName, OfARealProcessAndOfOneThatIsGone) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(n, 0);
    const std::string path(self, static_cast<std::size_t>(n));
    EXPECT_EQ(process_name_of(static_cast<std::int32_t>(getpid())),
              path.substr(path.rfind('/') + 1));
    // Above the kernel's pid limit: no such process.
    EXPECT_EQ(process_name_of(0x7ffffff0), "unknown");
    EXPECT_EQ(sandbox_app_id_of(0x7ffffff0), std::nullopt);
}

TEST(SandboxId, FlatpakInfoNamesTheApplication) {
    EXPECT_EQ(flatpak_app_id("[Application]\nname=org.gnome.Calculator\nruntime=runtime/org.gnome"
                             ".Platform/x86_64/45\n\n[Instance]\ninstance-id=1\n"),
              "org.gnome.Calculator");
    EXPECT_EQ(flatpak_app_id("[Instance]\nname=not-this\n[Application]\nname = com.example.App \n"),
              "com.example.App");
    EXPECT_EQ(flatpak_app_id("[Runtime]\nname=org.freedesktop.Platform\n"), std::nullopt);
    EXPECT_EQ(flatpak_app_id(""), std::nullopt);
}

// A process whose root is a folder of the test's making: anyone can get one (a user namespace
// and chroot need no privilege), so what sits at its /.flatpak-info is the process's choice.
struct RootCase {
    const char* what;
    std::function<void(const std::filesystem::path& root)> plant;
    std::optional<std::string> app_id;
};

class SandboxRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(SandboxRoot, WhatAProcessPlantsCannotStopTheReader) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("strimlet-root-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    GetParam().plant(root);

    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        if (chroot(root.c_str()) != 0 &&
            (unshare(CLONE_NEWUSER) != 0 || chroot(root.c_str()) != 0)) {
            _exit(1);
        }
        (void)!write(ready[1], "r", 1);
        char c;
        (void)!read(hold[0], &c, 1);  // until the test closes its end
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    const bool rooted = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!rooted) {
        close(hold[1]);
        waitpid(child, nullptr, 0);
        fs::remove_all(root);
        GTEST_SKIP() << "this machine allows neither chroot nor user namespaces";
    }

    // On its own thread, so a reader that blocks fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> answer = done->get_future();
    std::thread([done, child] { done->set_value(sandbox_app_id_of(child)); }).detach();
    const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "reading the process's .flatpak-info blocked";
    if (answered) {
        EXPECT_EQ(answer.get(), GetParam().app_id);
    } else {
        // Let the stuck reader go: a writer's open completes a reader's.
        const int fd = open((root / ".flatpak-info").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        answer.wait();
    }
    close(hold[1]);
    waitpid(child, nullptr, 0);
    fs::remove_all(root);
}

void plant_info(const std::filesystem::path& at) {
    std::ofstream(at) << "[Application]\nname=org.example.Chat\n";
}

INSTANTIATE_TEST_SUITE_P(
    Planted, SandboxRoot,
    ::testing::Values(RootCase{"a regular file names the application",
                               [](const auto& root) { plant_info(root / ".flatpak-info"); },
                               "org.example.Chat"},
                      RootCase{"a FIFO is passed over at once",
                               [](const auto& root) {
                                   ASSERT_EQ(mkfifo((root / ".flatpak-info").c_str(), 0600), 0);
                               },
                               std::nullopt},
                      RootCase{"a link is not followed",
                               [](const auto& root) {
                                   plant_info(root / "elsewhere");
                                   std::filesystem::create_symlink("elsewhere",
                                                                   root / ".flatpak-info");
                               },
                               std::nullopt}),
    CaseName{});

TEST(SandboxId, SnapUnitInTheCgroupNamesTheSnap) {
    EXPECT_EQ(
        snap_name_from_cgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                              "snap.firefox.firefox-2f5a9c3e-1b7d-4a8e-9f3c-6d2e8b1a0c4f.scope\n"),
        "firefox");
    EXPECT_EQ(snap_name_from_cgroup("12:pids:/user.slice\n1:name=systemd:/user.slice/"
                                    "snap.snap-store.ubuntu-software.1a2b.scope\n0::/user.slice\n"),
              "snap-store");
    EXPECT_EQ(snap_name_from_cgroup("0::/user.slice/user-1000.slice/session-2.scope\n"),
              std::nullopt);
    EXPECT_EQ(snap_name_from_cgroup("0::/system.slice/snapd.service\n"), std::nullopt);
}

}  // namespace
}  // namespace strimlet
