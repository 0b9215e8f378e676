// The pure parts of the Wayland front window source: the toplevel bookkeeping and its event
// order rules, sway's IPC framing and tree, the JSON reader behind it, and the choice among a
// compositor's clients. The live parts run against a real sway in tests/e2e/wayland.
#include <gtest/gtest.h>

#include <cstring>

#include "case_names.hpp"
#include "platform/linux/wayland/app_id.hpp"
#include "platform/linux/wayland/compositor_clients.hpp"
#include "platform/linux/wayland/json_read.hpp"
#include "platform/linux/wayland/sway_ipc.hpp"
#include "platform/linux/wayland/toplevel_set.hpp"
#include "platform/linux/wayland/xwayland_owner.hpp"
#include "written_focus.hpp"

namespace strimlet {
namespace {

// --- toplevels ------------------------------------------------------------------------------

void announce(ToplevelSet& set, ToplevelKey key, const char* app_id, const char* title,
              bool activated) {
    set.on_app_id(key, app_id);
    set.on_title(key, title);
    set.on_activated(key, activated);
    set.on_done(key);
}

TEST(ToplevelSet, ChangesTakeEffectOnDone) {
    ToplevelSet set;
    set.on_app_id(1, "foot");
    set.on_activated(1, true);
    EXPECT_EQ(set.front(), std::nullopt) << "nothing applies before the first done";
    EXPECT_EQ(set.find(1), nullptr);
    set.on_done(1);
    ASSERT_EQ(set.front(), 1u);
    set.on_title(1, "new title");
    EXPECT_EQ(set.find(1)->title, "") << "a title waits for its done";
    set.on_done(1);
    EXPECT_EQ(set.find(1)->title, "new title");
}

TEST(ToplevelSet, FrontIsTheActivatedOneOrNone) {
    ToplevelSet set;
    announce(set, 1, "a", "A", true);
    announce(set, 2, "b", "B", false);
    EXPECT_EQ(set.front(), 1u);
    // Focus moves: the compositor deactivates one and activates the other, each with its done.
    set.on_activated(1, false);
    set.on_done(1);
    set.on_activated(2, true);
    set.on_done(2);
    EXPECT_EQ(set.front(), 2u);
    // An empty workspace in front: nothing is activated.
    set.on_activated(2, false);
    set.on_done(2);
    EXPECT_EQ(set.front(), std::nullopt);
}

TEST(ToplevelSet, OfTwoActivatedTheLastActivatedIsInFront) {
    ToplevelSet set;
    announce(set, 1, "a", "A", true);
    announce(set, 2, "b", "B", true);
    EXPECT_EQ(set.front(), 2u);
    // The other seat's window is activated again after the first was: it wins back.
    set.on_activated(1, false);
    set.on_done(1);
    set.on_activated(1, true);
    set.on_done(1);
    EXPECT_EQ(set.front(), 1u);
}

TEST(ToplevelSet, ClosedFrontLeavesNoFrontAndReportsAChange) {
    ToplevelSet set;
    announce(set, 1, "a", "A", true);
    EXPECT_TRUE(set.take_changed());
    EXPECT_FALSE(set.take_changed()) << "nothing new";
    set.on_title(1, "A");
    set.on_done(1);
    EXPECT_FALSE(set.take_changed()) << "a done that changes nothing is no change";
    set.on_closed(1);
    EXPECT_TRUE(set.take_changed());
    EXPECT_EQ(set.front(), std::nullopt);
    EXPECT_EQ(set.find(1), nullptr);
    set.on_closed(7);  // an unknown handle is ignored
    EXPECT_FALSE(set.take_changed());
}

struct AppIdCase {
    const char* what;
    const char* app_id;
    std::optional<std::string> sandbox_app_id;
    bool with_database;
    std::optional<std::string> bundle_id;
    std::optional<WorkspaceContext> hint;
};

class ResolveAppId : public ::testing::TestWithParam<AppIdCase> {};

// A foot terminal, a Firefox whose app id differs in case from its entry, and a Flatpak app
// whose toplevel names itself only by a short id.
std::shared_ptr<const DesktopAppResolver> sample_apps() {
    DesktopDatabase db;
    db.add("org.codeberg.dnkl.foot",
           parse_desktop_entry("[Desktop Entry]\nType=Application\nCategories=System;"
                               "TerminalEmulator;\n"));
    db.add("firefox-esr", parse_desktop_entry("[Desktop Entry]\nType=Application\n"
                                              "Categories=Network;WebBrowser;\n"));
    db.add("com.slack.Slack", parse_desktop_entry("[Desktop Entry]\nType=Application\n"
                                                  "Categories=Network;\n"));
    return std::make_shared<const DesktopAppResolver>(
        std::make_shared<const DesktopDatabase>(std::move(db)));
}

TEST_P(ResolveAppId, NamesTheDesktopEntryElseKeepsTheIdAsSeen) {
    const AppIdCase& c = GetParam();
    const auto apps = c.with_database ? sample_apps() : nullptr;
    const WaylandApp app = resolve_app_id(c.app_id, c.sandbox_app_id, std::nullopt, apps.get());
    EXPECT_EQ(app.bundle_id, c.bundle_id);
    EXPECT_EQ(app.workspace_hint, c.hint);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, ResolveAppId,
    ::testing::Values(AppIdCase{"no database keeps the id", "org.example.App", std::nullopt, false,
                                "org.example.App", std::nullopt},
                      AppIdCase{"empty id and nothing else", "", std::nullopt, false, std::nullopt,
                                std::nullopt},
                      AppIdCase{"empty id falls back to the sandbox id", "", "com.slack.Slack",
                                false, "com.slack.Slack", std::nullopt},
                      AppIdCase{"entry by app id", "org.codeberg.dnkl.foot", std::nullopt, true,
                                "org.codeberg.dnkl.foot", WorkspaceContext::terminal},
                      AppIdCase{"entry by app id without case", "Firefox-ESR", std::nullopt, true,
                                "firefox-esr", WorkspaceContext::browser},
                      AppIdCase{"entry by sandbox id", "slack", "com.slack.Slack", true,
                                "com.slack.Slack", std::nullopt},
                      AppIdCase{"no entry keeps the id as seen", "MyTool", std::nullopt, true,
                                "MyTool", std::nullopt}),
    CaseName{});

// A wlroots toplevel's app id is whatever its client set (foot -a takes any text): from the
// toplevel list through the id's resolution, as the wlroots source builds its window, it reaches
// the line only cleaned and bounded.
TEST(WlrootsToplevelToLine, AHostileIdIsWrittenCleanedAndBounded) {
    const std::string hostile = testing::hostile_app_id();
    for (const bool with_database : {false, true}) {
        ToplevelSet set;
        announce(set, 1, hostile.c_str(), hostile.c_str(), true);
        const ToplevelInfo* info = set.find(*set.front());
        ASSERT_NE(info, nullptr);
        const auto apps = with_database ? sample_apps() : nullptr;
        WaylandApp app = resolve_app_id(info->app_id, std::nullopt, std::nullopt, apps.get());
        FrontWindow window{FrontAppSnapshot{"foot", std::move(app.bundle_id), 4242, std::nullopt},
                           info->title};
        const nlohmann::json data = testing::written_focus_data(std::move(window));
        EXPECT_EQ(data.value("application_bundle_id", ""), testing::hostile_app_id_as_written())
            << with_database;
    }
}

// --- sway IPC -------------------------------------------------------------------------------

TEST(SwayIpc, RequestAndReplyFraming) {
    const std::string request = sway_ipc_request(kSwayGetTree, "");
    ASSERT_EQ(request.size(), kSwayHeaderSize);
    EXPECT_EQ(request.substr(0, 6), "i3-ipc");
    std::uint32_t length;
    std::uint32_t type;
    std::memcpy(&length, request.data() + 6, 4);
    std::memcpy(&type, request.data() + 10, 4);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(type, kSwayGetTree);

    EXPECT_EQ(sway_reply_length(sway_ipc_request(kSwayGetTree, "12345").substr(0, kSwayHeaderSize),
                                kSwayGetTree),
              5u);
    EXPECT_EQ(sway_reply_length(sway_ipc_request(3, "").substr(0, kSwayHeaderSize), kSwayGetTree),
              std::nullopt)
        << "a reply of another type";
    EXPECT_EQ(sway_reply_length("i3-ipX" + request.substr(6), kSwayGetTree), std::nullopt);
    EXPECT_EQ(sway_reply_length(request.substr(0, 10), kSwayGetTree), std::nullopt);
    std::string huge = request;
    const std::uint32_t too_long = 0x7fffffff;
    std::memcpy(huge.data() + 6, &too_long, 4);
    EXPECT_EQ(sway_reply_length(huge, kSwayGetTree), std::nullopt);
}

struct TreeCase {
    const char* what;
    const char* json;
    std::optional<std::int32_t> pid;
    std::optional<std::string> app_id;
    std::optional<std::string> x11_class;
    bool window = true;
};

class SwayTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(SwayTree, FocusedWindow) {
    const TreeCase& c = GetParam();
    const std::optional<SwayFocusedWindow> got = sway_focused_window(c.json);
    ASSERT_EQ(got.has_value(), c.window);
    if (!got) return;
    EXPECT_EQ(got->pid, c.pid);
    EXPECT_EQ(got->app_id, c.app_id);
    EXPECT_EQ(got->x11_class, c.x11_class);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, SwayTree,
    ::testing::Values(
        TreeCase{
            "native window deep in the tree",
            R"({"type":"root","focused":false,"nodes":[{"type":"output","focused":false,"nodes":[
                    {"type":"workspace","focused":false,"nodes":[
                      {"type":"con","focused":false,"pid":10,"app_id":"a","nodes":[]},
                      {"type":"con","focused":true,"pid":11,"app_id":"org.example.B","nodes":[]}]}]}]})",
            11, "org.example.B", std::nullopt},
        TreeCase{"XWayland window: class, no app id",
                 R"({"type":"root","focused":false,"nodes":[{"type":"con","focused":true,"pid":12,
                    "app_id":null,"shell":"xwayland","window_properties":{"class":"XTerm"}}]})",
                 12, std::nullopt, "XTerm"},
        TreeCase{
            "floating window",
            R"({"type":"root","nodes":[],"floating_nodes":[{"type":"floating_con","focused":true,
                    "pid":13,"app_id":"f"}]})",
            13, "f", std::nullopt},
        TreeCase{"empty workspace focused",
                 R"({"type":"root","nodes":[{"type":"workspace","focused":true}]})", std::nullopt,
                 std::nullopt, std::nullopt, false},
        TreeCase{
            "a container of windows focused",
            R"({"type":"root","nodes":[{"type":"con","focused":true,"nodes":[{"type":"con","pid":4}]}]})",
            std::nullopt, std::nullopt, std::nullopt, false},
        TreeCase{"pid out of range is no pid",
                 R"({"type":"con","focused":true,"pid":4294967296,"app_id":"x"})", std::nullopt,
                 "x", std::nullopt},
        TreeCase{"nothing focused", R"({"type":"root","focused":false,"nodes":[]})", std::nullopt,
                 std::nullopt, std::nullopt, false},
        TreeCase{"cut reply", R"({"type":"root","focused":true,"nodes":[)", std::nullopt,
                 std::nullopt, std::nullopt, false}),
    CaseName{});

