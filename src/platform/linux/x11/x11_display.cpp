#include "platform/linux/x11/x11_display.hpp"

#include <poll.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/thread.hpp"
#include "platform/linux/proc/process_facts.hpp"
#include "platform/linux/x11/x11_connect.hpp"
#include "platform/linux/x11/x11_text.hpp"

namespace strimlet {
namespace {

// Property values longer than this are cut; titles beyond 16 KiB are not worth a reply that big.
constexpr std::uint32_t kTextWords = 4096;
constexpr std::uint32_t kWindowTypeWords = 32;
// The fallback climb from the input focus to its top-level window stops here.
constexpr int kMaxClimb = 32;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

enum AtomIndex {
    kNetActiveWindow,
    kNetWmPid,
    kNetWmName,
    kUtf8String,
    kCompoundText,
    kGtkApplicationId,
    kKdeNetWmDesktopFile,
    kNetWmWindowType,
    kNetWmWindowTypeDesktop,
    kNetWmWindowTypeDock,
    kWmState,
    kAtomCount
};

constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "COMPOUND_TEXT",
    "_GTK_APPLICATION_ID",
    "_KDE_NET_WM_DESKTOP_FILE",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "WM_STATE",
};

using Atoms = std::array<xcb_atom_t, kAtomCount>;

// The record the client id query takes: a client and what to tell of it, named here through
// the query's own signature.
template <typename>
struct QueryRecord;
template <typename Cookie, typename Record>
struct QueryRecord<Cookie (*)(xcb_connection_t*, std::uint32_t, const Record*)> {
    using type = Record;
};
using ClientIdQuery = QueryRecord<decltype(&xcb_res_query_client_ids)>::type;

std::string quoted_display_name() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return "(DISPLAY is not set)";
    return std::string("\"") + name + "\"";
}

std::string connection_error_text(int code) {
    switch (code) {
        case XCB_CONN_ERROR:
            return "no X server answered there, or it closed the connection";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "the X server lacks a required extension";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "a request was too long for the X server";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "the display name cannot be parsed or is missing";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "the display name names a screen the X server does not have";
        default:
            return "connection error " + std::to_string(code);
    }
}

// What the events read from the server said: that something may have changed, and whether
// the window whose changes are selected went away. A window id is free again once its window
// is destroyed, and another client's new window may get it: that window must be selected anew.
struct EventNotes {
    bool came = false;
    xcb_window_t watched = XCB_NONE;
    // The properties a read looks at. A change of any other (a client's user time on each key
    // press, a pager's note on the root) cannot change the answer and costs no read.
    std::vector<xcb_atom_t> read_properties;
};

// Whether an event can change what a read gives. Moves and restacking of the watched window
// cannot; an error (for a request without reply on a window already gone) may.
bool may_change_answer(const EventNotes& notes, const xcb_generic_event_t* event) {
    switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            const xcb_atom_t atom =
                reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom;
            return std::find(notes.read_properties.begin(), notes.read_properties.end(), atom) !=
                   notes.read_properties.end();
        }
        case XCB_CONFIGURE_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_REPARENT_NOTIFY:
        case XCB_GRAVITY_NOTIFY:
        case XCB_CIRCULATE_NOTIFY:
            return false;
        default:
            return true;
    }
}

void note_event(EventNotes& notes, const xcb_generic_event_t* event) {
    if (may_change_answer(notes, event)) notes.came = true;
    xcb_window_t gone = XCB_NONE;
    switch (event->response_type & 0x7f) {
        case XCB_DESTROY_NOTIFY:
            gone = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window;
            break;
        case XCB_UNMAP_NOTIFY:
            gone = reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window;
            break;
        default:
            break;
    }
    if (gone != XCB_NONE && gone == notes.watched) notes.watched = XCB_NONE;
}

