// Other names under which a platform's programs carry the applications the meeting rules know:
// the rules name each application by one identifier, while on Linux the same application shows
// up as a distribution package, a Flatpak, a Snap or a browser's installed web app, each under
// its own id and, depending on the window manager, in any case. The platform supplies its table;
// the rules compare an alias without case, and only for an identifier the rules do not name
// themselves.
#pragma once

#include <span>
#include <string_view>

namespace strimlet {

// Which of the meeting rules an alias stands for.
enum class MeetingRule {
    browser_meet,  // a web browser: a meeting when the title contains "meet"; "Google Meet"
    slack_huddle,  // Slack: a meeting when the title contains "huddle"; "Slack"
    meeting_app,   // Zoom, Teams, Webex: always a meeting; named by the process name
};

struct MeetingAlias {
    enum class Match {
        equals,    // the whole identifier
        contains,  // a part of it (a web app's id inside its profile's desktop-file id)
    };
    std::string_view lowered;  // in lower case
    MeetingRule rule;
    Match match = Match::equals;
};

using MeetingAliases = std::span<const MeetingAlias>;

}  // namespace strimlet