TEST(SwayWindowMatches, AppIdExactlyClassWithoutCase) {
    EXPECT_TRUE(sway_window_matches({1, "org.example.A", std::nullopt}, "org.example.A"));
    EXPECT_FALSE(sway_window_matches({1, "org.example.A", std::nullopt}, "org.example.a"));
    EXPECT_TRUE(sway_window_matches({1, std::nullopt, "XTerm"}, "xterm"));
    EXPECT_FALSE(sway_window_matches({1, std::nullopt, "XTerm"}, "foot"));
    EXPECT_FALSE(sway_window_matches({1, std::nullopt, std::nullopt}, ""));
}

// --- JSON reader ----------------------------------------------------------------------------

struct JsonCase {
    const char* what;
    std::string text;
    bool valid;
    std::string written;  // what the observer's writer makes of it
};

class JsonRead : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonRead, ParsesStrictly) {
    const JsonCase& c = GetParam();
    const std::optional<JsonValue> v = read_json(c.text);
    ASSERT_EQ(v.has_value(), c.valid);
    if (!v) return;
    std::string out;
    write_json(*v, out);
    EXPECT_EQ(out, c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonRead,
    ::testing::Values(
        JsonCase{"object with every kind", R"( {"b":[1,-2,3.5,true,false,null],"a":"x"} )", true,
                 R"({"a":"x","b":[1,-2,3.5,true,false,null]})"},
        JsonCase{"escapes and a surrogate pair", R"("\u00e9\n\"\\\/\ud83d\ude00")", true,
                 "\"\u00e9\\n\\\"\\\\/\U0001F600\""},
        JsonCase{"lone surrogate becomes U+FFFD", R"("\ud800x")", true, "\"\uFFFDx\""},
        JsonCase{"invalid UTF-8 repaired", "\"a\xff\"", true, "\"a\uFFFD\""},
        JsonCase{"big integer becomes a double", "18446744073709551616", true,
                 "1.8446744073709552e+19"},
        JsonCase{"trailing text", "{} x", false, ""}, JsonCase{"trailing comma", "[1,]", false, ""},
        JsonCase{"raw control character in a string", "\"a\tb\"", false, ""},
        JsonCase{"leading zero", "01", false, ""}, JsonCase{"bad escape", R"("\q")", false, ""},
        JsonCase{"unquoted name", "{a:1}", false, ""},
        JsonCase{"nesting beyond the limit",
                 std::string(kJsonMaxDepth + 2, '[') + std::string(kJsonMaxDepth + 2, ']'), false,
                 ""},
        JsonCase{"empty", "", false, ""}),
    CaseName{});

