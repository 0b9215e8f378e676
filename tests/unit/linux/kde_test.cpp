// The KWin script route's texts: the script names only a well-formed unique bus name (it is
// written into the script's code), and a report reads into the facts a snapshot is made of.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_names.hpp"
#include "platform/linux/kde/kwin_focus_report.hpp"
#include "written_focus.hpp"

namespace strimlet {
namespace {

TEST(KwinReportScript, NamesTheObserverAndWhereToCall) {
    const std::optional<std::string> script = kwin_report_script(":1.42");
    ASSERT_TRUE(script.has_value());
    EXPECT_NE(script->find("var observer = \":1.42\";"), std::string::npos);
    EXPECT_NE(script->find(kKwinReportPath), std::string::npos);
    EXPECT_NE(script->find(kKwinReportInterface), std::string::npos);
    EXPECT_NE(script->find("clientActivated"), std::string::npos);
    EXPECT_NE(script->find("windowActivated"), std::string::npos);
}

struct NameCase {
    std::string what;
    std::string name;
};

class KwinReportScriptRefuses : public ::testing::TestWithParam<NameCase> {};

TEST_P(KwinReportScriptRefuses, AnythingButAUniqueName) {
    EXPECT_EQ(kwin_report_script(GetParam().name), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Names, KwinReportScriptRefuses,
                         ::testing::Values(NameCase{"empty", ""}, NameCase{"colon alone", ":"},
                                           NameCase{"well-known name", "org.kde.KWin"},
                                           NameCase{"quote that would end the string",
                                                    ":1.2\"; workspace.activeClient = null; \""},
                                           NameCase{"line break", ":1.2\nevil()"},
                                           NameCase{"backslash", ":1.2\\"},
                                           NameCase{"too long", ":" + std::string(255, '1')}),
                         CaseName{});

struct ReportCase {
    std::string what;
    KwinReport report;
    std::optional<KwinWindowFacts> expected;
};

class KwinReportReading : public ::testing::TestWithParam<ReportCase> {};

TEST_P(KwinReportReading, ReadsTheFacts) {
    const ReportCase& c = GetParam();
    const auto facts = read_kwin_report(c.report);
    ASSERT_EQ(facts.has_value(), c.expected.has_value());
    if (!facts) return;
    EXPECT_EQ(facts->pid, c.expected->pid);
    EXPECT_EQ(facts->app_id, c.expected->app_id);
    EXPECT_EQ(facts->x11_class, c.expected->x11_class);
    EXPECT_EQ(facts->x11_instance, c.expected->x11_instance);
    EXPECT_EQ(facts->title, c.expected->title);
}

// pid, desktop file, resource class, resource name, "x11", caption
INSTANTIATE_TEST_SUITE_P(
    Reports, KwinReportReading,
    ::testing::Values(
        ReportCase{
            "Wayland window with a desktop file",
            {"501", "org.xfce.mousepad", "mousepad", "mousepad", "", "Untitled 1"},
            KwinWindowFacts{501, "org.xfce.mousepad", std::nullopt, std::nullopt, "Untitled 1"}},
        ReportCase{"Wayland window without one keeps its app id",
                   {"502", "", "zenity", "zenity", "", "Dialog"},
                   KwinWindowFacts{502, "zenity", std::nullopt, std::nullopt, "Dialog"}},
        ReportCase{"XWayland window keeps class and instance apart",
                   {"77", "", "xterm", "xterm", "x11", "bash"},
                   KwinWindowFacts{77, "", "xterm", "xterm", "bash"}},
        ReportCase{"XWayland window with a desktop file",
                   {"78", "org.kde.konsole", "konsole", "konsole", "x11", ""},
                   KwinWindowFacts{78, "org.kde.konsole", "konsole", "konsole", ""}},
        ReportCase{"no active window", {"", "", "", "", "", ""}, std::nullopt},
        ReportCase{"pid zero is unknown",
                   {"0", "", "x", "", "", ""},
                   KwinWindowFacts{0, "x", std::nullopt, std::nullopt, ""}},
        ReportCase{"negative pid is unknown",
                   {"-5", "", "x", "", "", ""},
                   KwinWindowFacts{0, "x", std::nullopt, std::nullopt, ""}},
        ReportCase{"pid as a double is unknown",
                   {"12.5", "", "x", "", "", ""},
                   KwinWindowFacts{0, "x", std::nullopt, std::nullopt, ""}},
        ReportCase{"pid beyond 32 bits is unknown",
                   {"4294967297", "", "x", "", "", ""},
                   KwinWindowFacts{0, "x", std::nullopt, std::nullopt, ""}},
        ReportCase{"plus sign is unknown",
                   {"+12", "", "x", "", "", ""},
                   KwinWindowFacts{0, "x", std::nullopt, std::nullopt, ""}},
        ReportCase{
            "invalid UTF-8 repaired",
            {"9", "", "a\xff", "", "", "t\xc3"},
            KwinWindowFacts{9, "a\xef\xbf\xbd", std::nullopt, std::nullopt, "t\xef\xbf\xbd"}}),
    CaseName{});

// A report over the session bus has no length bound: whatever a client calls itself reaches the
// line only cleaned and bounded, whether KWin gives it as a desktop file or an X11 class.
TEST(KwinReportToLine, AHostileIdIsWrittenCleanedAndBounded) {
    const std::string hostile = testing::hostile_app_id();
    const KwinReport reports[] = {
        {"0", hostile, "foot", "foot", "", hostile},
        {"0", "", hostile, hostile, "x11", hostile},
    };
    for (const KwinReport& report : reports) {
        const auto facts = read_kwin_report(report);
        ASSERT_TRUE(facts.has_value());
        KwinWindowNamer namer(nullptr);
        const nlohmann::json data = testing::written_focus_data(namer.name(*facts));
        EXPECT_EQ(data.value("application_bundle_id", ""), testing::hostile_app_id_as_written())
            << report.x11;
    }
}

}  // namespace
}  // namespace strimlet