// Notes the events libxcb has already read off the socket (while it looked for a reply), which
// the socket no longer shows to poll(2). Never reads the socket.
void take_queued(xcb_connection_t* c, EventNotes& notes) {
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
        note_event(notes, event);
        std::free(event);
    }
}

// Lets libxcb read once what the server has sent (one read: a second would only find the
// socket empty). Events only say that something may have changed, so they are noted, not
// kept; an error for a request without reply (a watched window already gone) counts too.
void read_incoming(xcb_connection_t* c, EventNotes& notes) {
    const auto take = [&notes](xcb_generic_event_t* event) {
        if (event != nullptr) note_event(notes, event);
        std::free(event);
        return event != nullptr;
    };
    take_queued(c, notes);
    take(xcb_poll_for_event(c));
    take_queued(c, notes);
}

enum class Got { reply, failed, late, lost };

struct Answer {
    Got got = Got::failed;
    XcbPtr<void> data;
};

// Waits for one request's answer until `deadline`, never longer: xcb's own waits have no
// timeout, so the socket is polled here and xcb only asked for what has already arrived.
// Notes the events read meanwhile.
Answer wait_answer(xcb_connection_t* c, unsigned sequence, Instant deadline, Clock& clock,
                   EventNotes& notes) {
    const int fd = xcb_get_file_descriptor(c);
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(c, sequence, &reply, &error)) {
            if (reply != nullptr) return {Got::reply, XcbPtr<void>(reply)};
            std::free(error);
            return {xcb_connection_has_error(c) ? Got::lost : Got::failed, nullptr};
        }
        if (xcb_connection_has_error(c)) return {Got::lost, nullptr};
        const int wait_ms = poll_timeout_millis(clock, deadline);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0 && errno != EINTR) return {Got::lost, nullptr};
        if (ready == 0 && wait_ms == 0) return {Got::late, nullptr};
        if (ready > 0) read_incoming(c, notes);
    }
}

// The requests of one pipelined stage. Answers not taken are discarded when the stage ends,
// except the last one of a late stage, which is kept so later ticks can tell when the server
// has caught up.
class Stage {
  public:
    Stage(xcb_connection_t* c, Clock& clock, EventNotes& notes)
        : c_(c), clock_(clock), notes_(notes) {}
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage() {
        for (std::size_t i = 0; i < sequences_.size(); ++i) {
            if (!taken_[i]) xcb_discard_reply(c_, sequences_[i]);
        }
    }

    std::size_t add(unsigned sequence) {
        sequences_.push_back(sequence);
        taken_.push_back(false);
        return sequences_.size() - 1;
    }

    Answer wait(std::size_t index, Instant deadline) {
        if (!flushed_) {
            flushed_ = true;
            if (xcb_flush(c_) <= 0) return {Got::lost, nullptr};
        }
        Answer answer = wait_answer(c_, sequences_[index], deadline, clock_, notes_);
        if (answer.got == Got::reply || answer.got == Got::failed) taken_[index] = true;
        return answer;
    }

    // The last request, no longer discarded; its answer proves all earlier ones came.
    unsigned keep_last() {
        taken_.back() = true;
        return sequences_.back();
    }

  private:
    xcb_connection_t* c_;
    Clock& clock_;
    EventNotes& notes_;
    std::vector<unsigned> sequences_;
    std::vector<bool> taken_;
    bool flushed_ = false;
};

const xcb_get_property_reply_t* as_property(const Answer& a) {
    return static_cast<const xcb_get_property_reply_t*>(a.data.get());
}

std::optional<std::uint32_t> first_word(const xcb_get_property_reply_t* p, xcb_atom_t type) {
    if (p == nullptr || p->type != type || p->format != 32 ||
        xcb_get_property_value_length(p) < 4) {
        return std::nullopt;
    }
    std::uint32_t word;
    std::memcpy(&word, xcb_get_property_value(p), sizeof word);
    return word;
}

