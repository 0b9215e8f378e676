// The one clean-up every front window passes before use, whichever source gave it: application
// ids without control characters and within 255 bytes, titles within 1024 bytes, both valid
// UTF-8, and what the driver writes after it.
#include "window_focus/front_window_text.hpp"

#include <gtest/gtest.h>

#include "case_names.hpp"
#include "written_focus.hpp"

namespace strimlet {
namespace {

using testing::hostile_app_id;
using testing::hostile_app_id_as_written;
using testing::window;
using testing::written_focus_data;

struct IdCase {
    std::string what;
    std::string raw;
    std::optional<std::string> written;  // absent: the line has no application_bundle_id
};

class WrittenApplicationId : public ::testing::TestWithParam<IdCase> {};

// Any source, of any platform: the scripted one stands for a source that cleans nothing.
TEST_P(WrittenApplicationId, IsCleanedAndBoundedWhateverTheSourceGave) {
    const nlohmann::json data = written_focus_data(window(42, "app", GetParam().raw, "title"));
    if (!GetParam().written) {
        EXPECT_FALSE(data.contains("application_bundle_id")) << data.dump();
        return;
    }
    EXPECT_EQ(data.value("application_bundle_id", ""), *GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, WrittenApplicationId,
    ::testing::Values(
        IdCase{"plain id kept", "org.example.App", "org.example.App"},
        IdCase{"3000 characters with ESC BEL SOH", hostile_app_id(), hostile_app_id_as_written()},
        IdCase{"C1 controls and DEL go",
               "a\xc2\x85"
               "b\x7f"
               "c\xc2\x9b"
               "d",
               "abcd"},
        IdCase{"only control characters", "\x1b\x07\x01", std::nullopt},
        IdCase{"invalid UTF-8 repaired",
               "a\xff"
               "b",
               "a\xef\xbf\xbd"
               "b"},
        IdCase{"exactly 255 bytes kept", std::string(255, 'a'), std::string(255, 'a')},
        IdCase{"256 bytes cut", std::string(256, 'a'), std::string(255, 'a')}),
    CaseName{});

TEST(ShownFrontWindow, CutsTheTitleAtACharacterBoundaryAndKeepsTheRest) {
    FrontWindow raw = window(7, "proc\x01name", std::nullopt, std::string(1023, 't') + "\xc3\xa9");
    raw.snapshot.workspace_hint = WorkspaceContext::editor;
    const FrontWindow shown = shown_front_window(raw);
    EXPECT_EQ(shown.window_title, std::string(1023, 't'));
    EXPECT_EQ(shown.snapshot.bundle_id, std::nullopt);
    EXPECT_EQ(shown.snapshot.pid, 7);
    EXPECT_EQ(shown.snapshot.process_name, "proc\x01name");  // only ever hashed
    EXPECT_EQ(shown.snapshot.workspace_hint, WorkspaceContext::editor);

    EXPECT_EQ(shown_front_window(window(7, "p", "id", "a\xff")).window_title, "a\xef\xbf\xbd");
    EXPECT_EQ(shown_front_window(window(7, "p", "id", "")).window_title, "");
}

}  // namespace
}  // namespace strimlet
