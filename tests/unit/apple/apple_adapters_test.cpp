// The Apple adapters' own code, run against the stand-in frameworks: the window source over a
// scripted window list and registry, the FSEvents watcher feeding the real file access loop,
// the event tap feeding the real accumulator, the CoreAudio probe over scripted reads, and the
// CommonCrypto wrapper against published test vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apple_fakes.hpp"
#include "case_names.hpp"
#include "common/crypto.hpp"
#include "fakes.hpp"
#include "file_access/fsevents_mapping.hpp"
#include "file_access/watcher_thread.hpp"
#include "file_access_fixtures.hpp"
#include "input_cadence/tap_thread.hpp"
#include "platform/apple/cg_window_source.hpp"
#include "platform/apple/core_audio_probe.hpp"
#include "platform/apple/event_tap.hpp"
#include "platform/apple/fsevents_watcher.hpp"
#include "platform/apple/ns_application_registry.hpp"

namespace strimlet {
namespace {

class AppleAdapters : public ::testing::Test {
  protected:
    void SetUp() override { apple_fake::reset(); }
    void TearDown() override { apple_fake::reset(); }
};

// ---------------------------------------------------------------- front window source

// One window-list entry; an absent value leaves its key out of the dictionary.
CFTypeRef entry(std::optional<CFTypeRef> layer, std::optional<CFTypeRef> pid,
                std::optional<CFTypeRef> name = std::nullopt) {
    std::vector<std::pair<CFStringRef, CFTypeRef>> values;
    if (layer) values.emplace_back(kCGWindowLayer, *layer);
    if (pid) values.emplace_back(kCGWindowOwnerPID, *pid);
    if (name) values.emplace_back(kCGWindowName, *name);
    return apple_fake::dictionary(values);
}
CFTypeRef num(std::int64_t v) { return apple_fake::number(v); }
CFTypeRef text(const std::string& t) { return apple_fake::string(t); }
CFTypeRef normal_window() { return entry(num(0), num(501), text("Inbox")); }

struct WindowRow {
    const char* name;
    std::function<CFArrayRef()> list;  // null: the window server gives no array
    std::optional<FrontWindow> expected;
};

std::optional<FrontWindow> front(std::string process, std::optional<std::string> bundle,
                                 std::int32_t pid, std::optional<std::string> title) {
    return FrontWindow{FrontAppSnapshot{std::move(process), std::move(bundle), pid},
                       std::move(title)};
}

TEST_F(AppleAdapters, WindowSourceFollowsEveryRowOfTheFailureTable) {
    const auto mail = front("Mail", "com.apple.mail", 501, "Inbox");
    const std::vector<WindowRow> rows = {
        {"no array", nullptr, std::nullopt},
        {"empty array", [] { return apple_fake::array_taking({}); }, std::nullopt},
        {"layers 25 and 20 are passed over",
         [] {
             return apple_fake::array_taking(
                 {entry(num(25), num(90), text("Menu")), entry(num(20), num(91)), normal_window()});
         },
         mail},
        {"the only layer-0 window has owner 0",
         [] { return apple_fake::array_taking({entry(num(0), num(0), text("x"))}); }, std::nullopt},
        {"a layer missing before the front window",
         [] {
             return apple_fake::array_taking({entry(std::nullopt, num(7)), normal_window()});
         },
         std::nullopt},
        {"a layer that is not a number",
         [] {
             return apple_fake::array_taking({entry(text("0"), num(7)), normal_window()});
         },
         std::nullopt},
        {"a layer beyond 32 bits",
         [] {
             return apple_fake::array_taking({entry(num(1LL << 40), num(7)), normal_window()});
         },
         std::nullopt},
        {"a layer that is not whole",
         [] {
             return apple_fake::array_taking(
                 {entry(apple_fake::real_number(0.5), num(7)), normal_window()});
         },
         std::nullopt},
        {"an owner missing on a layer-0 entry",
         [] {
             return apple_fake::array_taking({entry(num(0), std::nullopt), normal_window()});
         },
         std::nullopt},
        {"an owner that is not a number",
         [] {
             return apple_fake::array_taking({entry(num(0), text("501")), normal_window()});
         },
         std::nullopt},
        {"no window name", [] { return apple_fake::array_taking({entry(num(0), num(501))}); },
         front("Mail", "com.apple.mail", 501, std::nullopt)},
        {"a window name that is not a string",
         [] { return apple_fake::array_taking({entry(num(0), num(501), num(3))}); },
         front("Mail", "com.apple.mail", 501, std::nullopt)},
        {"a window name in accented and non-Latin letters",
         [] { return apple_fake::array_taking({entry(num(0), num(501), text("Café – 日本語"))}); },
         front("Mail", "com.apple.mail", 501, "Café – 日本語")},
        {"the registry has no application",
         [] { return apple_fake::array_taking({entry(num(0), num(777), text("Gone"))}); },
         front("unknown", std::nullopt, 777, "Gone")},
        {"an application without a bundle identifier",
         [] { return apple_fake::array_taking({entry(num(0), num(602), text("t"))}); },
         front("helper-tool", std::nullopt, 602, "t")},
        {"an application without an executable name",
         [] { return apple_fake::array_taking({entry(num(0), num(603), text("t"))}); },
         front("unknown", "com.example.noexe", 603, "t")},
    };

    for (const WindowRow& row : rows) {
        SCOPED_TRACE(row.name);
        apple_fake::reset();
        apple_fake::script_application(501, {"com.apple.mail", "Mail"});
        apple_fake::script_application(602, {std::nullopt, "helper-tool"});
        apple_fake::script_application(603, {"com.example.noexe", std::nullopt});
        const int live_before = apple_fake::live_objects();
        if (row.list) apple_fake::script_window_list(row.list());

        CgWindowSource source(make_running_application_registry());
        const std::optional<FrontWindow> got = source.poll_front_window_meta();

        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_EQ(got->snapshot.process_name, row.expected->snapshot.process_name);
            EXPECT_EQ(got->snapshot.bundle_id, row.expected->snapshot.bundle_id);
            EXPECT_EQ(got->snapshot.pid, row.expected->snapshot.pid);
            EXPECT_EQ(got->window_title, row.expected->window_title);
        }
        // The copy is released whatever the walk decided.
        EXPECT_EQ(apple_fake::live_objects(), live_before);
        const auto calls = apple_fake::window_list_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].option, 17u);
        EXPECT_EQ(calls[0].relative_to, 0u);
    }
}

