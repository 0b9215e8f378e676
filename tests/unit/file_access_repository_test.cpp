#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "case_names.hpp"
#include "file_access/paths.hpp"
#include "file_access/repository.hpp"
#include "file_access_fixtures.hpp"

namespace strimlet {
namespace {

using testing::TempDir;

// Answers like Git for one working tree: the root for an existing directory inside it, no
// answer elsewhere. Records every directory it is asked about.
struct ScriptedGit {
    std::string tree_root;
    std::string root_text;  // what Git prints; the tree root unless a test says otherwise
    std::vector<std::string> asked;
    std::optional<GitRootAnswer::Kind> always;

    GitRootQuery query() {
        return [this](const std::string& dir) {
            asked.push_back(dir);
            if (always) return GitRootAnswer{*always, ""};
            struct stat st {};
            const bool exists = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (exists && components_after(dir, tree_root)) {
                return GitRootAnswer{GitRootAnswer::Kind::root,
                                     root_text.empty() ? tree_root : root_text};
            }
            return GitRootAnswer{GitRootAnswer::Kind::no_answer, ""};
        };
    }
};

class ResolveRepository : public ::testing::Test {
  protected:
    TempDir dir;
    std::string home = dir.mkdirs("home");
    std::string proj = dir.mkdirs("home/Documents/proj");
    ScriptedGit git{proj, "", {}, std::nullopt};

    GitResolution resolve(const std::string& path) {
        return resolve_repository(path, home, git.query());
    }
};

TEST_F(ResolveRepository, ReportsFilesRelativeToTheWorkingTreeRoot) {
    dir.mkdirs("home/Documents/proj/src/deep");
    const auto top = resolve(dir.write("home/Documents/proj/README.md"));
    EXPECT_EQ(top, (GitResolution{"README.md", repository_id(proj), true}));
    EXPECT_EQ(git.asked, std::vector<std::string>{proj});

    const auto deep = resolve(dir.write("home/Documents/proj/src/deep/main.rs"));
    EXPECT_EQ(deep, (GitResolution{"src/deep/main.rs", repository_id(proj), true}));
}

TEST_F(ResolveRepository, ResolvesThroughSymbolicLinksToOneIdentifier) {
    const std::string link = dir.path("home/link-to-proj");
    ASSERT_EQ(::symlink(proj.c_str(), link.c_str()), 0);
    dir.write("home/Documents/proj/a.txt");
    EXPECT_EQ(resolve(link + "/a.txt"), (GitResolution{"a.txt", repository_id(proj), true}));
}

TEST_F(ResolveRepository, RemovedFilesResolveThroughTheirParent) {
    dir.mkdirs("home/Documents/proj/src");
    // With an extension the parent is asked first; without one the path itself, then its parent.
    EXPECT_EQ(resolve(proj + "/src/gone.txt"),
              (GitResolution{"src/gone.txt", repository_id(proj), true}));
    EXPECT_EQ(git.asked.back(), proj + "/src");
    git.asked.clear();
    EXPECT_EQ(resolve(proj + "/src/Makefile"),
              (GitResolution{"src/Makefile", repository_id(proj), true}));
    EXPECT_EQ(git.asked, (std::vector<std::string>{proj + "/src/Makefile", proj + "/src"}));
    // A whole removed tree: the walk climbs to the first directory Git answers for.
    git.asked.clear();
    EXPECT_EQ(resolve(proj + "/gone/deeper/x.txt"),
              (GitResolution{"gone/deeper/x.txt", repository_id(proj), true}));
    EXPECT_EQ(git.asked, (std::vector<std::string>{proj + "/gone/deeper", proj + "/gone", proj}));
}

TEST_F(ResolveRepository, OutsideAnyTreeAsksEveryAncestorAndReportsFromHome) {
    const std::string notes = dir.write("home/Desktop/notes.txt");
    EXPECT_EQ(resolve(notes), (GitResolution{"Desktop/notes.txt", "", false}));
    std::vector<std::string> expected;
    for (std::optional<std::string> d = dir.path("home/Desktop"); d; d = parent_directory(*d)) {
        expected.push_back(*d);
    }
    EXPECT_EQ(git.asked, expected);
    EXPECT_EQ(git.asked.back(), "/");

    const std::string outside = dir.write("elsewhere.txt");
    EXPECT_EQ(resolve(outside), (GitResolution{outside, "", false}));
    EXPECT_EQ(resolve_repository(notes, std::nullopt, git.query()),
              (GitResolution{notes, "", false}));
}

struct StopCase {
    GitRootAnswer::Kind kind;
    const char* why;
};

class GitThatCannotAnswer : public ResolveRepository,
                            public ::testing::WithParamInterface<StopCase> {};

TEST_P(GitThatCannotAnswer, CostsOneRunAndLeavesTheFileOutsideAnyTree) {
    git.always = GetParam().kind;
    const std::string file = dir.write("home/Documents/proj/a.txt");
    EXPECT_EQ(resolve(file), (GitResolution{"Documents/proj/a.txt", "", false})) << GetParam().why;
    EXPECT_EQ(git.asked.size(), 1u) << GetParam().why;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, GitThatCannotAnswer,
    ::testing::Values(StopCase{GitRootAnswer::Kind::cannot_start, "no git on the PATH"},
                      StopCase{GitRootAnswer::Kind::timed_out, "git killed at its deadline"}),
    CaseName{});

TEST_F(ResolveRepository, RootTextThatIsNoPrefixStillMarksTheProject) {
    git.root_text = "/somewhere/else";
    const auto r = resolve(dir.write("home/Documents/proj/a.txt"));
    // Not canonicalisable, so the text itself is hashed; the path is home-relative.
    EXPECT_EQ(r, (GitResolution{"Documents/proj/a.txt", repository_id("/somewhere/else"), true}));
}

TEST_F(ResolveRepository, AnEmptyRootTextNeverMakesAnAbsoluteProjectPath) {
    // A Git that ends well but prints nothing: every path begins with the empty root.
    const GitRootQuery silent = [](const std::string&) {
        return GitRootAnswer{GitRootAnswer::Kind::root, ""};
    };
    const std::string file = dir.write("home/Documents/proj/a.txt");
    const auto r = resolve_repository(file, home, silent);
    EXPECT_EQ(r, (GitResolution{file.substr(1), repository_id(""), true}));
}

TEST(GitRootQuery, AsksTheRealGit) {
    TempDir dir;
    const std::string repo = dir.mkdirs("repo/sub");
    ASSERT_EQ(std::system(("git -C '" + dir.path("repo") + "' init -q").c_str()), 0);
    const auto inside = run_git_root_query(repo);
    EXPECT_EQ(inside.kind, GitRootAnswer::Kind::root);
    EXPECT_EQ(inside.root_text, dir.path("repo"));
    EXPECT_EQ(run_git_root_query(dir.root()).kind, GitRootAnswer::Kind::no_answer);
    EXPECT_EQ(run_git_root_query(dir.path("missing")).kind, GitRootAnswer::Kind::no_answer);
}

}  // namespace
}  // namespace strimlet
