#include "window_focus/focus_session.hpp"

#include "protocol/timestamp.hpp"
#include "window_focus/process_name_hash.hpp"
#include "window_focus/workspace.hpp"

namespace strimlet {
namespace {

Result<void> write_focus(const FocusStepContext& ctx, WindowFocusData data,
                         const std::string& stamp) {
    auto envelope = TavikEventEnvelopeV2::window_focus(
        ctx.header.resource(), stamp,
        ctx.header.observation("window.focus", "realtime", ctx.poll_ms, std::move(data)));
    if (!envelope) return envelope.error();
    return emit_json(ctx.output, *envelope);
}

// The closing line of `open`, ended at `now`; `stamp` is `now` as timestamp text.
Result<void> write_closing(const FocusSession::Open& open, Instant now, const std::string& stamp,
                           const FocusStepContext& ctx) {
    const FrontAppSnapshot& previous = open.snapshot;
    const std::int64_t duration = millis_between(open.started_at, now);
    auto previous_hash = process_name_hmac(ctx.secret, previous.process_name);
    if (!previous_hash) return previous_hash.error();
    WindowFocusData closing;
    closing.application_bundle_id = previous.bundle_id;
    closing.process_name_hash = std::move(*previous_hash);
    closing.focus_started_at = format_timestamp(open.started_at);
    closing.focus_ended_at = stamp;
    closing.duration_ms = duration;
    closing.workspace_context = classify_front_app(previous);
    return write_focus(ctx, std::move(closing), stamp);
}

}  // namespace

bool same_focus(const FrontAppSnapshot& a, const FrontAppSnapshot& b) {
    return a.pid == b.pid && a.bundle_id == b.bundle_id;
}

Result<void> step_focus_session(FocusSession& session, const FrontAppSnapshot& s, Instant now,
                                const FocusStepContext& ctx) {
    if (!session.open) {
        session.open = FocusSession::Open{s, now};
        return {};
    }
    if (same_focus(session.open->snapshot, s)) return {};

    const std::string stamp = format_timestamp(now);
    if (auto written = write_closing(*session.open, now, stamp, ctx); !written) return written;

    auto next_hash = process_name_hmac(ctx.secret, s.process_name);
    if (!next_hash) return next_hash.error();
    WindowFocusData opening;
    opening.application_bundle_id = s.bundle_id;
    opening.process_name_hash = std::move(*next_hash);
    opening.focus_started_at = stamp;
    opening.workspace_context = classify_front_app(s);
    if (auto written = write_focus(ctx, std::move(opening), stamp); !written) return written;

    session.open = FocusSession::Open{s, now};
    return {};
}

Result<void> close_focus_session(FocusSession& session, Instant now, const FocusStepContext& ctx) {
    if (!session.open) return {};
    const FocusSession::Open open = std::move(*session.open);
    session.open.reset();
    return write_closing(open, now, format_timestamp(now), ctx);
}

}  // namespace strimlet