// --- clients of the compositor --------------------------------------------------------------

struct ClientCase {
    const char* what;
    const char* app_id;
    std::vector<ClientProcess> clients;
    std::optional<std::int32_t> pid;
};

class ClientChoice : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientChoice, OnlyOneClearMatch) {
    EXPECT_EQ(choose_client_pid(GetParam().app_id, GetParam().clients), GetParam().pid);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ClientChoice,
    ::testing::Values(
        ClientCase{"executable name", "foot", {{5, "foot", {}}, {6, "waybar", {}}}, 5},
        ClientCase{"executable name without case", "Foot", {{5, "foot", {}}}, 5},
        ClientCase{
            "last part of a reverse-domain id", "org.gnome.Nautilus", {{7, "nautilus", {}}}, 7},
        ClientCase{
            "Flatpak id", "org.mozilla.firefox", {{8, "firefox-bin", "org.mozilla.firefox"}}, 8},
        ClientCase{"two processes match: no guess",
                   "foot",
                   {{5, "foot", {}}, {9, "foot", {}}},
                   std::nullopt},
        ClientCase{"one process listed twice", "foot", {{5, "foot", {}}, {5, "foot", {}}}, 5},
        ClientCase{"no match", "org.example.App", {{5, "foot", {}}}, std::nullopt},
        ClientCase{"empty app id", "", {{5, "", {}}}, std::nullopt}),
    CaseName{});

