#include "platform/linux/wayland/sway_ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/owned_fd.hpp"
#include "platform/linux/wayland/app_id.hpp"
#include "platform/linux/wayland/json_read.hpp"

namespace strimlet {
namespace {

constexpr std::string_view kMagic = "i3-ipc";
// A desktop's tree is tens of kilobytes; a reply announcing more than this is not one.
constexpr std::uint32_t kMaxReply = 16 * 1024 * 1024;

const JsonValue* member(const JsonObject& o, const char* name) {
    const auto it = o.find(name);
    return it == o.end() ? nullptr : &it->second;
}

template <typename T>
const T* member_as(const JsonObject& o, const char* name) {
    const JsonValue* v = member(o, name);
    return v == nullptr ? nullptr : std::get_if<T>(&v->storage());
}

std::optional<std::string> non_empty_text(const JsonObject& o, const char* name) {
    const std::string* s = member_as<std::string>(o, name);
    if (s == nullptr || s->empty()) return std::nullopt;
    return *s;
}

std::optional<std::int32_t> pid_member(const JsonObject& o) {
    const std::int64_t* pid = member_as<std::int64_t>(o, "pid");
    if (pid == nullptr || *pid < 1 || *pid > 0x7fffffff) return std::nullopt;
    return static_cast<std::int32_t>(*pid);
}

const JsonObject* find_focused(const JsonObject& node) {
    const bool* focused = member_as<bool>(node, "focused");
    if (focused != nullptr && *focused) return &node;
    for (const char* children : {"nodes", "floating_nodes"}) {
        const JsonArray* list = member_as<JsonArray>(node, children);
        if (list == nullptr) continue;
        for (const JsonValue& child : *list) {
            const auto* o = std::get_if<JsonObject>(&child.storage());
            if (o == nullptr) continue;
            if (const JsonObject* found = find_focused(*o)) return found;
        }
    }
    return nullptr;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Instant deadline, Clock& clock) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, poll_timeout_millis(clock, deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

Result<void> send_all(int fd, std::string_view bytes, Instant deadline, Clock& clock) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait_ready(fd, POLLOUT, deadline, clock))
                return Error{"sway did not take the request in time"};
        } else {
            return Error{std::string("cannot write to sway's IPC socket: ") + std::strerror(errno)};
        }
    }
    return {};
}

Result<void> receive_exactly(int fd, std::string& out, std::size_t count, Instant deadline,
                             Clock& clock) {
    char buf[16384];
    while (out.size() < count) {
        const std::size_t want = std::min(sizeof buf, count - out.size());
        const ssize_t n = ::recv(fd, buf, want, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return Error{"sway closed its IPC connection before answering"};
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            if (!wait_ready(fd, POLLIN, deadline, clock))
                return Error{"sway did not answer in time"};
        } else {
            return Error{std::string("cannot read sway's IPC socket: ") + std::strerror(errno)};
        }
    }
    return {};
}

}  // namespace

std::string sway_ipc_request(std::uint32_t type, std::string_view payload) {
    std::string out(kMagic);
    const auto length = static_cast<std::uint32_t>(payload.size());
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out.append(reinterpret_cast<const char*>(&type), sizeof type);
    out.append(payload);
    return out;
}

std::optional<std::uint32_t> sway_reply_length(std::string_view header, std::uint32_t type) {
    if (header.size() != kSwayHeaderSize || header.substr(0, kMagic.size()) != kMagic)
        return std::nullopt;
    std::uint32_t length;
    std::uint32_t got_type;
    std::memcpy(&length, header.data() + 6, sizeof length);
    std::memcpy(&got_type, header.data() + 10, sizeof got_type);
    if (got_type != type || length > kMaxReply) return std::nullopt;
    return length;
}

std::optional<SwayFocusedWindow> sway_focused_window(std::string_view tree_json) {
    const std::optional<JsonValue> tree = read_json(tree_json);
    if (!tree) return std::nullopt;
    const auto* root = std::get_if<JsonObject>(&tree->storage());
    if (root == nullptr) return std::nullopt;
    const JsonObject* focused = find_focused(*root);
    if (focused == nullptr) return std::nullopt;
    const std::string* type = member_as<std::string>(*focused, "type");
    if (type == nullptr || (*type != "con" && *type != "floating_con")) return std::nullopt;
    SwayFocusedWindow window;
    window.pid = pid_member(*focused);
    window.app_id = non_empty_text(*focused, "app_id");
    if (const JsonObject* props = member_as<JsonObject>(*focused, "window_properties")) {
        window.x11_class = non_empty_text(*props, "class");
    }
    // A container that holds windows can be focused too; it has no client of its own.
    if (!window.pid && !window.app_id && !window.x11_class) return std::nullopt;
    return window;
}

bool sway_window_matches(const SwayFocusedWindow& window, std::string_view app_id) {
    if (window.app_id) return *window.app_id == app_id;
    // sway passes the X11 class on as it is; compare without case, as clients differ in it.
    if (window.x11_class) return equal_ignoring_ascii_case(*window.x11_class, app_id);
    return false;
}

Result<std::string> sway_get_tree(const std::string& socket_path, Instant deadline, Clock& clock) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
        return Error{"SWAYSOCK does not name a usable socket path"};
    }
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Error{std::string("cannot make a socket: ") + std::strerror(errno)};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        return Error{"cannot connect to sway's IPC socket " + socket_path + ": " +
                     std::strerror(errno)};
    }
    if (auto sent = send_all(fd.get(), sway_ipc_request(kSwayGetTree, {}), deadline, clock);
        !sent) {
        return sent.error();
    }
    std::string header;
    if (auto got = receive_exactly(fd.get(), header, kSwayHeaderSize, deadline, clock); !got)
        return got.error();
    const std::optional<std::uint32_t> length = sway_reply_length(header, kSwayGetTree);
    if (!length) return Error{"sway's IPC socket gave an answer that is not a get_tree reply"};
    std::string body;
    if (auto got = receive_exactly(fd.get(), body, *length, deadline, clock); !got)
        return got.error();
    return body;
}

}  // namespace strimlet
