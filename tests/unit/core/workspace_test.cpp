#include "window_focus/workspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "case_names.hpp"
#include "window_focus/process_name_hash.hpp"

namespace strimlet {
namespace {

struct ClassifyCase {
    std::optional<std::string> bundle;
    std::string name;
    std::optional<std::string> studio;
    WorkspaceContext expected;
};

class Classification : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classification, FirstMatchingRuleDecides) {
    const auto& c = GetParam();
    EXPECT_EQ(classify_workspace_with(c.bundle.value_or(""), c.name, c.studio), c.expected)
        << c.bundle.value_or("<none>") << " / " << c.name;
}

using W = WorkspaceContext;
const std::nullopt_t none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Rules, Classification,
    ::testing::Values(ClassifyCase{"com.apple.Terminal", "anything", none, W::terminal},
                      ClassifyCase{"com.googlecode.iTerm2", "x", none, W::terminal},
                      ClassifyCase{"com.example.iterm", "Shell", none, W::other},
                      ClassifyCase{"com.example.iterm", "ITerm Shell", none, W::terminal},
                      ClassifyCase{none, "gnome-terminal-server", none, W::terminal},
                      ClassifyCase{"com.google.Chrome", "chrome", none, W::browser},
                      ClassifyCase{"com.google.Chrome.beta", "chrome", none, W::browser},
                      ClassifyCase{"com.apple.Safari", "Safari", none, W::browser},
                      ClassifyCase{"com.apple.Safari.extra", "Safari", none, W::other},
                      ClassifyCase{"org.mozilla.Firefox", "firefox", none, W::browser},
                      ClassifyCase{"org.example.firefox", "firefox", none, W::other},
                      ClassifyCase{"com.microsoft.VSCode", "Electron", none, W::editor},
                      ClassifyCase{"company.thebrowser.Browser", "Arc", none, W::browser},
                      ClassifyCase{"com.todesktop.230313mzl4w4u92", "x", none, W::editor},
                      ClassifyCase{"dev.zed.Zed", "zed", none, W::editor},
                      ClassifyCase{none, "Cursor", none, W::editor},
                      ClassifyCase{none, "Code Helper", none, W::editor},
                      ClassifyCase{none, "Code Helper (GPU)", none, W::other},
                      ClassifyCase{"com.example.studio", "Studio", "com.example.studio", W::studio},
                      ClassifyCase{"com.example.Studio", "Studio", "com.example.studio", W::other},
                      ClassifyCase{none, "Studio", "", W::other},
                      ClassifyCase{"com.tavik.desktop", "x", none, W::studio},
                      ClassifyCase{"com.apple.Terminal", "x", "com.apple.Terminal", W::terminal},
                      ClassifyCase{"com.example.app", "cursor", "com.example.app", W::editor},
                      // Characters whose lower case is ASCII take part in the name rules.
                      ClassifyCase{none, "\xC4\xB0TERM", none, W::other},
                      ClassifyCase{none, "TERMINAL \xE2\x84\xAA", none, W::terminal},
                      ClassifyCase{none,
                                   "CODE HEL\xE2\x84\xAA"
                                   "ER",
                                   none, W::other},
                      ClassifyCase{none, "code helper", none, W::editor},
                      ClassifyCase{none, "Visual Studio \xE2\x84\xAA", none, W::other}),
    CaseName{});

TEST(Classification, ReadsTheStudioVariableOnEveryCall) {
    ::setenv("TAVIK_STUDIO_BUNDLE_ID", "com.example.studio", 1);
    EXPECT_EQ(classify_workspace(std::string("com.example.studio"), "Studio"), W::studio);
    ::setenv("TAVIK_STUDIO_BUNDLE_ID", "", 1);
    EXPECT_EQ(classify_workspace(std::string("com.example.studio"), "Studio"), W::other);
    ::setenv("TAVIK_STUDIO_BUNDLE_ID", "\xFF", 1);
    EXPECT_EQ(classify_workspace(std::string("\xFF"), "Studio"), W::other);
    ::unsetenv("TAVIK_STUDIO_BUNDLE_ID");
    EXPECT_EQ(classify_workspace(std::nullopt, "Studio"), W::other);
}

TEST(Classification, ThePlatformHintDecidesOnlyWhatTheRulesLeaveOther) {
    ::unsetenv("TAVIK_STUDIO_BUNDLE_ID");
    const auto app = [](std::optional<std::string> bundle, std::string name,
                        std::optional<WorkspaceContext> hint) {
        return FrontAppSnapshot{std::move(name), std::move(bundle), 7, hint};
    };
    EXPECT_EQ(classify_front_app(app("debian-xterm", "xterm", W::terminal)), W::terminal);
    EXPECT_EQ(classify_front_app(app("org.xfce.mousepad", "mousepad", W::editor)), W::editor);
    EXPECT_EQ(classify_front_app(app("chromium", "chromium", std::nullopt)), W::other);
    // A rule that holds wins over the hint.
    EXPECT_EQ(classify_front_app(app("com.google.Chrome", "chrome", W::editor)), W::browser);
    EXPECT_EQ(classify_front_app(app(std::nullopt, "cursor", W::terminal)), W::editor);
    // The host's studio comes before "other", so its id stays studio whatever the categories.
    ::setenv("TAVIK_STUDIO_BUNDLE_ID", "org.example.Studio", 1);
    EXPECT_EQ(classify_front_app(app("org.example.Studio", "studio", W::editor)), W::studio);
    ::unsetenv("TAVIK_STUDIO_BUNDLE_ID");
    EXPECT_EQ(classify_front_app(app("org.example.Studio", "studio", W::editor)), W::editor);
}

TEST(ProcessNameHash, IsKeyedLowercaseHex) {
    const std::string a = process_name_hmac("secret-1", "Terminal").value();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, process_name_hmac("secret-2", "Terminal").value());
    EXPECT_NE(a, process_name_hmac("secret-1", "terminal").value());
    EXPECT_EQ(process_name_hmac("", "").value(),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(process_name_hmac("Jefe", "what do ya want for nothing?").value(),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace strimlet