DisplayRead no_window() { return DisplayRead{DisplayRead::Status::none, std::nullopt, {}}; }

std::optional<std::int32_t> usable_pid(std::optional<std::uint32_t> raw) {
    if (!raw || *raw < 1 || *raw > 0x7fffffffu) return std::nullopt;
    return static_cast<std::int32_t>(*raw);
}

class X11Session final : public DisplaySession {
  public:
    X11Session(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms, bool has_client_ids,
               std::string display, Clock& clock, std::shared_ptr<const DesktopAppResolver> apps)
        : c_(c),
          root_(root),
          atoms_(atoms),
          has_client_ids_(has_client_ids),
          display_(std::move(display)),
          clock_(clock),
          apps_(std::move(apps)) {
        notes_.read_properties = {atoms_[kNetActiveWindow],
                                  atoms_[kNetWmPid],
                                  atoms_[kNetWmName],
                                  XCB_ATOM_WM_NAME,
                                  XCB_ATOM_WM_CLASS,
                                  atoms_[kGtkApplicationId],
                                  atoms_[kKdeNetWmDesktopFile],
                                  atoms_[kNetWmWindowType]};
    }
    ~X11Session() override { xcb_disconnect(c_); }
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    DisplayRead read_front_window(Instant deadline) override;
    SourceWait wait_for_change() override;

  private:
    // A window id, or how the search for one ended.
    struct Found {
        explicit Found(DisplayRead::Status s, xcb_window_t w = XCB_NONE) : status(s), window(w) {}
        DisplayRead::Status status;
        xcb_window_t window;
        // Named by the window manager's note on the root, which is watched; the input focus
        // (no window manager) is not, so what it leads to is not kept between ticks.
        bool from_window_manager = false;
    };

    bool caught_up();
    bool nothing_changed();
    DisplayRead read_found(const Found& found, Instant deadline);
    void watch(xcb_window_t window);
    Found active_window(Instant deadline);
    Found focus_client(Instant deadline);
    // What a request that got no usable reply means for the tick; absent when it was answered.
    std::optional<Found> unanswered(const Answer& a, Stage& stage);
    DisplayRead read_client(xcb_window_t window, Instant deadline);
    DisplayRead late(Stage& stage);
    DisplayRead still_late() const;
    DisplayRead lost() const;
    std::optional<TextProperty> text_property(const Answer& a) const;
    bool is_desktop_or_dock(const xcb_get_property_reply_t* type) const;
    std::optional<std::int32_t> client_pid(const Answer& a) const;
    FrontAppSnapshot app_snapshot(xcb_window_t window, std::int32_t pid, bool pid_declared,
                                  const WindowAppIds& ids, const DeclaredIds& declared);

    // What /proc says about the front window's owner, kept while the same window of the same
    // process stays in front. A window dies with its client's connection, which libxcb opens
    // close-on-exec, so the process behind an unchanged window and pid cannot have become
    // another program.
    struct Owner {
        xcb_window_t window;
        std::int32_t pid;
        std::string process_name;
        std::optional<std::optional<std::string>> sandbox_app_id;  // read on first need
    };
    Owner& owner_of(xcb_window_t window, std::int32_t pid, bool declared);

    xcb_connection_t* c_;
    xcb_window_t root_;
    Atoms atoms_;
    bool has_client_ids_;
    std::string display_;
    Clock& clock_;
    std::shared_ptr<const DesktopAppResolver> apps_;
    std::optional<unsigned> awaiting_;
    std::optional<Owner> owner_;

    // The last read, given again while the server reports no change. The root window's
    // properties (the window manager's note of the active window) and the front window's own
    // properties and life are watched, so an unchanged desktop costs a tick one read of the
    // socket instead of two round trips to the server.
    std::optional<DisplayRead> unchanged_;
    EventNotes notes_{true, XCB_NONE, {}};
};

