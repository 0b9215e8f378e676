// The background resolver: asks Git about folders on a few threads of its own, so a line whose
// folder is already answered never waits behind Git runs for other folders. Each answer goes
// back to the file access thread's inbox with the folder's number and stamp; that thread alone
// decides whether the answer still holds when it arrives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_access/channel.hpp"
#include "file_access/repository.hpp"

namespace strimlet {

// Two: the machines this runs on have a few cores, and a Git run is a child process that
// mostly waits for the disk. A hung Git holds one thread for its deadline; the others go on.
inline constexpr std::size_t kGitResolverThreads = 2;

class GitResolver {
  public:
    GitResolver(GitRootQuery query, AnswerPoster poster, std::size_t threads = kGitResolverThreads);
    // Waits for the questions being asked (each ends within its deadline); the queued ones are
    // dropped.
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

    GitRootQuery query_;
    AnswerPoster poster_;
    std::size_t thread_count_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Question> questions_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace strimlet
