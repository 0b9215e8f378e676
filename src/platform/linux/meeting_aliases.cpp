// The Linux identities of the applications the meeting rules know, as the observer sees them:
// desktop-file ids (what a window resolves to through the desktop database), WM_CLASS classes
// (what it reports when no entry is found), Flatpak ids and snap desktop-file ids
// ("<snap>_<app>"), all in lower case because KWin lowers X11 class names.
// Sources: the application ids published on Flathub (flathub.org/apps/<id>), the desktop files
// and WM_CLASS of the vendors' Debian packages (google-chrome, microsoft-edge, brave-browser,
// slack-desktop, zoom, teams-for-linux, webex), Debian's own chromium and firefox-esr packages,
// the Snap Store's snap names, and, for the Teams web app, the app id under which Chromium-based
// browsers install it (cifhbcnohmdccbgoicgdjpfamggdegmo, in "<browser>-<id>-<profile>").
#include "platform/linux/meeting_aliases.hpp"

#include <array>

namespace strimlet {
namespace {

using R = MeetingRule;
using M = MeetingAlias::Match;

constexpr std::array kLinuxAliases = {
    // Web browsers whose desktop entry may be missing or not say WebBrowser; any browser whose
    // entry says WebBrowser counts without being listed here.
    MeetingAlias{"google-chrome", R::browser_meet},
    MeetingAlias{"google-chrome-stable", R::browser_meet},
    MeetingAlias{"google-chrome-beta", R::browser_meet},
    MeetingAlias{"google-chrome-unstable", R::browser_meet},
    MeetingAlias{"com.google.chrome", R::browser_meet},
    MeetingAlias{"chromium", R::browser_meet},
    MeetingAlias{"chromium-browser", R::browser_meet},
    MeetingAlias{"chromium_chromium", R::browser_meet},
    MeetingAlias{"org.chromium.chromium", R::browser_meet},
    MeetingAlias{"firefox", R::browser_meet},
    MeetingAlias{"firefox-esr", R::browser_meet},
    MeetingAlias{"firefox_firefox", R::browser_meet},
    MeetingAlias{"org.mozilla.firefox", R::browser_meet},
    MeetingAlias{"brave-browser", R::browser_meet},
    MeetingAlias{"com.brave.browser", R::browser_meet},
    MeetingAlias{"microsoft-edge", R::browser_meet},
    MeetingAlias{"microsoft-edge-stable", R::browser_meet},
    MeetingAlias{"microsoft-edge-beta", R::browser_meet},
    MeetingAlias{"com.microsoft.edge", R::browser_meet},
    // Slack.
    MeetingAlias{"slack", R::slack_huddle},
    MeetingAlias{"com.slack.slack", R::slack_huddle},
    MeetingAlias{"slack_slack", R::slack_huddle},
    // Zoom.
    MeetingAlias{"zoom", R::meeting_app},
    MeetingAlias{"us.zoom.zoom", R::meeting_app},
    MeetingAlias{"zoom-client_zoom-client", R::meeting_app},
    // Teams: the retired Microsoft package, Teams for Linux, and the web app installed as an
    // app from any Chromium-based browser and profile.
    MeetingAlias{"teams", R::meeting_app},
    MeetingAlias{"teams-insiders", R::meeting_app},
    MeetingAlias{"teams-for-linux", R::meeting_app},
    MeetingAlias{"teams-for-linux_teams-for-linux", R::meeting_app},
    MeetingAlias{"com.github.ismaelmartinez.teams_for_linux", R::meeting_app},
    MeetingAlias{"cifhbcnohmdccbgoicgdjpfamggdegmo", R::meeting_app, M::contains},
    // Webex.
    MeetingAlias{"webex", R::meeting_app},
};

}  // namespace

MeetingAliases linux_meeting_aliases() { return kLinuxAliases; }

}  // namespace strimlet
