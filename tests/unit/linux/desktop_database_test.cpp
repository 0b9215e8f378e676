// The desktop database: the entry parser, the folders it reads, how files claim ids, and how a
// window's ids lead to its entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "case_names.hpp"
#include "common/safe_file_read.hpp"
#include "platform/linux/desktop/desktop_app_resolver.hpp"

namespace strimlet {
namespace {

namespace fs = std::filesystem;
using W = WorkspaceContext;

// ---- the parser -----------------------------------------------------------------------------

struct ParseCase {
    const char* what;
    std::string text;
    bool has_group;
    bool application = false;
    bool hidden = false;
    bool no_display = false;
    std::string wm_class = {};
    std::vector<std::string> categories = {};
};

class EntryParser : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EntryParser, ReadsTheMainGroupOnly) {
    const ParseCase& c = GetParam();
    const std::optional<DesktopEntry> e = parse_desktop_entry(c.text);
    ASSERT_EQ(e.has_value(), c.has_group) << c.what;
    if (!e) return;
    EXPECT_EQ(e->application, c.application) << c.what;
    EXPECT_EQ(e->hidden, c.hidden) << c.what;
    EXPECT_EQ(e->no_display, c.no_display) << c.what;
    EXPECT_EQ(e->startup_wm_class, c.wm_class) << c.what;
    EXPECT_EQ(e->categories, c.categories) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Files, EntryParser,
    ::testing::Values(
        ParseCase{"plain application",
                  "[Desktop Entry]\nType=Application\nName=XTerm\nStartupWMClass=XTerm\n"
                  "Categories=System;TerminalEmulator;\n",
                  true,
                  true,
                  false,
                  false,
                  "XTerm",
                  {"System", "TerminalEmulator"}},
        ParseCase{
            "comments, blank lines, spaces around = and CRLF",
            "# a comment\r\n\r\n[Desktop Entry]\r\n  # indented comment\r\nType = Application\r\n"
            "Categories = Utility;TextEditor\r\n",
            true,
            true,
            false,
            false,
            "",
            {"Utility", "TextEditor"}},
        ParseCase{"localised keys are other keys",
                  "[Desktop Entry]\nType=Application\nCategories[de]=Spiel;\n"
                  "StartupWMClass[fr]=Autre\nCategories=Network;WebBrowser;\n",
                  true,
                  true,
                  false,
                  false,
                  "",
                  {"Network", "WebBrowser"}},
        ParseCase{"hidden and nodisplay",
                  "[Desktop Entry]\nType=Application\nHidden=true\nNoDisplay=true\n", true, true,
                  true, true},
        ParseCase{"only the literal true counts",
                  "[Desktop Entry]\nType=Application\nHidden=True\n", true, true, false},
        ParseCase{"keys of other groups are ignored",
                  "[Desktop Entry]\nType=Application\nCategories=Office;\n"
                  "[Desktop Action new-window]\nCategories=Game;\nStartupWMClass=Other\n",
                  true,
                  true,
                  false,
                  false,
                  "",
                  {"Office"}},
        ParseCase{"keys before the group are ignored",
                  "Type=Application\nStartupWMClass=Early\n[Desktop Entry]\nType=Link\n", true},
        ParseCase{"malformed lines are skipped",
                  "[Desktop Entry]\n=novalue\nno equals sign\n[broken\nType=Application\n"
                  "\xFF\xFE=\xFF\nStartupWMClass=Good\n",
                  true, true, false, false, "Good"},
        ParseCase{
            "first of a duplicated key wins",
            "[Desktop Entry]\nType=Application\nStartupWMClass=First\nStartupWMClass=Second\n",
            true, true, false, false, "First"},
        ParseCase{"a second main group does not count",
                  "[Desktop Entry]\nType=Application\n[Desktop Entry]\nStartupWMClass=Late\n", true,
                  true},
        ParseCase{"escapes in strings and lists",
                  "[Desktop Entry]\nType=Application\nStartupWMClass=My\\sApp\n"
                  "Categories=A\\;B;;C;\n",
                  true,
                  true,
                  false,
                  false,
                  "My App",
                  {"A;B", "C"}},
        ParseCase{"link entries name no program", "[Desktop Entry]\nType=Link\nURL=https://x\n",
                  true, false},
        ParseCase{"no type", "[Desktop Entry]\nName=Nothing\n", true, false},
        ParseCase{"no main group", "[Other]\nType=Application\n", false},
        ParseCase{"empty file", "", false}),
    CaseName{});

TEST(ExecProgram, IsTheFirstWordsFileNamePastEnv) {
    const struct {
        const char* exec;
        std::optional<std::string> program;
    } cases[] = {
        {"gedit %U", "gedit"},
        {"/usr/bin/mousepad %F", "mousepad"},
        {"  spaced\targs", "spaced"},
        {"\"/opt/My App/bin/run\" %u", "run"},
        {"\"/opt/q\\\"d/app\"", "app"},
        {"env GTK_THEME=Adwaita:dark LANG=C /usr/bin/foot", "foot"},
        {"/usr/bin/env -u SESSION_MANAGER -i kate -b", "kate"},
        {"env", std::nullopt},
        {"env A=1", std::nullopt},
        {"", std::nullopt},
        {"\"/unclosed quote", std::nullopt},
        {"/opt/folder/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(exec_program_name(c.exec), c.program) << c.exec;
}

TEST(ExecProgram, TheEntryKeepsExecThenTryExecOnce) {
    using V = std::vector<std::string>;
    const auto programs = [](std::string_view keys) {
        return parse_desktop_entry("[Desktop Entry]\nType=Application\n" + std::string(keys))
            ->programs;
    };
    EXPECT_EQ(programs("TryExec=gnome-terminal\nExec=gnome-terminal\n"), V{"gnome-terminal"});
    EXPECT_EQ(programs("Exec=env X=1 /usr/bin/a %f\nTryExec=/usr/bin/b\n"), (V{"a", "b"}));
    EXPECT_EQ(programs("Exec=\"/opt/my\\sdir/app\"\nExec=second\n"), V{"app"});
    EXPECT_EQ(programs("Exec[de]=lokal\n"), V{});
    EXPECT_EQ(programs(""), V{});
}

TEST(DesktopFileId, IsTheRelativePathWithDashes) {
    EXPECT_EQ(desktop_file_id("org.gnome.gedit.desktop"), "org.gnome.gedit");
    EXPECT_EQ(desktop_file_id("kde4/kate.desktop"), "kde4-kate");
    EXPECT_EQ(desktop_file_id("readme.txt"), std::nullopt);
    EXPECT_EQ(desktop_file_id(".desktop"), std::nullopt);
}

// ---- the folders ------------------------------------------------------------------------------

TEST(ApplicationFolders, FollowTheBaseDirectoryOrderWithExportsAfter) {
    const std::vector<std::string> defaults =
        application_folders(std::nullopt, std::nullopt, "/home/u");
    EXPECT_EQ(
        defaults,
        (std::vector<std::string>{
            "/home/u/.local/share/applications", "/usr/local/share/applications",
            "/usr/share/applications", "/home/u/.local/share/flatpak/exports/share/applications",
            "/var/lib/flatpak/exports/share/applications", "/var/lib/snapd/desktop/applications"}));
    // Relative entries are ignored, trailing slashes dropped, each folder listed once.
    const std::vector<std::string> set = application_folders(
        "/x/data/", "relative:/var/lib/flatpak/exports/share/:/opt/share::/opt/share", "/home/u");
    EXPECT_EQ(set, (std::vector<std::string>{
                       "/x/data/applications", "/var/lib/flatpak/exports/share/applications",
                       "/opt/share/applications", "/x/data/flatpak/exports/share/applications",
                       "/var/lib/snapd/desktop/applications"}));
    EXPECT_EQ(application_folders("relative", "", std::nullopt)[0],
              "/usr/local/share/applications");
}

// ---- the database and the resolver ------------------------------------------------------------

DesktopDatabase database_of(std::initializer_list<std::pair<std::string, std::string>> files) {
    DesktopDatabase db;
    for (const auto& [id, text] : files) db.add(id, parse_desktop_entry(text));
    return db;
}

std::string app(std::string_view categories, std::string_view wm_class = "",
                std::string_view extra = "") {
    std::string text =
        "[Desktop Entry]\nType=Application\nCategories=" + std::string(categories) + "\n";
    if (!wm_class.empty()) text += "StartupWMClass=" + std::string(wm_class) + "\n";
    return text + std::string(extra);
}

const DesktopDatabase& sample() {
    static const DesktopDatabase db = database_of({
        {"debian-xterm", app("System;TerminalEmulator;", "XTerm")},
        {"org.xfce.mousepad", app("Utility;TextEditor;GTK;")},
        {"chromium", app("Network;WebBrowser;", "chromium")},
        {"firefox-esr", app("Network;WebBrowser;")},
        {"org.kde.konsole", app("Qt;KDE;System;TerminalEmulator;")},
        {"org.mozilla.firefox", app("Network;WebBrowser;")},
        {"slack_slack", app("Network;InstantMessaging;")},
        {"chrome-cifhbcnohmdccbgoicgdjpfamggdegmo-Default",
         app("Network;", "crx_cifhbcnohmdccbgoicgdjpfamggdegmo")},
        {"featherpad", app("Qt;Utility;TextEditor;")},
        {"python3.11", app("Development;")},
        {"code", app("TextEditor;Development;IDE;", "Code")},
        {"quiet", app("Utility;", "", "NoDisplay=true\n")},
        {"gone", app("Network;WebBrowser;", "Gone", "Hidden=true\n")},
    });
    return db;
}

struct ResolveCase {
    const char* what;
    WindowAppIds ids;
    std::optional<std::string> desktop_id;
    std::optional<WorkspaceContext> kind;
};

class Resolver : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolver, FollowsTheIdsInOrder) {
    const ResolveCase& c = GetParam();
    const std::optional<ResolvedApp> found = resolve_window_app(sample(), c.ids);
    ASSERT_EQ(found.has_value(), c.desktop_id.has_value()) << c.what;
    if (!found) return;
    EXPECT_EQ(found->desktop_id, *c.desktop_id) << c.what;
    EXPECT_EQ(found->workspace_kind, c.kind) << c.what;
}

const std::nullopt_t none = std::nullopt;

WindowAppIds x11(std::optional<std::string> cls, std::optional<std::string> instance,
                 std::optional<std::string> exe = none) {
    return WindowAppIds{none, none, none, std::move(cls), std::move(instance), std::move(exe)};
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Resolver,
    ::testing::Values(
        ResolveCase{"GTK application id",
                    {"org.xfce.mousepad", none, none, "Mousepad", "mousepad"},
                    "org.xfce.mousepad",
                    W::editor},
        ResolveCase{"application id wins over the class",
                    {"org.xfce.mousepad", none, none, "XTerm"},
                    "org.xfce.mousepad",
                    W::editor},
        ResolveCase{
            "Wayland app_id in other case", {"ORG.KDE.KONSOLE"}, "org.kde.konsole", W::terminal},
        ResolveCase{"KDE desktop file with suffix",
                    {none, "org.kde.konsole.desktop"},
                    "org.kde.konsole",
                    W::terminal},
        ResolveCase{"unknown application id falls through to the class",
                    {"org.example.Nothing", none, none, "XTerm", "xterm"},
                    "debian-xterm",
                    W::terminal},
        ResolveCase{"Flatpak id",
                    {none, none, "org.mozilla.firefox", "firefox", "Navigator"},
                    "org.mozilla.firefox",
                    W::browser},
        ResolveCase{"snap name", {none, none, "slack", "Slack", "slack"}, "slack_slack", none},
        ResolveCase{"StartupWMClass against the class", x11("XTerm", "xterm", "xterm"),
                    "debian-xterm", W::terminal},
        ResolveCase{"StartupWMClass without case (KWin)", x11("xterm", "xterm"), "debian-xterm",
                    W::terminal},
        ResolveCase{"desktop-file id against the class",
                    x11("FeatherPad", "featherpad", "featherpad"), "featherpad", W::editor},
        ResolveCase{"desktop-file id against the instance",
                    x11("Navigator-x", "firefox-esr", "firefox"), "firefox-esr", W::browser},
        ResolveCase{"an instance that repeats the executable is not matched",
                    x11("com.apple.Terminal", "featherpad", "featherpad"), none, none},
        ResolveCase{"a class of its own keeps its name", x11("com.google.Chrome", "xterm", "xterm"),
                    none, none},
        ResolveCase{"no instance is matched when the executable is not known",
                    x11("us.zoom.xos", "xterm", none), none, none},
        ResolveCase{"web app: StartupWMClass against the instance first",
                    x11("Chromium", "crx_cifhbcnohmdccbgoicgdjpfamggdegmo", "chromium"),
                    "chrome-cifhbcnohmdccbgoicgdjpfamggdegmo-Default", none},
        ResolveCase{"IDE", x11("Code", "code", "code"), "code", W::editor},
        ResolveCase{"Development alone is no editor", x11("python3.11", "x"), "python3.11", none},
        ResolveCase{"NoDisplay entries still name their program", x11("quiet", "q"), "quiet", none},
        ResolveCase{"hidden entries name nothing", x11("Gone", "gone"), none, none},
        ResolveCase{"no ids", WindowAppIds{}, none, none},
        ResolveCase{"empty ids", {"", "", "", "", "", ""}, none, none}),
    CaseName{});

// ---- an application id that names no entry ---------------------------------------------------

// The bus daemon's side, as a table of names and the pids that hold them.
class FakeBusNames final : public BusNameOwners {
  public:
    explicit FakeBusNames(std::map<std::string, std::int32_t> owners)
        : owners_(std::move(owners)) {}
    std::vector<std::string> well_known_names() override {
        ++asked;
        std::vector<std::string> names;
        for (const auto& [name, pid] : owners_) names.push_back(name);
        return names;
    }
    std::optional<std::int32_t> owner_pid(const std::string& name) override {
        const auto it = owners_.find(name);
        if (it == owners_.end()) return std::nullopt;
        return it->second;
    }
    int asked = 0;

  private:
    std::map<std::string, std::int32_t> owners_;
};

const DesktopDatabase& programs_sample() {
    static const DesktopDatabase db = database_of({
        {"org.gnome.gedit", app("GNOME;GTK;Utility;TextEditor;", "", "Exec=gedit %U\n")},
        {"org.gnome.Terminal",
         app("GNOME;GTK;System;TerminalEmulator;", "", "Exec=gnome-terminal\n")},
        {"org.xfce.mousepad", app("Utility;TextEditor;GTK;", "", "Exec=mousepad %F\n")},
        {"debian-xterm", app("System;TerminalEmulator;", "XTerm", "Exec=xterm\n")},
        {"org.example.Viewer", app("Graphics;", "ViewerMain", "Exec=viewer\n")},
        {"gedit-plugins-tool", app("Utility;", "gedit-legacy")},
        {"launched-one", app("Game;", "", "Exec=shared-launcher one\n")},
        {"launched-two", app("Game;", "", "Exec=shared-launcher two\n")},
        {"org.example.Tried", app("Office;", "", "Exec=wrapper tried\nTryExec=/usr/bin/tried\n")},
        {"org.example.Env", app("Office;", "", "Exec=env FOO=1 /opt/bin/envapp %u\n")},
    });
    return db;
}

struct AppIdCase {
    const char* what;
    std::string app_id;
    std::optional<std::int32_t> pid;
    std::optional<std::string> desktop_id;
    std::optional<WorkspaceContext> kind;
};

class AppIdOwner : public ::testing::TestWithParam<AppIdCase> {};

TEST_P(AppIdOwner, BusNameThenStartupWmClassThenUniqueExec) {
    const AppIdCase& c = GetParam();
    // gnome-terminal-server (pid 40) holds the terminal's id; gedit (pid 50) its own; pid 60
    // holds a name that is no desktop id.
    FakeBusNames bus({{"org.gnome.Terminal", 40},
                      {"org.gnome.gedit", 50},
                      {"org.example.NoEntry", 60},
                      {"org.freedesktop.Notifications", 60}});
    WindowAppIds ids;
    ids.application_id = c.app_id;
    ids.pid = c.pid;
    const std::optional<ResolvedApp> found = resolve_window_app(programs_sample(), ids, &bus);
    ASSERT_EQ(found.has_value(), c.desktop_id.has_value())
        << c.what << (found ? ": " + found->desktop_id : "");
    if (!found) return;
    EXPECT_EQ(found->desktop_id, *c.desktop_id) << c.what;
    EXPECT_EQ(found->workspace_kind, c.kind) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Ids, AppIdOwner,
    ::testing::Values(
        AppIdCase{"bus name held by the window's process", "gnome-terminal-server", 40,
                  "org.gnome.Terminal", W::terminal},
        AppIdCase{"bus name held by another process is not believed", "gnome-terminal-server", 41,
                  none, none},
        AppIdCase{"no pid, no bus name", "gnome-terminal-server", none, none, none},
        AppIdCase{"a held name that is no desktop id names nothing", "something", 60, none, none},
        AppIdCase{"bus name before StartupWMClass", "gedit-legacy", 50, "org.gnome.gedit",
                  W::editor},
        AppIdCase{"StartupWMClass without the bus name", "gedit-legacy", 51, "gedit-plugins-tool",
                  none},
        AppIdCase{"StartupWMClass without case", "viewermain", 70, "org.example.Viewer", none},
        AppIdCase{"XWayland class as app id finds StartupWMClass", "XTerm", 71, "debian-xterm",
                  W::terminal},
        AppIdCase{"bus name before Exec", "gedit", 50, "org.gnome.gedit", W::editor},
        AppIdCase{"the one entry starting the program", "mousepad", 72, "org.xfce.mousepad",
                  W::editor},
        AppIdCase{"Exec without a pid", "mousepad", none, "org.xfce.mousepad", W::editor},
        AppIdCase{"Exec past env", "envapp", 73, "org.example.Env", none},
        AppIdCase{"TryExec", "tried", 74, "org.example.Tried", none},
        AppIdCase{"a program several entries start names none", "shared-launcher", 75, none, none},
        AppIdCase{"the program that starts another names nothing", "gnome-terminal-server", 76,
                  none, none},
        AppIdCase{"the id itself first", "ORG.XFCE.MOUSEPAD", 50, "org.xfce.mousepad", W::editor}),
    CaseName{});

TEST(AppIdOwner, TheBusIsAskedOnlyForAnIdThatNamesNoEntry) {
    FakeBusNames bus({{"org.gnome.gedit", 50}});
    WindowAppIds ids;
    ids.application_id = "org.xfce.mousepad";
    ids.pid = 50;
    ASSERT_TRUE(resolve_window_app(programs_sample(), ids, &bus));
    EXPECT_EQ(bus.asked, 0);
    ids.application_id = "gedit";
    ASSERT_TRUE(resolve_window_app(programs_sample(), ids, &bus));
    EXPECT_EQ(bus.asked, 1);
}

TEST(DesktopDatabase, TheFirstFolderOfAnIdDecidesAndHiddenMasks) {
    DesktopDatabase db;
    db.add("firefox-esr", parse_desktop_entry("[Desktop Entry]\nType=Application\nHidden=true\n"));
    db.add("firefox-esr", parse_desktop_entry(app("Network;WebBrowser;")));
    db.add("chromium", parse_desktop_entry(app("Network;WebBrowser;")));
    db.add("chromium", parse_desktop_entry(app("Game;")));
    db.add("broken", std::nullopt);
    db.add("broken", parse_desktop_entry(app("Game;")));
    EXPECT_EQ(db.find_by_id("firefox-esr"), nullptr);
    EXPECT_EQ(db.find_by_id("broken"), nullptr);
    ASSERT_NE(db.find_by_id("Chromium"), nullptr);
    EXPECT_EQ(db.find_by_id("Chromium")->categories,
              (std::vector<std::string>{"Network", "WebBrowser"}));
    EXPECT_EQ(db.size(), 1u);
    EXPECT_EQ(db.files_offered(), 3u);
}

TEST(WorkspaceKind, FromCategoriesInOrderOfPrecedence) {
    using V = std::vector<std::string>;
    EXPECT_EQ(workspace_kind_from_categories(V{"System", "TerminalEmulator"}), W::terminal);
    EXPECT_EQ(workspace_kind_from_categories(V{"Network", "WebBrowser"}), W::browser);
    EXPECT_EQ(workspace_kind_from_categories(V{"Utility", "TextEditor"}), W::editor);
    EXPECT_EQ(workspace_kind_from_categories(V{"Development", "IDE"}), W::editor);
    EXPECT_EQ(workspace_kind_from_categories(V{"TextEditor", "TerminalEmulator"}), W::terminal);
    EXPECT_EQ(workspace_kind_from_categories(V{"Development"}), std::nullopt);
    EXPECT_EQ(workspace_kind_from_categories(V{"texteditor"}), std::nullopt);
    EXPECT_EQ(workspace_kind_from_categories(V{}), std::nullopt);
}

// ---- loading from real folders ----------------------------------------------------------------

class TempTree : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/strimlet-desktop-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const std::string& rel, const std::string& text) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    fs::path root_;
};

