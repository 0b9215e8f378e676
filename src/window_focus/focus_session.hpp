// Focus sessions: the span during which one application process stays in front. A change of
// front application closes the open session and opens the next, two window.focus lines.
#pragma once

#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "output/line_writer.hpp"
#include "output/observation_header.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {

struct FocusSession {
    struct Open {
        FrontAppSnapshot snapshot;
        Instant started_at;
    };
    std::optional<Open> open;  // empty only until the first snapshot
};

// Same process and same bundle identifier (both absent, or equal bytes). Names are not compared.
// Two unknown processes count as the same, so the bundle identifier alone decides between them.
bool same_focus(const FrontAppSnapshot& a, const FrontAppSnapshot& b);

struct FocusStepContext {
    const std::string& secret;
    const HeaderValues& header;
    std::uint64_t poll_ms;
    OutputLock& output;
};

// One tick with snapshot `s`: writes nothing, or the closing line of the previous session and
// the opening line of the new one, in that order. The first failure is returned (fatal).
Result<void> step_focus_session(FocusSession& session, const FrontAppSnapshot& s, Instant now,
                                const FocusStepContext& ctx);

// The process stops: writes the closing line of the open session, ended at `now`, and leaves
// no session open. Nothing is written before the first snapshot. Returns the first failure.
Result<void> close_focus_session(FocusSession& session, Instant now, const FocusStepContext& ctx);

}  // namespace strimlet