// --- the X server of XWayland -----------------------------------------------------------------

struct DisplayNameCase {
    const char* what;
    const char* display;
    std::optional<int> number;
};

class DisplayName : public ::testing::TestWithParam<DisplayNameCase> {};

TEST_P(DisplayName, OnlyLocalDisplaysHaveANumber) {
    EXPECT_EQ(local_display_number(GetParam().display), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(Displays, DisplayName,
                         ::testing::Values(DisplayNameCase{"plain", ":1", 1},
                                           DisplayNameCase{"with screen", ":12.0", 12},
                                           DisplayNameCase{"unix prefix", "unix:3", 3},
                                           DisplayNameCase{"remote host", "host:0", std::nullopt},
                                           DisplayNameCase{"path form", "/tmp/.X11-unix/X0",
                                                           std::nullopt},
                                           DisplayNameCase{"no number", ":", std::nullopt},
                                           DisplayNameCase{"bad screen", ":1.x", std::nullopt},
                                           DisplayNameCase{"sign", ":-1", std::nullopt},
                                           DisplayNameCase{"empty", "", std::nullopt}),
                         CaseName{});

struct XwaylandCase {
    const char* what;
    std::string cmdline;
    bool serves;
};

class XwaylandProcess : public ::testing::TestWithParam<XwaylandCase> {};

TEST_P(XwaylandProcess, IsXwaylandWithTheDisplayAsAnArgument) {
    EXPECT_EQ(is_xwayland_for(GetParam().cmdline, 1), GetParam().serves);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Processes, XwaylandProcess,
    ::testing::Values(
        XwaylandCase{"as wlroots starts it", "Xwayland\0:1\0-rootless\0-core\0-terminate\0"s, true},
        XwaylandCase{"full path, display last", "/usr/bin/Xwayland\0-rootless\0:1\0"s, true},
        XwaylandCase{"another display", "Xwayland\0:10\0-rootless\0"s, false},
        XwaylandCase{"another program", "Xvfb\0:1\0"s, false},
        XwaylandCase{"a name that only ends alike", "/opt/notXwayland\0:1\0"s, false},
        XwaylandCase{"the display only inside an argument", "Xwayland\0-display=:1\0"s, false},
        XwaylandCase{"empty", ""s, false}),
    CaseName{});

}  // namespace
}  // namespace strimlet
