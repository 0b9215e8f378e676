#include "main/lifecycle.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/child_process.hpp"
#include "common/child_registry.hpp"

namespace strimlet {
namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(StopLatch, ARequestFromAnotherThreadWakesTheLoopAndTheFirstRequestCounts) {
    StopLatch latch;
    const auto fd = latch.wake_descriptor();
    ASSERT_TRUE(fd.ok());
    EXPECT_FALSE(latch.requested().has_value());
    EXPECT_FALSE(readable(*fd));
    std::thread asker([&] { latch.request({StopRequest::Cause::signal, SIGTERM}); });
    // An hour: only the request can end this wait.
    pollfd p{*fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3'600'000), 1);
    asker.join();
    ASSERT_TRUE(latch.requested().has_value());
    EXPECT_EQ(latch.requested()->signal_number, SIGTERM);
    latch.request({StopRequest::Cause::host_gone, 0});
    EXPECT_EQ(latch.requested()->cause, StopRequest::Cause::signal);
    // It stays readable, so every later sleep of the loop returns at once.
    EXPECT_TRUE(readable(*fd));
    EXPECT_TRUE(readable(*fd));
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return false;
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && text.compare(close + 2, 1, "Z") != 0;
}

// Ending every child is for the end of a process, so it runs in a process of its own.
TEST(ChildrenDeathTest, EndingThemAllEndsAHangingChildWithWhatItStartedAndStartsNoMore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string note = (std::filesystem::temp_directory_path() /
                              ("strimlet-grandchild-" + std::to_string(::getpid())))
                                 .string();
    EXPECT_EXIT(
        {
            std::thread runner([&] {
                (void)run_child_capture({"sh", "-c", "sleep 3600 & echo $! > " + note + "; wait"},
                                        std::chrono::hours(1));
            });
            pid_t grandchild = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (grandchild == 0 && std::chrono::steady_clock::now() < deadline) {
                std::ifstream in(note);
                in >> grandchild;
                if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            end_all_children(std::chrono::seconds(10));
            runner.join();  // its child is gone: the run comes back
            const bool refused = !run_child_capture({"true"}, std::chrono::seconds(10)).ok();
            std::filesystem::remove(note);
            // SIGKILL is sent at once; the process is gone a moment later.
            const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (grandchild > 0 && alive(grandchild) &&
                   std::chrono::steady_clock::now() < gone_by)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::_exit(grandchild > 0 && !alive(grandchild) && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace strimlet