// A pid the window only declares (no X-Resource) is looked into only when the process is the
// user's own; otherwise its name is unknown and it has no sandbox to read.
X11Session::Owner& X11Session::owner_of(xcb_window_t window, std::int32_t pid, bool declared) {
    if (!owner_ || owner_->window != window || owner_->pid != pid) {
        if (declared && !is_own_process(pid)) {
            owner_ = Owner{window, pid, "unknown", std::optional<std::string>()};
        } else {
            owner_ = Owner{window, pid, process_name_of(pid), std::nullopt};
        }
    }
    return *owner_;
}

DisplayRead X11Session::late(Stage& stage) {
    awaiting_ = stage.keep_last();
    return still_late();
}

DisplayRead X11Session::still_late() const {
    return {DisplayRead::Status::late, std::nullopt,
            "the X server of display " + display_ + " has not answered"};
}

DisplayRead X11Session::lost() const {
    const int code = xcb_connection_has_error(c_);
    const std::string why = code == XCB_CONN_ERROR || code == 0
                                ? "the X server ended or closed the connection"
                                : connection_error_text(code);
    return {DisplayRead::Status::lost, std::nullopt,
            "lost the X display " + display_ + " (" + why + ")"};
}

bool X11Session::caught_up() {
    if (!awaiting_) return true;
    const Answer a = wait_answer(c_, *awaiting_, clock_.now(), clock_, notes_);
    if (a.got == Got::late) return false;
    awaiting_.reset();
    return true;
}

bool X11Session::nothing_changed() {
    if (!unchanged_ || notes_.came) return false;
    read_incoming(c_, notes_);
    return !notes_.came;
}

void X11Session::watch(xcb_window_t window) {
    // A window destroyed or unmapped since it was selected is forgotten by then (note_event),
    // so a new window under the same id is selected here too.
    if (window == notes_.watched) return;
    // Requests are handled in order: whatever changes after this selection is reported, and
    // whatever changed before it is in the properties asked for next.
    const std::uint32_t unwatched = XCB_EVENT_MASK_NO_EVENT;
    const std::uint32_t watched = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    if (notes_.watched != XCB_NONE) {
        xcb_change_window_attributes(c_, notes_.watched, XCB_CW_EVENT_MASK, &unwatched);
    }
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &watched);
    notes_.watched = window;
}

X11Session::Found X11Session::active_window(Instant deadline) {
    Stage stage(c_, clock_, notes_);
    stage.add(
        xcb_get_property(c_, 0, root_, atoms_[kNetActiveWindow], XCB_ATOM_WINDOW, 0, 1).sequence);
    const Answer a = stage.wait(0, deadline);
    if (auto early = unanswered(a, stage)) return *early;
    const xcb_get_property_reply_t* p = as_property(a);
    // No window manager keeps the property: go by the input focus instead.
    if (p->type == XCB_NONE) return focus_client(deadline);
    const std::optional<std::uint32_t> window = first_word(p, XCB_ATOM_WINDOW);
    Found found = !window || *window == XCB_NONE || *window == root_
                      ? Found(DisplayRead::Status::none)
                      : Found(DisplayRead::Status::window, *window);
    found.from_window_manager = true;
    return found;
}

std::optional<X11Session::Found> X11Session::unanswered(const Answer& a, Stage& stage) {
    switch (a.got) {
        case Got::late:
            awaiting_ = stage.keep_last();
            return Found(DisplayRead::Status::late);
        case Got::lost:
            return Found(DisplayRead::Status::lost);
        case Got::failed:
            return Found(DisplayRead::Status::none);
        default:
            return std::nullopt;
    }
}