TEST_F(TempTree, LoadsEveryFolderInOrderOfTrust) {
    write("home/applications/firefox-esr.desktop",
          "[Desktop Entry]\nType=Application\nHidden=true\n");
    write("home/applications/kde4/kate.desktop", app("Utility;TextEditor;"));
    write("home/applications/notes.txt", app("Game;"));
    write("usr/applications/firefox-esr.desktop", app("Network;WebBrowser;"));
    write("usr/applications/debian-xterm.desktop", app("System;TerminalEmulator;", "XTerm"));
    write("usr/applications/big.desktop", app("Game;") + std::string(300 * 1024, '#'));
    write("flatpak/org.mozilla.firefox.desktop", app("Network;WebBrowser;"));
    // Flatpak exports its entries as links into its installations: followed.
    fs::create_directories(root_ / "usr/applications");
    fs::create_symlink(root_ / "flatpak/org.mozilla.firefox.desktop",
                       root_ / "usr/applications/org.mozilla.firefox.desktop");
    // Something that is not a regular file is never read (a FIFO would block).
    ASSERT_EQ(::mkfifo((root_ / "usr/applications/fifo.desktop").c_str(), 0600), 0);

    const DesktopDatabase db =
        load_desktop_database({(root_ / "home/applications").string(), (root_ / "missing").string(),
                               (root_ / "usr/applications").string()});
    EXPECT_EQ(db.find_by_id("firefox-esr"), nullptr);  // masked by the user's hidden entry
    ASSERT_NE(db.find_by_id("kde4-kate"), nullptr);
    ASSERT_NE(db.find_by_id("org.mozilla.firefox"), nullptr);
    ASSERT_NE(db.find_by_startup_wm_class("xterm"), nullptr);
    EXPECT_EQ(db.find_by_startup_wm_class("xterm")->id, "debian-xterm");
    EXPECT_EQ(db.find_by_id("big"), nullptr);
    EXPECT_EQ(db.find_by_id("fifo"), nullptr);
    EXPECT_EQ(db.size(), 3u);
}

