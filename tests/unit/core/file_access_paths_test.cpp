/*
 * Checks the pure path helpers: extension extraction, final-name lookup, normalisation,
 * component-wise prefix matching, parent climbing, home-relative reporting and the repository id
 * hash. The rule running through them is that paths are compared by components, not by raw text.
 * Doubled, trailing and "." separators vanish, and ".." ends a name rather than being resolved.
 */
#include <gtest/gtest.h>

#include "case_names.hpp"
#include "file_access/paths.hpp"
#include "file_access/repository.hpp"

namespace strimlet {
namespace {

// A path and the extension it must yield, an empty string meaning no extension.
struct ExtensionCase {
    const char* path;
    const char* extension;
};

class ExtensionRule : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionRule, TakesTheTextAfterTheLastDotOfTheFinalName) {
    EXPECT_EQ(extension_of(GetParam().path), GetParam().extension) << GetParam().path;
}

// Case is kept, and only the last dot of the final name counts. A leading dot alone gives no
// extension, so ".bashrc" gives empty but ".config.json" gives "json". A trailing dot, a dot only
// in a directory, and a final ".." all give empty. A trailing slash is ignored. Bytes after the
// dot that are not valid UTF-8 give empty, while valid multibyte text is returned unchanged.
INSTANTIATE_TEST_SUITE_P(
    Names, ExtensionRule,
    ::testing::Values(ExtensionCase{"/d/Report.PDF", "PDF"}, ExtensionCase{"/d/a.tar.gz", "gz"},
                      ExtensionCase{"/d/.bashrc", ""}, ExtensionCase{"/d/.DS_Store", ""},
                      ExtensionCase{"/d/Makefile", ""}, ExtensionCase{"/d/~$notes.docx", "docx"},
                      ExtensionCase{"/d/notes.swp", "swp"},
                      ExtensionCase{"/d/.config.json", "json"}, ExtensionCase{"/d/trailing.", ""},
                      ExtensionCase{"/dir.d/name", ""}, ExtensionCase{"/d/x.\xff\xfe", ""},
                      ExtensionCase{"/d/x.\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
                      ExtensionCase{"/d/file.txt/", "txt"}, ExtensionCase{"/", ""},
                      ExtensionCase{"/d/a.b/..", ""}),
    CaseName{});

// An empty path, the root and a final ".." all give no name. Trailing slashes and a final "." are
// skipped to reach "b".
TEST(FinalName, IsMissingForTheRootAndForParentReferences) {
    EXPECT_FALSE(final_name("/"));
    EXPECT_FALSE(final_name("/a/.."));
    EXPECT_FALSE(final_name(""));
    EXPECT_EQ(final_name("/a/b//"), "b");
    EXPECT_EQ(final_name("/a/b/."), "b");
}

TEST(PathComponents, IgnoreDoubledAndTrailingSeparators) {
    EXPECT_EQ(normalized_path("/a//b/./c/"), "/a/b/c");
    EXPECT_EQ(normalized_path("//"), "/");
    EXPECT_EQ(normalized_path("a/b"), "a/b");
    // The home given with a trailing slash still matches, and the doubled slash in the path is
    // skipped before the rest is joined.
    const auto rest = components_after("/home/u//docs/x.txt", "/home/u/");
    ASSERT_TRUE(rest);
    EXPECT_EQ(report_components(*rest), "docs/x.txt");
    // A prefix of the text that is not a prefix of the components does not count.
    EXPECT_FALSE(components_after("/home/user/x", "/home/u"));
    EXPECT_FALSE(components_after("home/u/x", "/home/u"));
}

// parent_directory returns nullopt at "/" and for the empty path, so a caller's loop up the tree
// always ends.
TEST(ParentDirectory, StopsAtTheRoot) {
    EXPECT_EQ(parent_directory("/a/b"), "/a");
    EXPECT_EQ(parent_directory("/a"), "/");
    EXPECT_FALSE(parent_directory("/"));
    EXPECT_FALSE(parent_directory(""));
}

struct HomeCase {
    const char* path;
    std::optional<std::string> home;
    const char* reported;
};

class StripHomePrefix : public ::testing::TestWithParam<HomeCase> {};

TEST_P(StripHomePrefix, ReportsBelowHomeRelativelyAndElsewhereInFull) {
    EXPECT_EQ(strip_home_prefix(GetParam().path, GetParam().home), GetParam().reported);
}

// The home prefix must match whole components, so "/Users/uu" is not under "/Users/u". A trailing
// slash on home is accepted. Backslashes become slashes. No home means the full path. Invalid
// bytes are replaced in the reported text.
INSTANTIATE_TEST_SUITE_P(
    Paths, StripHomePrefix,
    ::testing::Values(HomeCase{"/Users/u/Desktop/notes.txt", "/Users/u", "Desktop/notes.txt"},
                      HomeCase{"/Users/u/notes.txt", "/Users/u/", "notes.txt"},
                      HomeCase{"/Volumes/Data/report.txt", "/Users/u", "/Volumes/Data/report.txt"},
                      HomeCase{"/Users/u/Documents/a\\b.txt", "/Users/u", "Documents/a/b.txt"},
                      HomeCase{"/Users/uu/x.txt", "/Users/u", "/Users/uu/x.txt"},
                      HomeCase{"/Users/u/x.txt", std::nullopt, "/Users/u/x.txt"},
                      HomeCase{"/Users/u/bad\xff.txt", "/Users/u", "bad\xef\xbf\xbd.txt"}),
    CaseName{});

// Sixteen hex digits are the first eight bytes of the digest.
TEST(RepositoryId, IsTheFirstSixteenHexDigitsOfTheRootsSha256) {
    // SHA-256 of "/Users/u/Documents/proj".
    EXPECT_EQ(repository_id("/Users/u/Documents/proj"), "3e29e454589d9e3e");
    // Invalid bytes are hashed as U+FFFD, the text the root is reported under.
    EXPECT_EQ(repository_id("/r\xff"), repository_id("/r\xef\xbf\xbd"));
}

}  // namespace
}  // namespace strimlet
