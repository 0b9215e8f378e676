/*
 * Checks how a file path is tied to a Git working tree: resolve_repository asks a GitRootQuery
 * about a chain of directories and returns the reported path, a repository id and whether the file
 * is in a project. ResolutionMemory caches those answers per folder. It hands out stamped
 * questions that the caller answers and stores back, and it drops answers when folders or .git
 * entries change. ScriptedGit stands in for git and logs every directory asked, so tests can check
 * how many questions were asked and in what order. The last tests run run_git_root_query against a
 * real git binary and check ObserverFiles against a redirected standard output.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "case_names.hpp"
#include "file_access/paths.hpp"
#include "file_access/repository.hpp"
#include "file_access/resolution_memory.hpp"
#include "file_access_fixtures.hpp"

namespace strimlet {
namespace {

using testing::TempDir;

// Answers like Git for one working tree: the root for an existing directory inside it, no
// answer elsewhere. Records every directory it is asked about.
struct ScriptedGit {
    std::string tree_root;
    std::string root_text;  // what Git prints; the tree root unless a test says otherwise
    // Every directory passed to the query in call order, including those answered through always.
    std::vector<std::string> asked;
    // When set, every query returns this kind with empty text and never looks at the disk,
    // modelling a missing or hung git.
    std::optional<GitRootAnswer::Kind> always;

    GitRootQuery query() {
        // The lambda captures this, so the ScriptedGit must outlive any query it returned. The
        // fixtures keep it as a member for that reason.
        return [this](const std::string& dir) {
            asked.push_back(dir);
            if (always) return GitRootAnswer{*always, ""};
            struct stat st {};
            // A missing path or a plain file gets no_answer, like git run in a directory that is
            // not there. This is what forces resolution of removed files onto their parents.
            const bool exists = ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            // Matching by components, so a sibling such as "proj2" is not inside "proj".
            if (exists && components_after(dir, tree_root)) {
                return GitRootAnswer{GitRootAnswer::Kind::root,
                                     root_text.empty() ? tree_root : root_text};
            }
            return GitRootAnswer{GitRootAnswer::Kind::no_answer, ""};
        };
    }
};

// A temporary home holding one working tree at home/Documents/proj, with git scripted to answer
// for that tree alone.
class ResolveRepository : public ::testing::Test {
  protected:
    TempDir dir;
    std::string home = dir.mkdirs("home");
    std::string proj = dir.mkdirs("home/Documents/proj");
    // In field order: the tree root is proj, there is no override text, the log starts empty and
    // no kind is forced.
    ScriptedGit git{proj, "", {}, std::nullopt};

    // Always passes the fixture's home, so a file no tree claims is reported relative to home.
    GitResolution resolve(const std::string& path) {
        return resolve_repository(path, home, git.query());
    }
};

TEST_F(ResolveRepository, ReportsFilesRelativeToTheWorkingTreeRoot) {
    dir.mkdirs("home/Documents/proj/src/deep");
    const auto top = resolve(dir.write("home/Documents/proj/README.md"));
    // For a file with an extension only its parent, proj, is asked. The reported path is relative
    // to the tree root and the id is the hash of that root.
    EXPECT_EQ(top, (GitResolution{"README.md", repository_id(proj), true}));
    EXPECT_EQ(git.asked, std::vector<std::string>{proj});

    const auto deep = resolve(dir.write("home/Documents/proj/src/deep/main.rs"));
    EXPECT_EQ(deep, (GitResolution{"src/deep/main.rs", repository_id(proj), true}));
}

TEST_F(ResolveRepository, ResolvesThroughSymbolicLinksToOneIdentifier) {
    const std::string link = dir.path("home/link-to-proj");
    ASSERT_EQ(::symlink(proj.c_str(), link.c_str()), 0);
    dir.write("home/Documents/proj/a.txt");
    // The directory link is resolved, so the file gets the same id as through the real path and is
    // reported relative to the real tree.
    EXPECT_EQ(resolve(link + "/a.txt"), (GitResolution{"a.txt", repository_id(proj), true}));
}

TEST_F(ResolveRepository, NeverFollowsTheFilesOwnName) {
    // A link where a file was, pointing into a working tree and out of the watched folders:
    // it is named by where it lies, never by where it leads.
    dir.mkdirs("home/Desktop");
    const std::string target = dir.write("home/Documents/proj/secret-plan.md");
    const std::string link = dir.path("home/Desktop/plan-link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Although the link leads into proj, only its own folder is asked. It is reported
    // home-relative as a file outside any project.
    EXPECT_EQ(resolve(link), (GitResolution{"Desktop/plan-link", "", false}));
    const std::string outside = dir.path("home/Desktop/key-link");
    ASSERT_EQ(::symlink("/etc/passwd", outside.c_str()), 0);
    EXPECT_EQ(resolve(outside), (GitResolution{"Desktop/key-link", "", false}));
    // resolved_path_of keeps a final link as it is, even one leading outside home.
    EXPECT_EQ(resolved_path_of(outside), outside);
    // Folders are still known by their real place, the last component too.
    EXPECT_EQ(canonical_path_of(dir.path("home/link-to-desktop-or-gone")),
              dir.path("home/link-to-desktop-or-gone"));
    // The missing name above came back unchanged from canonical_path_of, while a final component
    // linking to a folder is replaced by that folder.
    ASSERT_EQ(::symlink(dir.path("home/Desktop").c_str(), dir.path("home/to-desktop").c_str()), 0);
    EXPECT_EQ(canonical_path_of(dir.path("home/to-desktop")), dir.path("home/Desktop"));
}

TEST_F(ResolveRepository, RemovedFilesResolveThroughTheirParent) {
    dir.mkdirs("home/Documents/proj/src");
    // With an extension the parent is asked first; without one the path itself, then its parent.
    EXPECT_EQ(resolve(proj + "/src/gone.txt"),
              (GitResolution{"src/gone.txt", repository_id(proj), true}));
    // back() checks the last question, which for gone.txt is its existing parent src.
    EXPECT_EQ(git.asked.back(), proj + "/src");
    git.asked.clear();
    EXPECT_EQ(resolve(proj + "/src/Makefile"),
              (GitResolution{"src/Makefile", repository_id(proj), true}));
    // A name without an extension might be a folder, so the missing path itself gets no_answer
    // before its parent is asked.
    EXPECT_EQ(git.asked, (std::vector<std::string>{proj + "/src/Makefile", proj + "/src"}));
    // A whole removed tree: the walk climbs to the first directory Git answers for.
    git.asked.clear();
    EXPECT_EQ(resolve(proj + "/gone/deeper/x.txt"),
              (GitResolution{"gone/deeper/x.txt", repository_id(proj), true}));
    // Neither gone/deeper nor gone exists, so each gets no_answer and the walk climbs. proj
    // answers on the third question.
    EXPECT_EQ(git.asked, (std::vector<std::string>{proj + "/gone/deeper", proj + "/gone", proj}));
}

// The expected list walks parent_directory from Desktop up to "/". With no tree above, each
// ancestor is asked exactly once before the home-relative fallback.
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
    // Outside home, or with no home at all, the full path is reported.
    EXPECT_EQ(resolve(outside), (GitResolution{outside, "", false}));
    EXPECT_EQ(resolve_repository(notes, std::nullopt, git.query()),
              (GitResolution{notes, "", false}));
}

// A failure kind to force and a label shown when the row fails.
struct StopCase {
    GitRootAnswer::Kind kind;
    const char* why;
};

class GitThatCannotAnswer : public ResolveRepository,
                            public ::testing::WithParamInterface<StopCase> {};

// Unlike no_answer, these kinds stop the walk at the first question. The file, though inside proj,
// is then reported home-relative with an empty id.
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
    // Git reports a root that is not an ancestor of the file, so the reported path cannot be made
    // tree-relative.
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
    // substr(1) drops only the leading slash, so the reported path is relative even though the
    // root matched nothing.
    EXPECT_EQ(r, (GitResolution{file.substr(1), repository_id(""), true}));
}

// Needs git on the PATH, and system returns 0 only when git init succeeded. Asked from repo/sub,
// git names the top of the repository.
TEST(GitRootQuery, AsksTheRealGit) {
    TempDir dir;
    const std::string repo = dir.mkdirs("repo/sub");
    ASSERT_EQ(std::system(("git -C '" + dir.path("repo") + "' init -q").c_str()), 0);
    const auto inside = run_git_root_query(repo);
    EXPECT_EQ(inside.kind, GitRootAnswer::Kind::root);
    EXPECT_EQ(inside.root_text, dir.path("repo"));
    // This assumes the temporary root is not itself inside a repository. A missing directory gives
    // no_answer, not cannot_start.
    EXPECT_EQ(run_git_root_query(dir.root()).kind, GitRootAnswer::Kind::no_answer);
    EXPECT_EQ(run_git_root_query(dir.path("missing")).kind, GitRootAnswer::Kind::no_answer);
}

// A trailing blank in the folder name must survive. without_final_line_feed removes only one final
// "\n" and keeps the spaces and the earlier line feed.
TEST(GitRootQuery, KeepsBlanksAtTheEndOfTheRootsName) {
    TempDir dir;
    const std::string repo = dir.mkdirs("proj ");
    ASSERT_EQ(std::system(("git -C '" + repo + "' init -q").c_str()), 0);
    const auto answer = run_git_root_query(repo);
    EXPECT_EQ(answer.kind, GitRootAnswer::Kind::root);
    EXPECT_EQ(answer.root_text, repo);
    EXPECT_EQ(without_final_line_feed(" a \n\n"), " a \n");
}

// The host's environment may name a repository for its own Git; our Git looks at the folder.
TEST(GitRootQuery, IgnoresTheHostsGitLocationVariables) {
    TempDir dir;
    const std::string repo = dir.mkdirs("repo");
    const std::string plain = dir.mkdirs("plain");
    ASSERT_EQ(std::system(("git -C '" + repo + "' init -q").c_str()), 0);
    ::setenv("GIT_DIR", (repo + "/.git").c_str(), 1);
    ::setenv("GIT_WORK_TREE", repo.c_str(), 1);
    // GIT_DIR and GIT_WORK_TREE point at repo, yet plain must get no_answer. The variables are
    // removed before any expectation runs, so a failure cannot leave them set for later tests.
    const auto answer = run_git_root_query(plain);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    EXPECT_EQ(answer.kind, GitRootAnswer::Kind::no_answer) << answer.root_text;
    // With the variables gone, the repository still reports its own root.
    EXPECT_EQ(run_git_root_query(repo).root_text, repo);
}

// --- the memory of answers ------------------------------------------------------------------

class RememberedResolution : public ResolveRepository {
  protected:
    // Gives the tree a .git entry. The memory only asks Git about folders that have one above
    // them, as the Desktop case below shows.
    std::string git_entry = dir.mkdirs("home/Documents/proj/.git");
    // The memory is built knowing only home, so paths outside any tree are reported home-relative
    // as with resolve_repository.
    ResolutionMemory memory{home};

    // Asks Git for each folder the path waits for, at once, as the loop's resolver would.
    GitResolution remembered(const std::string& path) {
        // A lookup is either answered or pending. A pending one carries a folder handle and a path
        // handle for the retry.
        ResolutionMemory::Lookup lookup = memory.resolve(path);
        while (lookup.status == ResolutionMemory::Lookup::Status::pending) {
            // question_for gives out a folder's question only once while it is outstanding, so
            // each question is answered before the next lookup.
            const auto question = memory.question_for(lookup.folder);
            EXPECT_TRUE(question) << path;
            if (!question) return {};
            // store_answer needs the question's stamp and returns false when the answer is stale.
            EXPECT_TRUE(memory.store_answer(question->folder, question->stamp,
                                            git.query()(question->query_dir)));
            // Retries through the path handle, which can lead to another pending folder when the
            // walk climbs.
            lookup = memory.resolve_path(lookup.path);
        }
        EXPECT_EQ(lookup.status, ResolutionMemory::Lookup::Status::answered) << path;
        // answer() takes no argument, so it reads the result of the lookup just made and must be
        // read before the next one.
        return lookup.status == ResolutionMemory::Lookup::Status::answered ? memory.answer()
                                                                           : GitResolution{};
    }
};

// Folder by folder, the answer is the one a path resolved on its own would get.
TEST_F(RememberedResolution, GivesEachPathTheAnswerItWouldGetOnItsOwn) {
    dir.mkdirs("home/Documents/proj/src/deep");
    dir.mkdirs("home/Desktop");
    dir.mkdirs("elsewhere");
    const std::string link = dir.path("home/link-to-proj");
    ASSERT_EQ(::symlink(proj.c_str(), link.c_str()), 0);
    const std::string target = dir.write("home/Documents/proj/src/target.txt");
    ASSERT_EQ(::symlink(target.c_str(), dir.path("home/Desktop/shortcut").c_str()), 0);
    // The paths cover top-level and deep files, removed names with and without an extension, a
    // removed subtree, a backslash name, a directory link, a file link, files outside any tree and
    // outside home, and a folder.
    const std::vector<std::string> paths{
        dir.write("home/Documents/proj/README.md"),
        dir.write("home/Documents/proj/src/deep/main.rs"),
        proj + "/src/gone.txt",
        proj + "/src/Makefile",
        proj + "/gone/deeper/x.txt",
        dir.write("home/Documents/proj/src/back\\slash.txt"),
        link + "/src/deep/via-link.c",
        dir.write("home/Desktop/notes.txt"),
        dir.path("home/Desktop/shortcut"),
        dir.write("home/top.txt"),
        dir.write("elsewhere/far.txt"),
        dir.path("elsewhere/gone/x"),
        proj + "/src/deep",  // a folder where a file was: asked about itself first
    };
    for (const auto& path : paths) {
        ScriptedGit fresh{proj, "", {}, std::nullopt};
        EXPECT_EQ(remembered(path), resolve_repository(path, home, fresh.query())) << path;
    }
    // Asked again, nothing changes and nothing is asked.
    const auto asked = git.asked.size();
    for (const auto& path : paths) {
        ScriptedGit fresh{proj, "", {}, std::nullopt};
        EXPECT_EQ(remembered(path), resolve_repository(path, home, fresh.query())) << path;
    }
    // The second pass is served entirely from memory, so the log does not grow.
    EXPECT_EQ(git.asked.size(), asked);
    // Thirteen distinct paths, each stored once.
    EXPECT_EQ(memory.paths(), paths.size());
}

TEST_F(RememberedResolution, AsksGitOncePerFolderAndNeverWhereNoGitEntryIs) {
    const std::string src = dir.mkdirs("home/Documents/proj/src");
    for (int i = 0; i < 20; ++i) {
        remembered(dir.write("home/Documents/proj/f" + std::to_string(i) + ".txt"));
        remembered(dir.write("home/Documents/proj/src/g" + std::to_string(i) + ".txt"));
    }
    // Forty files in two folders cost one question per folder, in first-seen order.
    EXPECT_EQ(git.asked, (std::vector<std::string>{proj, src}));
    git.asked.clear();
    dir.mkdirs("home/Desktop/a/b");
    for (int i = 0; i < 5; ++i) {
        const std::string file = dir.write("home/Desktop/a/b/n" + std::to_string(i) + ".txt");
        EXPECT_EQ(remembered(file),
                  (GitResolution{"Desktop/a/b/n" + std::to_string(i) + ".txt", "", false}));
    }
    // No .git entry lies above Desktop/a/b, so these files are answered without any question.
    EXPECT_TRUE(git.asked.empty());
}

// Names made and removed at once are not kept; what is kept stays within its bound, least
// recently used first, and an evicted path gets the same answer when it comes back.
TEST_F(RememberedResolution, ForgetsRemovedNamesAndKeepsWithinItsBound) {
    const std::string src = dir.mkdirs("home/Documents/proj/src");
    // Each lock name is remembered and then forgotten at once, so none of the 500 is kept.
    for (int i = 0; i < 500; ++i) {
        const std::string lock = src + "/.~lock.report-" + std::to_string(i) + ".odt#";
        EXPECT_EQ(remembered(lock).reported_path,
                  "src/.~lock.report-" + std::to_string(i) + ".odt#");
        memory.forget(lock);
    }
    EXPECT_EQ(memory.paths(), 0u);

    // A second memory whose last argument bounds it to 8 paths, as the check in the loop below
    // shows.
    ResolutionMemory bounded{home, {}, 8};
    // Answers exactly one outstanding question and retries. This is enough here because each
    // lookup waits on a single folder.
    const auto answer_git = [&](const ResolutionMemory::Lookup& lookup) {
        const auto question = bounded.question_for(lookup.folder);
        EXPECT_TRUE(question);
        if (!question) return lookup;
        EXPECT_TRUE(bounded.store_answer(question->folder, question->stamp,
                                         git.query()(question->query_dir)));
        return bounded.resolve_path(lookup.path);
    };
    git.asked.clear();
    EXPECT_EQ(answer_git(bounded.resolve(dir.write("home/Documents/proj/src/first.txt"))).status,
              ResolutionMemory::Lookup::Status::answered);
    // Waits for Git about the tree's root: never evicted meanwhile.
    const auto waiting = bounded.resolve(dir.write("home/Documents/proj/kept.txt"));
    // Pending because proj itself has not been asked yet, only src.
    ASSERT_EQ(waiting.status, ResolutionMemory::Lookup::Status::pending);
    // src is already answered, so each file is answered at once and older paths are evicted to
    // stay within 8, while the pending kept.txt stays.
    for (int i = 0; i < 100; ++i) {
        (void)bounded.resolve(src + "/n" + std::to_string(i) + ".txt");
        EXPECT_LE(bounded.paths(), 8u);
    }
    const auto answered = answer_git(waiting);
    ASSERT_EQ(answered.status, ResolutionMemory::Lookup::Status::answered);
    // The handle still names kept.txt, so the waiting path was not evicted or reused.
    EXPECT_EQ(bounded.name_of_path(answered.path), "kept.txt");
    EXPECT_EQ(bounded.answer(), (GitResolution{"kept.txt", repository_id(proj), true}));
    // Evicted paths come back answered without a question, because the folder's answer is held
    // apart from the paths.
    for (int i = 0; i < 100; ++i) {
        const auto again = bounded.resolve(src + "/n" + std::to_string(i) + ".txt");
        ASSERT_EQ(again.status, ResolutionMemory::Lookup::Status::answered);
        EXPECT_EQ(bounded.answer().reported_path, "src/n" + std::to_string(i) + ".txt");
    }
    // Only src and proj were ever asked.
    EXPECT_EQ(git.asked, (std::vector<std::string>{src, proj}));
}

// A folder removed with its files is let go; one still there is kept.
TEST_F(RememberedResolution, ForgetsAFolderThatWentAwayWithItsFiles) {
    const std::size_t before = [&] {
        remembered(dir.write("home/Documents/proj/stays.txt"));
        return memory.folders();
    }();
    for (int i = 0; i < 50; ++i) {
        const std::string tmp = dir.mkdirs("home/Documents/proj/tmp" + std::to_string(i));
        const std::string file =
            dir.write("home/Documents/proj/tmp" + std::to_string(i) + "/f.txt");
        remembered(file);
        memory.forget(file);
        ASSERT_EQ(::unlink(file.c_str()), 0);
        ASSERT_EQ(::rmdir(tmp.c_str()), 0);
        // Reported after the folder is removed, so the memory can let its entry go. Without this
        // the count would grow by one per loop.
        memory.folder_changed(tmp);
    }
    EXPECT_EQ(memory.folders(), before);
    // proj keeps its answer through all the folder churn.
    EXPECT_EQ(remembered(dir.write("home/Documents/proj/again.txt")).in_project, true);
}

// Git fails inside a `.git` folder up to the folder holding it: only that folder is asked.
TEST_F(RememberedResolution, FilesInsideAGitFolderAskOnlyTheFolderHoldingIt) {
    dir.mkdirs("home/Documents/proj/.git/objects/ab");
    const std::string object = dir.write("home/Documents/proj/.git/objects/ab/cdef");
    EXPECT_EQ(remembered(object),
              (GitResolution{".git/objects/ab/cdef", repository_id(proj), true}));
    // Not .git/objects/ab or its ancestors, which git would refuse; the folder holding .git is
    // asked directly.
    EXPECT_EQ(git.asked, std::vector<std::string>{proj});
}

TEST_F(RememberedResolution, AHungGitCostsOneDeadlinePerFolderUntilTheTreeChanges) {
    git.always = GitRootAnswer::Kind::timed_out;
    for (int i = 0; i < 3; ++i) {
        const std::string file = dir.write("home/Documents/proj/h" + std::to_string(i) + ".txt");
        // The timeout is remembered for proj, so the three files cost one question and are
        // reported outside any project.
        EXPECT_FALSE(remembered(file).in_project);
    }
    EXPECT_EQ(git.asked.size(), 1u);
    git.always.reset();
    // A change to proj/.git clears the remembered timeout, so the next lookup asks again and, with
    // git now answering, gets the tree.
    memory.git_entry_changed(git_entry);
    EXPECT_TRUE(remembered(proj + "/h0.txt").in_project);
    EXPECT_EQ(git.asked.size(), 2u);
}

// An answer Git gave about the tree as it was before a `.git` entry changed is not kept, and the
// folder is asked about once more; a question already out is not asked twice.
TEST_F(RememberedResolution, DropsAnAnswerThatWasOutWhenTheTreeChanged) {
    const std::string file = dir.write("home/Documents/proj/a.txt");
    const auto first = memory.resolve(file);
    ASSERT_EQ(first.status, ResolutionMemory::Lookup::Status::pending);
    const auto question = memory.question_for(first.folder);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->query_dir, proj);
    EXPECT_FALSE(memory.question_for(first.folder));  // out already
    const GitRootAnswer before = git.query()(question->query_dir);
    // The tree changes while the question is out, so the answer gathered before it is refused by
    // its stamp at store_answer.
    memory.git_entry_changed(git_entry);
    EXPECT_FALSE(memory.store_answer(question->folder, question->stamp, before));
    const auto again = memory.resolve(file);
    ASSERT_EQ(again.status, ResolutionMemory::Lookup::Status::pending);
    const auto second = memory.question_for(again.folder);
    ASSERT_TRUE(second);
    // The new question carries a fresh stamp, so a late answer to the old one cannot be taken for
    // it.
    EXPECT_NE(second->stamp, question->stamp);
    EXPECT_TRUE(memory.store_answer(second->folder, second->stamp, git.query()(second->query_dir)));
    EXPECT_EQ(remembered(file), (GitResolution{"a.txt", repository_id(proj), true}));
    // proj was asked once before the change and once after. The remembered lookup asked nothing
    // more.
    EXPECT_EQ(git.asked, (std::vector<std::string>{proj, proj}));
}

// Names a change and where it happened, relative to the temporary folder.
struct ChangeCase {
    const char* what;
    const char* changed;  // below the temporary folder
    bool folder = false;  // a folder went away rather than a `.git` entry changed
};

class AnswersAreDropped : public RememberedResolution,
                          public ::testing::WithParamInterface<ChangeCase> {};

// Only what lies at or below the change is asked again.
TEST_P(AnswersAreDropped, AtAndBelowTheChange) {
    // src is inside the tree. other is outside it and has no .git entry, so it is never asked.
    const std::string src = dir.mkdirs("home/Documents/proj/src");
    const std::string other = dir.mkdirs("home/Documents/other");
    const std::vector<std::string> files{dir.write("home/Documents/proj/src/a.txt"),
                                         dir.write("home/Documents/other/b.txt")};
    for (const auto& f : files) remembered(f);
    const auto before = git.asked.size();
    const std::string changed = dir.path(GetParam().changed);
    if (GetParam().folder) {
        memory.folder_changed(changed);
    } else {
        memory.git_entry_changed(changed);
    }
    for (const auto& f : files) remembered(f);
    // Whichever change is given, only src is asked again, and b.txt keeps its answer.
    EXPECT_EQ(std::vector<std::string>(git.asked.begin() + before, git.asked.end()),
              std::vector<std::string>{src});
}

// A .git folder itself, a file directly in one, a .git in a subfolder, and a folder reported as
// changed.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswersAreDropped,
    ::testing::Values(ChangeCase{"git_folder_of_the_tree", "home/Documents/proj/.git"},
                      ChangeCase{"an_entry_git_writes", "home/Documents/proj/.git/HEAD"},
                      ChangeCase{"a_git_entry_in_a_subfolder", "home/Documents/proj/src/.git"},
                      ChangeCase{"a_folder_gone", "home/Documents/proj/src", true}),
    CaseName{});

// git_folder_of accepts a .git entry or a direct child such as HEAD, but not deeper entries,
// index.lock or a name without the dot. folder_holding_git_folder accepts any depth below .git. A
// .git at the top names "/".
TEST(GitFolderOf, NamesTheFolderWhoseGitEntryChanged) {
    EXPECT_EQ(ResolutionMemory::git_folder_of("/a/b/.git"), "/a/b");
    EXPECT_EQ(ResolutionMemory::git_folder_of("/a/b/.git/HEAD"), "/a/b");
    EXPECT_EQ(ResolutionMemory::git_folder_of("/a/b/.git/objects/12"), std::nullopt);
    EXPECT_EQ(ResolutionMemory::git_folder_of("/a/b/.git/index.lock"), std::nullopt);
    EXPECT_EQ(ResolutionMemory::folder_holding_git_folder("/a/b/.git/objects/12"), "/a/b");
    EXPECT_EQ(ResolutionMemory::folder_holding_git_folder("/a/.git"), "/a");
    EXPECT_EQ(ResolutionMemory::folder_holding_git_folder("/a/b"), std::nullopt);
    EXPECT_EQ(ResolutionMemory::git_folder_of("/a/b/git"), std::nullopt);
    EXPECT_EQ(ResolutionMemory::git_folder_of("/.git"), "/");
}

TEST(ObserverFilesOfThisProcess, KnowsTheDataFolderAndTheFileBehindStandardOutput) {
    TempDir dir;
    const std::string data = dir.mkdirs("data");
    const std::string lines = dir.write("lines.jsonl");
    // Flushes first so output buffered for the real standard output is not written into the file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int file = ::open(lines.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    const auto own = ObserverFiles::of_this_process(data);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    EXPECT_EQ(own.folders, std::vector<std::string>{data});
    struct stat st {};
    ASSERT_EQ(::stat(lines.c_str(), &st), 0);
    // The file behind standard output is matched by device and inode, not by its name.
    const ObserverFiles::Identity identity{st.st_dev, st.st_ino};
    EXPECT_NE(std::find(own.files.begin(), own.files.end(), identity), own.files.end());
}

}  // namespace
}  // namespace strimlet
