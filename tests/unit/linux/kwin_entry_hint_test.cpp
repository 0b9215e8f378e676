// The advice given when KWin keeps its window list from the observer: where the installation's
// entry is, and which of the three things the user can do the facts point to.
#include "platform/linux/kde/kwin_entry_hint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_names.hpp"

namespace strimlet {
namespace {

struct FolderCase {
    std::string what;
    std::string executable;
    std::optional<std::string> data_folder;
};

class InstallDataFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(InstallDataFolder, IsTheShareFolderBesideTheProgramsFolder) {
    EXPECT_EQ(install_data_folder(GetParam().executable), GetParam().data_folder);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InstallDataFolder,
    ::testing::Values(FolderCase{"prefix", "/opt/strimlet/bin/strimlet", "/opt/strimlet/share"},
                      FolderCase{"usr", "/usr/bin/strimlet", "/usr/share"},
                      FolderCase{"build tree", "/work/src/build/strimlet", "/work/src/share"},
                      FolderCase{"root prefix", "/bin/strimlet", "/share"},
                      FolderCase{"in the root", "/strimlet", std::nullopt},
                      FolderCase{"relative", "bin/strimlet", std::nullopt},
                      FolderCase{"unknown", "", std::nullopt}),
    CaseName{});

struct HintCase {
    std::string what;
    KwinEntryFacts facts;
    std::string says;
    std::string does_not_say;
};

class KwinWindowListHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(KwinWindowListHint, PointsToWhatIsMissing) {
    const std::string line = kwin_window_list_hint(GetParam().facts);
    EXPECT_EQ(line.rfind("[strimlet] window.focus: KWin does not list its windows to this program, "
                         "so a KWin script reports the active window instead. ",
                         0),
              0u)
        << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(line.find(GetParam().says), std::string::npos) << line;
    EXPECT_EQ(line.find(GetParam().does_not_say), std::string::npos) << line;
}

const std::string kExe = "/opt/s/bin/strimlet";

INSTANTIATE_TEST_SUITE_P(
    Facts, KwinWindowListHint,
    ::testing::Values(
        HintCase{"no entry",
                 {kExe, "/opt/s/share", false, false},
                 "install the desktop entry strimlet.desktop (`cmake --install`)",
                 "XDG_DATA_DIRS"},
        HintCase{"no install folder",
                 {"/strimlet", std::nullopt, false, false},
                 "install the desktop entry",
                 "XDG_DATA_DIRS"},
        HintCase{"entry in a folder KWin does not read",
                 {kExe, "/opt/s/share", true, false},
                 "The desktop entry /opt/s/share/applications/strimlet.desktop is installed, but "
                 "KWin does not read that folder: add /opt/s/share to XDG_DATA_DIRS",
                 "cmake --install"},
        HintCase{"entry where KWin looks",
                 {kExe, "/usr/share", true, true},
                 "its Exec must name this program's path, /opt/s/bin/strimlet,",
                 "XDG_DATA_DIRS"}),
    CaseName{});

}  // namespace
}  // namespace strimlet