TEST_F(TempTree, BoundedReadsRefuseWhatIsNotASmallRegularFile) {
    write("small", "hello");
    write("large", std::string(2000, 'x'));
    fs::create_symlink(root_ / "small", root_ / "link");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    const auto read = [&](const char* name, FinalLink links) {
        const SafeFileRead r = safe_read_file((root_ / name).string(), 1000, links);
        return r.ok() ? std::optional<std::string>(r.bytes) : std::nullopt;
    };
    EXPECT_EQ(read("small", FinalLink::refuse), "hello");
    EXPECT_EQ(read("link", FinalLink::follow), "hello");
    EXPECT_EQ(read("link", FinalLink::refuse), std::nullopt);
    EXPECT_EQ(read("large", FinalLink::follow), std::nullopt);
    EXPECT_EQ(read("fifo", FinalLink::follow), std::nullopt);
    EXPECT_EQ(read("missing", FinalLink::follow), std::nullopt);
    EXPECT_FALSE(safe_read_file(root_.string(), 1000, FinalLink::follow).ok());
    // Files of /proc report no size and are read to their end, within the bound.
    const SafeFileRead status = safe_read_file("/proc/self/status", 64 * 1024, FinalLink::refuse);
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status.bytes.find("Pid:"), std::string::npos);
}

TEST_F(TempTree, TheResolverSeesAReplacedDatabase) {
    DesktopAppResolver resolver(std::make_shared<const DesktopDatabase>());
    EXPECT_EQ(resolver.resolve(x11("XTerm", "xterm")), std::nullopt);
    write("apps/debian-xterm.desktop", app("System;TerminalEmulator;", "XTerm"));
    resolver.replace(std::make_shared<const DesktopDatabase>(
        load_desktop_database({(root_ / "apps").string()})));
    const std::optional<ResolvedApp> found = resolver.resolve(x11("XTerm", "xterm"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->desktop_id, "debian-xterm");
}

}  // namespace
}  // namespace strimlet
