// The Linux identities of the applications the meeting rules know (desktop-file ids, WM_CLASS
// classes, Flatpak and snap ids), in lower case.
#pragma once

#include "meeting_presence/meeting_aliases.hpp"

namespace strimlet {

// Any thread; the table is constant.
MeetingAliases linux_meeting_aliases();

}  // namespace strimlet