X11Session::Found X11Session::focus_client(Instant deadline) {
    xcb_window_t window;
    {
        Stage stage(c_, clock_, notes_);
        stage.add(xcb_get_input_focus(c_).sequence);
        const Answer a = stage.wait(0, deadline);
        if (auto early = unanswered(a, stage)) return *early;
        window = static_cast<const xcb_get_input_focus_reply_t*>(a.data.get())->focus;
    }
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) {
        return Found(DisplayRead::Status::none);
    }
    // The focus may sit on a child of the client window: climb to the window that carries
    // WM_STATE (the client of an ICCCM window manager), or else to the top-level window.
    for (int depth = 0; depth < kMaxClimb; ++depth) {
        Stage stage(c_, clock_, notes_);
        stage.add(xcb_query_tree(c_, window).sequence);
        stage.add(
            xcb_get_property(c_, 0, window, atoms_[kWmState], atoms_[kWmState], 0, 0).sequence);
        const Answer tree = stage.wait(0, deadline);
        const Answer state = tree.got == Got::reply ? stage.wait(1, deadline) : Answer{};
        for (const Answer* a : {&tree, &state}) {
            if (auto early = unanswered(*a, stage)) return *early;
        }
        if (as_property(state)->type != XCB_NONE) return Found(DisplayRead::Status::window, window);
        const xcb_window_t parent =
            static_cast<const xcb_query_tree_reply_t*>(tree.data.get())->parent;
        if (parent == root_ || parent == XCB_NONE)
            return Found(DisplayRead::Status::window, window);
        window = parent;
    }
    return Found(DisplayRead::Status::none);
}

std::optional<TextProperty> X11Session::text_property(const Answer& a) const {
    const xcb_get_property_reply_t* p = as_property(a);
    if (p == nullptr || p->type == XCB_NONE || p->format != 8) return std::nullopt;
    TextEncoding encoding = TextEncoding::other;
    if (p->type == atoms_[kUtf8String]) {
        encoding = TextEncoding::utf8;
    } else if (p->type == XCB_ATOM_STRING) {
        encoding = TextEncoding::latin1;
    } else if (p->type == atoms_[kCompoundText]) {
        encoding = TextEncoding::compound_text;
    }
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(p));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(p));
    return TextProperty{std::string(bytes, length), encoding};
}

bool X11Session::is_desktop_or_dock(const xcb_get_property_reply_t* p) const {
    if (p == nullptr || p->type != XCB_ATOM_ATOM || p->format != 32) return false;
    const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(p));
    const int count = xcb_get_property_value_length(p) / 4;
    for (int i = 0; i < count; ++i) {
        if (types[i] == atoms_[kNetWmWindowTypeDesktop] ||
            types[i] == atoms_[kNetWmWindowTypeDock]) {
            return true;
        }
    }
    return false;
}

std::optional<std::int32_t> X11Session::client_pid(const Answer& a) const {
    if (a.got != Got::reply) return std::nullopt;
    const auto* reply = static_cast<const xcb_res_query_client_ids_reply_t*>(a.data.get());
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0;
         xcb_res_client_id_value_next(&it)) {
        // Which client and what it says of it, then the byte length of the values.
        const auto& [client, bytes] = *it.data;
        if ((client.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 || bytes < 4) continue;
        return usable_pid(*xcb_res_client_id_value_value(it.data));
    }
    return std::nullopt;
}

