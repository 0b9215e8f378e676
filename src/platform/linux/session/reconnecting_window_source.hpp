// The front window source every Linux session runs in (X11, wlroots, KWin, GNOME Shell): one
// display connection, behind DisplaySession, kept for the life of the process, read once per tick,
// and re-made in the background after the display goes away. A tick the server answers late gives
// the last answer again; every outage ends in absent snapshots and one line on standard error; no
// tick waits on the server for longer than kTickBudgetMs. The display itself sits behind two small
// interfaces so the outage and reconnect decisions are tested without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet {

inline constexpr std::int64_t kTickBudgetMs = 100;
// The pause between connection attempts, and how long a silent server is waited for before
// its connection is given up.
inline constexpr std::int64_t kReconnectIntervalMs = 3000;

// What one tick's read of a live display gave.
struct DisplayRead {
    enum class Status {
        window,  // a front application window
        none,    // no window, the root, a desktop or dock, a window without pid, or one now gone
        late,    // the server has not answered yet; nothing new is asked until it has
        lost,    // the connection is broken; `failure` says how
    };
    Status status = Status::none;
    std::optional<FrontWindow> window;
    std::string failure;
};

// A live connection to a display.
class DisplaySession {
  public:
    virtual ~DisplaySession() = default;
    // Main thread, once per tick; waits for the server at most until `deadline` on the
    // monotonic clock.
    virtual DisplayRead read_front_window(Instant deadline) = 0;
    // Main thread, after each read: what the connection waits on for its next change (its
    // socket, with the events the server was asked to send). Read once per poll period when it
    // gives no notice.
    virtual SourceWait wait_for_change() { return {}; }
};

using ConnectResult = Result<std::unique_ptr<DisplaySession>>;

// Makes connections where a connection attempt may block (a server that accepts the socket
// but never answers): attempts run away from the tick.
class DisplayConnector {
  public:
    virtual ~DisplayConnector() = default;
    // Main thread; never blocks. Begins one attempt; called only when none is running.
    virtual void begin_attempt() = 0;
    // Main thread; never blocks. The attempt's outcome once it has finished, exactly once.
    virtual std::optional<ConnectResult> take_finished() = 0;
    // Main thread; never blocks. A descriptor that turns readable when a running attempt has
    // finished (take_finished clears it), or -1 when the connector has none and must be asked.
    virtual int finished_descriptor() const { return -1; }
};

// How often a running attempt is asked whether it has finished, when its connector has no
// descriptor to say so.
inline constexpr std::int64_t kAttemptCheckMs = 100;

// A connector whose attempts each run `connect` on a thread of their own, so a display that
// accepts the socket but never answers holds that thread, not the tick. A session already made
// (while choosing a source at start) can be handed over as the first attempt's outcome.
class ThreadedConnector final : public DisplayConnector {
  public:
    explicit ThreadedConnector(std::function<ConnectResult()> connect,
                               std::optional<ConnectResult> first = std::nullopt);
    void begin_attempt() override;
    std::optional<ConnectResult> take_finished() override;
    int finished_descriptor() const override;

  private:
    // Shared with the attempt's thread, which may outlive the connector. The pipe carries one
    // byte per finished attempt.
    struct Slot {
        Slot();
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        void finish(ConnectResult result);
        std::mutex mutex;
        std::optional<ConnectResult> finished;
        int read_end = -1;
        int write_end = -1;
    };
    std::function<ConnectResult()> connect_;
    std::optional<ConnectResult> first_;
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

using DiagnosticSink = std::function<void(const std::string& line)>;

class ReconnectingWindowSource final : public FrontWindowSource {
  public:
    // Begins the first connection attempt at once, so the first tick finds it made.
    ReconnectingWindowSource(std::unique_ptr<DisplayConnector> connector, Clock& monotonic,
                             DiagnosticSink diagnostics);

    // Main thread, once per tick; blocks for at most about kTickBudgetMs.
    std::optional<FrontWindow> poll_front_window_meta() override;
    // Main thread, after each read; never blocks. While connected, what the session waits on,
    // and while its server is late, also the moment the silence becomes an outage; without a
    // session, the end of the running attempt or the time of the next one.
    SourceWait wait_for_change() override;

  private:
    bool ensure_session(Instant now);
    void begin_outage(const std::string& what);
    std::optional<FrontWindow> read_session(Instant now);

    std::unique_ptr<DisplayConnector> connector_;
    Clock& monotonic_;
    DiagnosticSink diagnostics_;
    std::unique_ptr<DisplaySession> session_;
    bool attempt_running_ = false;
    Instant last_attempt_{};
    bool in_outage_ = false;  // its one line is written; quiet until a session is made
    std::optional<Instant> late_since_;
    // The last real answer of the session, given again while the server is late.
    std::optional<FrontWindow> last_answer_;
};

}  // namespace strimlet
