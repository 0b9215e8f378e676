/*
 * Finds the processes connected to the Wayland compositor, and which of them owns a window's app
 * id. compositor_client_sockets asks the kernel's sock_diag netlink interface for every Unix
 * socket with its name and peer. It keeps the peer inodes of the sockets named by the listening
 * path that wayland_socket_path gives. processes_holding scans each process's descriptors in /proc
 * for links to those inodes and builds ClientProcess records. choose_client_pid picks the single
 * process whose sandbox id or executable matches an app id, and picks none when more than one
 * process could.
 */
#include "platform/linux/wayland/compositor_clients.hpp"

#include <dirent.h>
#include <limits.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/owned_fd.hpp"
#include "platform/linux/proc/process_facts.hpp"
#include "platform/linux/wayland/app_id.hpp"

namespace strimlet {
namespace {

// Tried in order: the sandbox id, the whole executable name, then the part after the last dot. An
// app id without a dot, such as "firefox", has only the first two tries.
bool client_matches(std::string_view app_id, const ClientProcess& client) {
    if (client.sandbox_id && equal_ignoring_ascii_case(*client.sandbox_id, app_id)) return true;
    if (equal_ignoring_ascii_case(client.executable, app_id)) return true;
    // "org.gnome.Nautilus" runs as "nautilus".
    const std::size_t dot = app_id.rfind('.');
    return dot != std::string_view::npos &&
           equal_ignoring_ascii_case(client.executable, app_id.substr(dot + 1));
}

struct UnixSocketInfo {
    std::string name;
    std::optional<std::uint64_t> peer;
};

// Reads the attributes of one unix_diag message.
UnixSocketInfo socket_info(const nlmsghdr* h) {
    UnixSocketInfo info;
    const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
    // The attributes follow the fixed unix_diag_msg. The left count covers only their bytes, and
    // RTA_OK stops the walk at the first attribute that does not fit.
    int left = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *msg));
    const auto* attr = reinterpret_cast<const rtattr*>(msg + 1);
    for (; left > 0 && RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attr));
        const std::size_t size = RTA_PAYLOAD(attr);
        if (attr->rta_type == UNIX_DIAG_NAME) {
            info.name.assign(data, size);
            // A path name carries the terminating NUL when the binder counted it (libwayland
            // does); an abstract name starts with NUL and is left as it is.
            if (!info.name.empty() && info.name.front() != '\0') {
                // For example, ".../wayland-0\0" becomes ".../wayland-0". The front byte is not
                // NUL, so find_last_not_of always finds a character here.
                info.name.erase(info.name.find_last_not_of('\0') + 1);
            }
        } else if (attr->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t)) {
            // memcpy reads the peer inode without assuming the attribute's data is aligned. It is
            // widened so it compares with the inode numbers that /proc shows.
            std::uint32_t peer;
            std::memcpy(&peer, data, sizeof peer);
            info.peer = peer;
        }
    }
    return info;
}

// NLMSG_OK and NLMSG_NEXT compare the header's unsigned length with a signed count; these say
// the same with sizes.
bool holds_whole_message(const nlmsghdr* h, std::size_t left) {
    // A declared length below the header size would let the walk stall. A length past the received
    // bytes would read beyond the buffer.
    return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}

const nlmsghdr* next_message(const nlmsghdr* h, std::size_t& left) {
    // The step is clamped to what is left, so an aligned length past the end leaves left at zero
    // instead of wrapping round. For example, with left at 20, a length of 18 aligns to 20 and
    // leaves 0.
    const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left);
    left -= step;
    return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(h) + step);
}

}  // namespace

std::optional<std::int32_t> choose_client_pid(std::string_view app_id,
                                              const std::vector<ClientProcess>& clients) {
    if (app_id.empty()) return std::nullopt;
    std::optional<std::int32_t> found;
    for (const ClientProcess& client : clients) {
        // The same pid met again does not count as a second owner.
        if (!client_matches(app_id, client) || client.pid == found) continue;
        if (found) return std::nullopt;  // two processes could own it: no guess
        found = client.pid;
    }
    return found;
}

std::optional<std::string> wayland_socket_path() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    // An unset or empty WAYLAND_DISPLAY means "wayland-0". An absolute name is used as it stands,
    // and any other name is placed under XDG_RUNTIME_DIR, without which there is no path.
    std::string name = display != nullptr && *display != '\0' ? display : "wayland-0";
    if (name.front() == '/') return name;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return std::nullopt;
    return std::string(runtime) + "/" + name;
}

std::optional<std::set<std::uint64_t>> compositor_client_sockets(const std::string& socket_path) {
    // Fd closes the socket on every return below.
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for every socket. All state bits select every state, and the show flags add
    // the name and peer attributes that socket_info reads.
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0u;
    query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    // A zeroed netlink address with pid 0 sends the query to the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return std::nullopt;
    }
    std::set<std::uint64_t> clients;
    alignas(nlmsghdr) char buf[32768];
    // A dump can span several datagrams, so receiving goes on until NLMSG_DONE. An interrupted
    // recv is retried. An empty read, a failed read or NLMSG_ERROR discards everything gathered,
    // so a partial set is never returned.
    for (;;) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        auto left = static_cast<std::size_t>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); holds_whole_message(h, left);
             h = next_message(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return clients;
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            // The compositor's end of each connection carries the listening socket's name.
            const UnixSocketInfo info = socket_info(h);
            // Peer 0 means the socket has no peer. The name must equal the path exactly as the
            // compositor bound it.
            if (info.peer && *info.peer != 0 && info.name == socket_path)
                clients.insert(*info.peer);
        }
    }
}

std::vector<ClientProcess> processes_holding(const std::set<std::uint64_t>& sockets) {
    std::vector<ClientProcess> found;
    // With no sockets to look for, /proc is not read.
    if (sockets.empty()) return found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Non-numeric entries, pids outside the positive int32 range, and this process itself are
        // skipped.
        if (end == entry->d_name || *end != '\0' || pid < 1 || pid > 0x7fffffff || pid == self)
            continue;
        const std::string fd_dir = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR* fds = ::opendir(fd_dir.c_str());
        if (fds == nullptr) continue;  // gone, or not ours to look into
        bool holds = false;
        while (const dirent* fd_entry = ::readdir(fds)) {
            if (fd_entry->d_name[0] == '.') continue;
            char target[64];
            const std::string link = fd_dir + "/" + fd_entry->d_name;
            // One byte is kept free for the terminating NUL, which readlink does not write.
            // "socket:[" alone is 8 characters, so a target of 8 or fewer holds no inode.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 8) continue;
            target[n] = '\0';
            unsigned long long inode = 0;
            if (std::sscanf(target, "socket:[%llu]", &inode) == 1 && sockets.count(inode) != 0) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        // A process is recorded once, even when several of its descriptors hold client sockets.
        if (holds) {
            const auto id = static_cast<std::int32_t>(pid);
            found.push_back(ClientProcess{id, process_name_of(id), sandbox_app_id_of(id)});
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace strimlet