// ---------------------------------------------------------------- audio probe

TEST_F(AppleAdapters, AudioProbeReadsTheDefaultInputThenWhetherItRunsAnywhere) {
    constexpr AudioObjectPropertySelector kDefaultInput = 0x64496E20;      // 'dIn '
    constexpr AudioObjectPropertySelector kRunningSomewhere = 0x676F6E65;  // 'gone'
    struct Row {
        const char* name;
        std::optional<apple_fake::PropertyAnswer> device;
        std::optional<apple_fake::PropertyAnswer> running;
        bool expected;
        std::size_t reads;
    };
    const std::vector<Row> rows = {
        {"no input device", apple_fake::PropertyAnswer{0, 0}, std::nullopt, false, 1},
        {"an idle device", apple_fake::PropertyAnswer{0, 73}, apple_fake::PropertyAnswer{0, 0},
         false, 2},
        {"a running device", apple_fake::PropertyAnswer{0, 73}, apple_fake::PropertyAnswer{0, 1},
         true, 2},
        {"the device read fails", apple_fake::PropertyAnswer{-50, 73},
         apple_fake::PropertyAnswer{0, 1}, false, 1},
        {"the running read fails", apple_fake::PropertyAnswer{0, 73},
         apple_fake::PropertyAnswer{560947818, 1}, false, 2},
        {"the device vanished between the reads", apple_fake::PropertyAnswer{0, 73}, std::nullopt,
         false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        apple_fake::reset();
        if (row.device) apple_fake::script_property(1, kDefaultInput, *row.device);
        if (row.running) apple_fake::script_property(73, kRunningSomewhere, *row.running);

        CoreAudioProbe probe;
        EXPECT_EQ(probe.probe_audio_active(), row.expected);

        const auto reads = apple_fake::property_reads();
        ASSERT_EQ(reads.size(), row.reads);
        EXPECT_EQ(reads[0].object, 1u);
        EXPECT_EQ(reads[0].address.mSelector, kDefaultInput);
        for (const auto& read : reads) {
            EXPECT_EQ(read.address.mScope, 0x676C6F62u);  // 'glob'
            EXPECT_EQ(read.address.mElement, 0u);
            EXPECT_EQ(read.qualifier_size, 0u);
            EXPECT_TRUE(read.qualifier_null);
            EXPECT_EQ(read.size_on_entry, 4u);
            EXPECT_EQ(read.data_on_entry, 0u);
        }
        if (reads.size() == 2) {
            EXPECT_EQ(reads[1].object, 73u);
            EXPECT_EQ(reads[1].address.mSelector, kRunningSomewhere);
        }
    }
}

// ---------------------------------------------------------------- privacy permissions

// Each missing permission is said once, in one line, when its adapter starts; a granted one
// says nothing. The adapters keep working either way.
struct PermissionCase {
    const char* what;
    bool granted;
    bool tap;  // the event tap's Input Monitoring, else the window source's Screen Recording
    const char* line;  // expected standard error, "" for nothing
};

class PrivacyPermission : public AppleAdapters,
                          public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PrivacyPermission, IsCheckedOnceAtStartAndAMissingOneIsSaid) {
    const PermissionCase& c = GetParam();
    if (c.tap) {
        apple_fake::grant_listen_event(c.granted);
    } else {
        apple_fake::grant_screen_capture(c.granted);
    }
    ::testing::internal::CaptureStderr();
    if (c.tap) {
        CgEventTap tap;
        ASSERT_FALSE(tap.open().has_value()) << "the tap is made without the permission too";
        ASSERT_FALSE(tap.open().has_value());  // opened again after the system stopped it
        EXPECT_EQ(apple_fake::listen_event_checks(), 1);
    } else {
        CgWindowSource source(make_running_application_registry());
        apple_fake::script_window_list(apple_fake::array_taking({normal_window()}));
        EXPECT_TRUE(source.poll_front_window_meta().has_value());
        EXPECT_EQ(apple_fake::screen_capture_checks(), 1);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (*c.line == '\0') {
        EXPECT_EQ(said, "");
    } else {
        EXPECT_EQ(said.rfind(c.line, 0), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(said.back(), '\n');
    }
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, PrivacyPermission,
    ::testing::Values(
        PermissionCase{"screen recording granted", true, false, ""},
        PermissionCase{"screen recording missing", false, false,
                       "[strimlet] window.focus: the Screen Recording permission is missing, so "
                       "other applications' window titles cannot be read"},
        PermissionCase{"input monitoring granted", true, true, ""},
        PermissionCase{"input monitoring missing", false, true,
                       "[strimlet] input.cadence: the Input Monitoring permission is missing, so "
                       "key presses do not reach the event tap"}),
    CaseName{});

// ---------------------------------------------------------------- event tap

class EventTapTest : public AppleAdapters {
  protected:
    testing::FakeClock clock{{100, 0}};
    std::shared_ptr<CadenceAccumulator> accumulator =
        make_cadence_accumulator({1'700'000'000, 0}, {100, 0});
    AccumulatorTapSink sink{accumulator, clock};

    CadenceWindowState state() {
        auto guard = accumulator->lock();
        return *guard;
    }
};

TEST_F(EventTapTest, OpensAnActiveFilterTapAtTheHeadOfTheHidStream) {
    CgEventTap tap;
    ASSERT_FALSE(tap.open().has_value());
    const auto made = apple_fake::tap_creations();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].location, kCGHIDEventTap);
    EXPECT_EQ(made[0].placement, kCGHeadInsertEventTap);
    EXPECT_EQ(made[0].options, kCGEventTapOptionDefault);  // a filter, not listen-only
    EXPECT_EQ(made[0].mask, 0x0A0004EAu);
    EXPECT_TRUE(apple_fake::tap_enabled());
}

TEST_F(EventTapTest, CountsEachCountedTypeAndNothingElse) {
    CgEventTap tap;
    ASSERT_FALSE(tap.open().has_value());
    apple_fake::queue_tap_event(tap_event::kMouseMoved, {0, 0});
    apple_fake::queue_tap_event(tap_event::kLeftMouseDragged, {3, 4});
    apple_fake::queue_tap_event(tap_event::kRightMouseDragged, {6, 8});
    apple_fake::queue_tap_event(tap_event::kOtherMouseDragged, {6, 8});
    apple_fake::queue_tap_event(tap_event::kLeftMouseDown);
    apple_fake::queue_tap_event(tap_event::kRightMouseDown);
    apple_fake::queue_tap_event(tap_event::kOtherMouseDown);
    apple_fake::queue_tap_event(tap_event::kKeyDown);
    apple_fake::queue_tap_event(kCGEventKeyUp);
    apple_fake::queue_tap_event(29, {500, 500});  // a type above 27
    ASSERT_FALSE(tap.pump(sink, 0).has_value());

    const CadenceWindowState s = state();
    EXPECT_EQ(s.keystrokes, 1);
    EXPECT_EQ(s.mouse_clicks, 3);
    EXPECT_DOUBLE_EQ(s.mouse_distance, 10.0);
    ASSERT_TRUE(s.last_mouse_location.has_value());
    EXPECT_DOUBLE_EQ(s.last_mouse_location->x, 6.0);
    EXPECT_DOUBLE_EQ(s.last_mouse_location->y, 8.0);
    EXPECT_TRUE(s.last_activity_at.has_value());
}

TEST_F(EventTapTest, ADisabledTapIsEnabledAgainAndTheNoticeCountsNothing) {
    CgEventTap tap;
    ASSERT_FALSE(tap.open().has_value());
    apple_fake::queue_tap_event(tap_event::kKeyDown);
    apple_fake::queue_tap_event(kCGEventTapDisabledByTimeout);
    apple_fake::queue_tap_event(tap_event::kKeyDown);
    apple_fake::queue_tap_event(kCGEventTapDisabledByUserInput);
    apple_fake::queue_tap_event(tap_event::kMouseMoved, {1, 1});
    apple_fake::queue_tap_event(tap_event::kKeyDown);
    ASSERT_FALSE(tap.pump(sink, 0).has_value());

    // The system hands a disabled tap nothing: every key after a notice counts only because
    // the tap was enabled again.
    const CadenceWindowState s = state();
    EXPECT_EQ(s.keystrokes, 3);
    EXPECT_EQ(s.mouse_clicks, 0);
    EXPECT_TRUE(s.last_activity_at.has_value());
    EXPECT_TRUE(s.last_mouse_location.has_value());
    EXPECT_TRUE(apple_fake::tap_enabled());
    EXPECT_EQ(apple_fake::tap_enable_calls(), 3);  // open, then once per notice
}

TEST_F(EventTapTest, ARefusedTapAsksAboutTheAccessibilityPermissionOnceAndEndsTheThread) {
    apple_fake::refuse_tap(true);
    std::vector<std::string> lines;
    CadenceTapLoop loop(accumulator, std::make_unique<CgEventTap>(), clock,
                        [&](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(loop.step().has_value());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[strimlet] input.cadence: creating the event tap failed (", 0), 0u);
    EXPECT_NE(lines[0].find("accessibility permission missing?"), std::string::npos);
    EXPECT_EQ(lines[0].back(), '\n');
}

TEST_F(EventTapTest, ARefusedRunLoopSourceIsSaidAndTheTapPortInvalidated) {
    apple_fake::refuse_run_loop_source(true);
    std::vector<std::string> lines;
    CadenceTapLoop loop(accumulator, std::make_unique<CgEventTap>(), clock,
                        [&](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(loop.step().has_value());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[strimlet] input.cadence: creating the run loop source", 0), 0u);
    EXPECT_TRUE(apple_fake::tap_invalidated());
}

TEST_F(EventTapTest, APortTheSystemInvalidatedClosesTheTapInsteadOfSpinning) {
    CgEventTap tap;
    ASSERT_FALSE(tap.open().has_value());
    apple_fake::invalidate_tap_port();
    const std::optional<TapFailure> failure = tap.pump(sink, 1000);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->lasting);
    // Opening again makes a fresh tap.
    ASSERT_FALSE(tap.open().has_value());
    EXPECT_EQ(apple_fake::tap_creations().size(), 2u);
}

// ---------------------------------------------------------------- FSEvents watcher

TEST_F(AppleAdapters, OneStreamSinceNowWithoutLatencyCoversEveryRoot) {
    {
        FsEventsWatcher watcher([](WatchResult) {});
        ASSERT_TRUE(watcher.add_recursive("/Users/a/Documents").ok());
        ASSERT_TRUE(watcher.add_recursive("/Users/a/Desktop").ok());
        EXPECT_EQ(apple_fake::running_streams(), 1);
        const auto made = apple_fake::stream_creations();
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[1].paths,
                  (std::vector<std::string>{"/Users/a/Documents", "/Users/a/Desktop"}));
        EXPECT_EQ(made[1].since, 0xFFFFFFFFFFFFFFFFull);
        EXPECT_EQ(made[1].latency, 0.0);
        EXPECT_EQ(made[1].flags, 0x12u);
    }
    EXPECT_EQ(apple_fake::running_streams(), 0);
}

TEST_F(AppleAdapters, ARefusedStreamFailsTheRootWithItsPath) {
    apple_fake::refuse_stream(true);
    FsEventsWatcher watcher([](WatchResult) {});
    const Result<void> added = watcher.add_recursive("/Users/a/Documents");
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().text.find("/Users/a/Documents"), std::string::npos);
}

TEST_F(AppleAdapters, RecordsWithCombinedFlagsGiveTheLinesInTableOrder) {
    namespace f = fsevents_flag;
    testing::TempDir dir;
    testing::MemoryOutput out;
    testing::FakeClock wall;
    std::mutex mutex;
    std::vector<std::thread::id> delivery_threads;

    FileAccessSeams seams;
    seams.make_watcher =
        [&](FileWatcher::Delivery deliver) -> Result<std::unique_ptr<FileWatcher>> {
        return std::unique_ptr<FileWatcher>(
            std::make_unique<FsEventsWatcher>([&, deliver](WatchResult result) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    delivery_threads.push_back(std::this_thread::get_id());
                }
                deliver(std::move(result));
            }));
    };
    seams.git_root = [](const std::string&) {
        return GitRootAnswer{GitRootAnswer::Kind::no_answer, ""};
    };
    seams.wall = &wall;
    seams.diagnose = [](const std::string&) {};
    auto loop = FileAccessLoop::start(
        {dir.root()}, FileAccessRuntime{"dev", "ws", {}, "r1", 1000, 2, {}}, out.output, seams);
    ASSERT_TRUE(loop.ok());

    const std::string created = dir.path("new.txt");
    const std::string renamed = dir.path("old.md");
    const std::string link = dir.path("link");
    ASSERT_TRUE(apple_fake::deliver_records({
        {created, f::item_created | f::item_modified | f::item_is_file},
        {dir.root(), f::history_done},
        {renamed, f::item_renamed | f::item_is_file},
        {link, f::item_created | f::item_is_symlink},
        {renamed, f::item_xattr_mod | f::item_is_file},
    }));
    // Five watcher events: open, modify, rename, a dropped link, modify. A step takes every
    // event waiting, so steps go on until the four lines are out.
    while (out.sink->lines().size() < 4u) ASSERT_EQ((*loop)->step(), FileAccessLoop::Step::handled);

    const auto events = out.events();
    ASSERT_EQ(events.size(), 4u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"open", created}, {"modify", created}, {"rename", renamed}, {"modify", renamed}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& data = events[i]["payload"]["data"];
        EXPECT_EQ(data["event_type"], expected[i].first) << i;
        EXPECT_EQ(data["path"], expected[i].second) << i;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(delivery_threads.empty());
    for (const auto& id : delivery_threads) EXPECT_NE(id, std::this_thread::get_id());
}

// ---------------------------------------------------------------- CommonCrypto

TEST(AppleCrypto, DigestsMatchPublishedVectors) {
    EXPECT_EQ(hex_lower(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_lower(sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex_lower(hmac_sha256("", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(AppleCrypto, RandomBytesComeInTheAskedCount) {
    const Result<std::string> a = secure_random_bytes(32);
    const Result<std::string> b = secure_random_bytes(32);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(secure_random_bytes(0)->size(), 0u);
}

}  // namespace
}  // namespace strimlet
