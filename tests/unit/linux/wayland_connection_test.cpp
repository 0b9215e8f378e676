// What the main loop sleeps on for a Wayland session: the compositor's socket, ready when the
// compositor sends something, and quiet again once a step's read has taken in all of it. Run
// against a small compositor of the test's own (libwayland's server side on a thread of its
// own), which announces globals on command: a global is the smallest event a client is sent.
#include "platform/linux/wayland/wayland_connection.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland-server.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"

namespace strimlet {
namespace {

// More globals than one read of the client library takes in (its buffer holds 4 KiB; each
// announcement is about 40 bytes).
constexpr int kGlobals = 400;
constexpr int kQuietMs = 300;  // a quiet check can only pass late, never fail by a slow machine
constexpr int kDeadlineMs = 60'000;

// Whether the main loop, sleeping on `wait` for at most `timeout_ms`, would wake for it.
bool wakes_within(const SourceWait& wait, int timeout_ms) {
    if (wait.due && poll_timeout_millis(system_monotonic_clock(), *wait.due) <= timeout_ms) {
        return true;
    }
    std::vector<pollfd> fds;
    for (const WaitDescriptor& d : wait.descriptors) fds.push_back(pollfd{d.fd, d.events, 0});
    return ::poll(fds.data(), fds.size(), timeout_ms) > 0;
}

void ignore_bind(wl_client*, void*, std::uint32_t, std::uint32_t) {}

// A compositor that offers nothing until told to announce kGlobals globals of made-up
// interfaces; it says when they have all been written to its clients' sockets.
class TestCompositor {
  public:
    TestCompositor() {
        names_.reserve(kGlobals);
        for (int i = 0; i < kGlobals; ++i) {
            names_.push_back("strimlet_test_global_" + std::to_string(i));
            interfaces_.push_back(wl_interface{names_.back().c_str(), 1, 0, nullptr, 0, nullptr});
        }
    }

    // Call with ASSERT_NO_FATAL_FAILURE.
    void start() {
        namespace fs = std::filesystem;
        runtime_ = fs::temp_directory_path() / ("strimlet-wl-" + std::to_string(::getpid()));
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"}) {
            if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
        }
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", "wayland-test", 1);
        display_ = wl_display_create();
        ASSERT_NE(display_, nullptr);
        ASSERT_EQ(wl_display_add_socket(display_, "wayland-test"), 0);
        ASSERT_EQ(::pipe(commands_), 0);
        ASSERT_EQ(::pipe(announced_), 0);
        source_ = wl_event_loop_add_fd(wl_display_get_event_loop(display_), commands_[0],
                                       WL_EVENT_READABLE, on_command, this);
        thread_ = std::thread([this] { wl_display_run(display_); });
    }

    ~TestCompositor() {
        if (thread_.joinable()) {
            command('q');
            thread_.join();
        }
        // The loop does not free the sources still on it.
        if (source_ != nullptr) wl_event_source_remove(source_);
        if (display_ != nullptr) wl_display_destroy(display_);
        for (int fd : {commands_[0], commands_[1], announced_[0], announced_[1]}) {
            if (fd >= 0) ::close(fd);
        }
        for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"}) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        std::error_code ignored;
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    }

    // Returns once every announcement is in the clients' sockets.
    void announce_globals() {
        command('g');
        char done = 0;
        ASSERT_EQ(::read(announced_[0], &done, 1), 1);
    }

    static std::string global_name(int i) { return "strimlet_test_global_" + std::to_string(i); }

  private:
    void command(char c) { ASSERT_EQ(::write(commands_[1], &c, 1), 1); }

    static int on_command(int fd, std::uint32_t, void* data) {
        auto* self = static_cast<TestCompositor*>(data);
        char c = 0;
        if (::read(fd, &c, 1) != 1 || c == 'q') {
            wl_display_terminate(self->display_);
            return 0;
        }
        for (const wl_interface& interface : self->interfaces_) {
            wl_global_create(self->display_, &interface, 1, nullptr, ignore_bind);
        }
        wl_display_flush_clients(self->display_);
        const char done = 'd';
        if (::write(self->announced_[1], &done, 1) != 1) wl_display_terminate(self->display_);
        return 0;
    }

    std::vector<std::string> names_;
    std::vector<wl_interface> interfaces_;
    std::filesystem::path runtime_;
    std::vector<std::pair<std::string, std::string>> saved_;
    wl_display* display_ = nullptr;
    wl_event_source* source_ = nullptr;
    int commands_[2] = {-1, -1};
    int announced_[2] = {-1, -1};
    std::thread thread_;
};

class WaylandConnectionWait : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(compositor_.start());
        Clock& clock = system_monotonic_clock();
        auto opened = WaylandConnection::open(add_millis(clock.now(), kDeadlineMs), clock);
        ASSERT_TRUE(opened) << opened.error().text;
        connection_ = std::move(*opened);
    }

    SourceWait wait() { return connection_->change_wait(system_monotonic_clock().now()); }

    int offered_count() const {
        int count = 0;
        for (int i = 0; i < kGlobals; ++i) {
            count += connection_->offered(TestCompositor::global_name(i)) != nullptr;
        }
        return count;
    }

    TestCompositor compositor_;
    std::unique_ptr<WaylandConnection> connection_;
};

TEST_F(WaylandConnectionWait, QuietUntilTheCompositorSendsThenOneReadTakesInAllOfIt) {
    const SourceWait idle = wait();
    ASSERT_FALSE(idle.polled);
    ASSERT_EQ(idle.descriptors.size(), 1u);
    EXPECT_EQ(idle.descriptors[0].fd, wl_display_get_fd(connection_->display()));
    EXPECT_FALSE(idle.due.has_value());
    EXPECT_FALSE(wakes_within(idle, kQuietMs)) << "woke with nothing sent";

    ASSERT_NO_FATAL_FAILURE(compositor_.announce_globals());
    EXPECT_TRUE(wakes_within(idle, kDeadlineMs)) << "the compositor's events woke nothing";
    ASSERT_TRUE(connection_->read_ready_events());
    EXPECT_EQ(offered_count(), kGlobals);
    EXPECT_FALSE(wakes_within(wait(), 0)) << "the read left events behind";
}

// Events the library has taken from the socket but not handled never make the socket ready
// again: sleeping on it would strand them, so the next step is due at once.
TEST_F(WaylandConnectionWait, EventsAlreadyReadButNotHandledAreDueAtOnce) {
    ASSERT_NO_FATAL_FAILURE(compositor_.announce_globals());
    wl_display* display = connection_->display();
    ASSERT_EQ(wl_display_prepare_read(display), 0);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kDeadlineMs), 1);
    ASSERT_EQ(wl_display_read_events(display), 0);  // queued, not handled

    const SourceWait queued = wait();
    ASSERT_FALSE(queued.polled);
    ASSERT_TRUE(queued.due.has_value());
    EXPECT_TRUE(wakes_within(queued, 0));
    ASSERT_TRUE(connection_->read_ready_events());
    EXPECT_EQ(offered_count(), kGlobals);
    EXPECT_FALSE(wakes_within(wait(), 0));
}

}  // namespace
}  // namespace strimlet