DisplayRead X11Session::read_client(xcb_window_t window, Instant deadline) {
    enum { kPid, kNetName, kWmName, kClass, kGtk, kKde, kType, kPropertyCount };
    watch(window);
    Stage stage(c_, clock_, notes_);
    const auto property = [&](xcb_atom_t name, xcb_atom_t type, std::uint32_t words) {
        return stage.add(xcb_get_property(c_, 0, window, name, type, 0, words).sequence);
    };
    property(atoms_[kNetWmPid], XCB_ATOM_CARDINAL, 1);
    property(atoms_[kNetWmName], XCB_GET_PROPERTY_TYPE_ANY, kTextWords);
    property(XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTextWords);
    property(XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, kTextWords);
    property(atoms_[kGtkApplicationId], XCB_GET_PROPERTY_TYPE_ANY, kTextWords);
    property(atoms_[kKdeNetWmDesktopFile], XCB_GET_PROPERTY_TYPE_ANY, kTextWords);
    property(atoms_[kNetWmWindowType], XCB_ATOM_ATOM, kWindowTypeWords);
    if (has_client_ids_) {
        // The server knows which process opened the connection that made the window; a
        // sandboxed client's own _NET_WM_PID counts in its namespace, not ours.
        const ClientIdQuery pid_query{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        stage.add(xcb_res_query_client_ids(c_, 1, &pid_query).sequence);
    }

    std::array<Answer, kPropertyCount + 1> answers;
    const std::size_t count = has_client_ids_ ? kPropertyCount + 1 : kPropertyCount;
    for (std::size_t i = 0; i < count; ++i) {
        answers[i] = stage.wait(i, deadline);
        if (answers[i].got == Got::late) return late(stage);
        if (answers[i].got == Got::lost) return lost();
    }
    // A property request fails only when the window is gone by now.
    for (std::size_t i = 0; i < kPropertyCount; ++i) {
        if (answers[i].got != Got::reply) return no_window();
    }
    if (is_desktop_or_dock(as_property(answers[kType]))) return no_window();

    std::optional<std::int32_t> pid = client_pid(answers[kPropertyCount]);
    const bool pid_declared = !pid;
    if (pid_declared) pid = usable_pid(first_word(as_property(answers[kPid]), XCB_ATOM_CARDINAL));
    if (!pid) return no_window();

    const auto text = [&](std::size_t i) -> std::optional<std::string> {
        if (auto t = text_property(answers[i])) return property_text(*t);
        return std::nullopt;
    };
    const std::optional<TextProperty> wm_class = text_property(answers[kClass]);
    const DeclaredIds declared{text(kGtk), text(kKde),
                               wm_class ? wm_class_class(wm_class->bytes) : std::nullopt};
    WindowAppIds ids{declared.gtk_application_id,
                     declared.kde_desktop_file,
                     std::nullopt,
                     declared.wm_class_class,
                     wm_class ? wm_class_instance(wm_class->bytes) : std::nullopt,
                     std::nullopt};
    FrontWindow front{
        app_snapshot(window, *pid, pid_declared, ids, declared),
        window_title(text_property(answers[kNetName]), text_property(answers[kWmName]))};
    return DisplayRead{DisplayRead::Status::window, std::move(front), {}};
}

// The desktop entry the window's ids lead to names the application and hints its kind;
// without one, the window keeps the id it declares.
FrontAppSnapshot X11Session::app_snapshot(xcb_window_t window, std::int32_t pid, bool pid_declared,
                                          const WindowAppIds& window_ids,
                                          const DeclaredIds& declared) {
    Owner& owner = owner_of(window, pid, pid_declared);
    const auto sandbox_app_id = [&owner] {
        if (!owner.sandbox_app_id) owner.sandbox_app_id = sandbox_app_id_of(owner.pid);
        return *owner.sandbox_app_id;
    };
    if (apps_) {
        WindowAppIds ids = window_ids;
        ids.sandbox_app_id = sandbox_app_id();
        // "unknown": /proc would not say (another user's process).
        if (owner.process_name != "unknown") ids.executable_name = owner.process_name;
        if (std::optional<ResolvedApp> app = apps_->resolve(ids)) {
            return FrontAppSnapshot{owner.process_name, std::move(app->desktop_id), owner.pid,
                                    app->workspace_kind};
        }
    }
    return FrontAppSnapshot{owner.process_name, choose_bundle_id(declared, sandbox_app_id),
                            owner.pid};
}

DisplayRead X11Session::read_front_window(Instant deadline) {
    if (xcb_connection_has_error(c_)) return lost();
    if (!caught_up()) return still_late();
    const bool unchanged = nothing_changed();
    // A broken connection shows when its socket is read, on this tick.
    if (xcb_connection_has_error(c_)) return lost();
    if (unchanged) return *unchanged_;
    notes_.came = false;
    unchanged_.reset();
    const Found found = active_window(deadline);
    DisplayRead read = read_found(found, deadline);
    const bool settled =
        read.status == DisplayRead::Status::window || read.status == DisplayRead::Status::none;
    if (settled && found.from_window_manager) unchanged_ = read;
    return read;
}

// The connection's socket tells of every change a read would see: the window manager's note of
// the active window on the root, the front window's own properties and its end, and a late
// answer arriving. Without the window manager's note (the input focus was followed instead, or
// the root could not be read) nothing tells of a change, and the source is read once per period.
SourceWait X11Session::wait_for_change() {
    SourceWait wait;
    if (!unchanged_ && !awaiting_) return wait;
    wait.polled = false;
    wait.descriptors.push_back(WaitDescriptor{xcb_get_file_descriptor(c_), POLLIN});
    take_queued(c_, notes_);
    // Already read off the socket, so poll(2) would not show it: read again at once.
    if (notes_.came && !awaiting_) wait.due = clock_.now();
    return wait;
}

DisplayRead X11Session::read_found(const Found& found, Instant deadline) {
    switch (found.status) {
        case DisplayRead::Status::window:
            return read_client(found.window, deadline);
        case DisplayRead::Status::late:
            return still_late();
        case DisplayRead::Status::lost:
            return lost();
        case DisplayRead::Status::none:
            break;
    }
    return no_window();
}

xcb_window_t root_of_screen(xcb_connection_t* c, int screen) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == screen) return it.data->root;
    }
    return XCB_NONE;
}

