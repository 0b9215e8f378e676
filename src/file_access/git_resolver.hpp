// The background resolver: asks Git about folders on a few threads of its own, so a line whose
// folder is already answered never waits behind Git runs for other folders. Each answer goes
// back to the file access thread's inbox with the folder's number and stamp; that thread alone
// decides whether the answer still holds when it arrives.
//
// When Git cannot be started for a passing reason (the process is out of descriptors or the
// system out of processes for a moment), the question is asked again after growing pauses, and
// the trouble is said once on standard error. Only past the last pause does the answer go back
// as such, and the files that waited for it count as outside any working tree.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "file_access/channel.hpp"
#include "file_access/repository.hpp"

namespace strimlet {

// Two: the machines this runs on have a few cores, and a Git run is a child process that
// mostly waits for the disk. A hung Git holds one thread for its deadline; the others go on.
inline constexpr std::size_t kGitResolverThreads = 2;

// The pauses before each new attempt to start Git after a passing failure: 3.1 s in all, long
// enough for a burst of open files or processes to pass, short enough that the files waiting
// for the answer are not held long.
inline constexpr std::array<std::chrono::milliseconds, 5> kGitStartPauses{
    std::chrono::milliseconds{100}, std::chrono::milliseconds{200}, std::chrono::milliseconds{400},
    std::chrono::milliseconds{800}, std::chrono::milliseconds{1600}};

// The pause before the next attempt after `failures` passing failures of one question in a
// row; none once every pause of `pauses` has been waited.
std::optional<std::chrono::milliseconds> git_start_retry_pause(
    std::span<const std::chrono::milliseconds> pauses, std::size_t failures);

// Says Git's start trouble once: the first passing failure after a start that worked (or the
// first of the run) is said, the ones after it are not, until Git starts again.
class GitStartNotice {
  public:
    // A passing failure: true when this one is to be said.
    bool failed();
    // Git started.
    void started() { said_ = false; }

  private:
    bool said_ = false;
};

// What the resolver does when Git cannot be started for a passing reason.
struct GitStartRetry {
    std::vector<std::chrono::milliseconds> pauses{kGitStartPauses.begin(), kGitStartPauses.end()};
    std::function<void(const std::string& line)> say;  // none: standard error
};

class GitResolver {
  public:
    GitResolver(GitRootQuery query, AnswerPoster poster, std::size_t threads = kGitResolverThreads,
                GitStartRetry retry = {});
    // Waits for the questions being asked (each ends within its deadline; a pause before asking
    // again is cut short); the queued ones are dropped.
    ~GitResolver();
    GitResolver(const GitResolver&) = delete;
    GitResolver& operator=(const GitResolver&) = delete;

    // File access thread. Queues one question; a thread takes it when one is free. The threads
    // start with the first question.
    void ask(std::uint32_t folder, std::uint32_t stamp, std::string query_dir);

  private:
    struct Question {
        std::uint32_t folder;
        std::uint32_t stamp;
        std::string query_dir;
    };
    void work();
    // Asks until Git starts or the pauses run out; none when the resolver is stopping.
    std::optional<GitRootAnswer> ask_with_retries(const std::string& query_dir);
    void note_start(const GitRootAnswer& answer);

    GitRootQuery query_;
    AnswerPoster poster_;
    std::size_t thread_count_;
    GitStartRetry retry_;
    std::mutex mutex_;
    GitStartNotice notice_;  // under mutex_
    std::condition_variable ready_;
    // Its own: a pause must not take the wake-up meant for a thread waiting for a question.
    std::condition_variable stop_;
    std::deque<Question> questions_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace strimlet