bool has_client_id_query(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_res_id);
    if (ext == nullptr || !ext->present) return false;
    XcbPtr<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    return version && (version->server_major > 1 ||
                       (version->server_major == 1 && version->server_minor >= 2));
}

}  // namespace

ConnectResult connect_x11_display(Clock& monotonic,
                                  std::shared_ptr<const DesktopAppResolver> apps) {
    const std::string display = quoted_display_name();
    int screen = 0;
    xcb_connection_t* c = connect_x11(nullptr, &screen);
    if (const int code = xcb_connection_has_error(c); code != 0) {
        xcb_disconnect(c);
        return Error{"cannot connect to the X display " + display + ": " +
                     connection_error_text(code) +
                     "; check that DISPLAY names a running X server this user may use"};
    }
    const xcb_window_t root = root_of_screen(c, screen);
    // The window manager notes the active window on the root: each change there is reported.
    const std::uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    if (root != XCB_NONE) xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &root_events);
    xcb_prefetch_extension_data(c, &xcb_res_id);
    std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])),
                                     kAtomNames[i]);
    }
    Atoms atoms{};
    bool interned = true;
    for (std::size_t i = 0; i < kAtomCount; ++i) {
        XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
        if (!reply) {
            interned = false;
            continue;
        }
        atoms[i] = reply->atom;
    }
    const bool client_ids = interned && has_client_id_query(c);
    if (!interned || root == XCB_NONE || xcb_connection_has_error(c)) {
        const int code = xcb_connection_has_error(c);
        xcb_disconnect(c);
        return Error{
            "cannot set up the X display " + display + ": " +
            (code != 0 ? connection_error_text(code) : "the server refused to name its atoms") +
            "; check that the X server is healthy"};
    }
    return std::unique_ptr<DisplaySession>(std::make_unique<X11Session>(
        c, root, atoms, client_ids, display, monotonic, std::move(apps)));
}

std::unique_ptr<DisplayConnector> make_x11_connector(
    std::shared_ptr<const DesktopAppResolver> apps) {
    return std::make_unique<ThreadedConnector>(
        [apps = std::move(apps)] { return connect_x11_display(system_monotonic_clock(), apps); });
}

}  // namespace strimlet
