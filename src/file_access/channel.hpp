// The file access thread's inbox: the watcher's results, from the watcher's own thread, and
// the Git answers of the background resolver. Unbounded on purpose: a slow step (a blocked
// standard output) delays later events but never makes the watcher's thread drop one.
//
// A burst of changes can queue hundreds of thousands of watcher results before the loop gets
// the processor, so they are kept compact: each is encoded into blocks of bytes, its path
// written as the length it shares with the path before it in the block and the rest (a burst
// names one folder after another, so that rest is mostly the file's name). About 15 bytes a
// result in a `tar -x`, instead of about 180 as a WatchEvent with a vector of strings.
//
// The channel closes when the last watcher sender is gone; answers keep no channel open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/file_watcher.hpp"
#include "file_access/repository.hpp"

namespace strimlet {

// What the resolver found for one folder. `stamp` is the folder's stamp when the question was
// asked: an answer whose folder has moved on since is stale and dropped.
struct GitFolderAnswer {
    std::uint32_t folder = 0;
    std::uint32_t stamp = 0;
    GitRootAnswer answer;
    std::exception_ptr failure;  // the query threw: rethrown on the loop's thread
};

// Watcher results encoded into blocks; decoded one at a time, in order, by ResultReader.
class EncodedResults {
  public:
    void append(const WatchResult& result);
    bool empty() const { return blocks_.empty(); }
    std::size_t bytes() const;
    // How many results were appended.
    std::size_t count() const { return count_; }

  private:
    friend class ResultReader;
    std::size_t count_ = 0;
    // Past this a new block starts; a larger result gets a block to itself.
    static constexpr std::size_t kBlock = 16 * 1024;
    std::vector<std::string> blocks_;
    std::string last_path_;  // the previous path of the current block
};

// Takes the results over and lets each block go once it is read, so a long backlog shrinks as
// it is handled while the watcher fills new blocks.
class ResultReader {
  public:
    explicit ResultReader(EncodedResults results) : results_(std::move(results)) {}
    // The next result, or null after the last. Valid until the next call.
    const WatchResult* next();

  private:
    EncodedResults results_;
    std::size_t block_ = 0;
    std::size_t at_ = 0;
    std::string last_path_;
    WatchResult current_;
};

namespace channel_detail {

struct State {
    std::mutex mutex;
    std::condition_variable ready;
    EncodedResults results;
    std::vector<GitFolderAnswer> answers;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool stop = false;  // the process is stopping: the receiver stops waiting for results
};

}  // namespace channel_detail

// Everything taken at once: the watcher results in their order, then the answers.
struct InboxBatch {
    EncodedResults results;
    std::vector<GitFolderAnswer> answers;
    bool empty() const { return results.empty() && answers.empty(); }
};

// The watcher's side. Copies count as senders; the channel closes when the last is gone.
class ResultSender {
  public:
    explicit ResultSender(std::shared_ptr<channel_detail::State> state);
    ResultSender(const ResultSender& other) : ResultSender(other.state_) {}
    ResultSender(ResultSender&& other) noexcept = default;
    ResultSender& operator=(const ResultSender&) = delete;
    ResultSender& operator=(ResultSender&&) = delete;
    ~ResultSender();

    // Any thread; never blocks for long. False when the receiver is gone (the result is dropped).
    bool send(const WatchResult& result);

  private:
    std::shared_ptr<channel_detail::State> state_;
};

// The resolver's side; keeps nothing open.
class AnswerPoster {
  public:
    explicit AnswerPoster(std::shared_ptr<channel_detail::State> state)
        : state_(std::move(state)) {}
    // Any thread. False when the receiver is gone.
    bool post(GitFolderAnswer answer) const;

  private:
    std::shared_ptr<channel_detail::State> state_;
};

// Asks the receiver to stop waiting for watcher results, for a process that is stopping.
class InboxStopper {
  public:
    explicit InboxStopper(std::shared_ptr<channel_detail::State> state)
        : state_(std::move(state)) {}
    // Any thread; never blocks for long. The watcher's results already waiting stay for the
    // receiver to take; later ones are dropped, as they came after the stop.
    void stop() const;
    // Any thread: watcher results waiting that the receiver has not taken yet.
    std::size_t waiting() const;

  private:
    std::shared_ptr<channel_detail::State> state_;
};

class InboxReceiver {
  public:
    explicit InboxReceiver(std::shared_ptr<channel_detail::State> state)
        : state_(std::move(state)) {}
    InboxReceiver(InboxReceiver&&) noexcept = default;
    InboxReceiver& operator=(InboxReceiver&&) noexcept = default;
    InboxReceiver(const InboxReceiver&) = delete;
    InboxReceiver& operator=(const InboxReceiver&) = delete;
    ~InboxReceiver();

    // The receiving thread; blocks while nothing waits and the watcher side is open, then takes
    // everything at once. Empty once the watcher side is closed and nothing is left.
    InboxBatch receive_all();
    // The same without waiting: whatever is there now.
    InboxBatch take_all();
    // Git answers only, waiting for one until `until`; watcher results are left where they
    // are. Empty when none came in time.
    std::vector<GitFolderAnswer> take_answers_until(std::chrono::steady_clock::time_point until);
    // Once the stop is asked for (InboxStopper), receive_all no longer waits.
    bool stop_requested() const;
    AnswerPoster poster() const { return AnswerPoster(state_); }
    InboxStopper stopper() const { return InboxStopper(state_); }

  private:
    std::shared_ptr<channel_detail::State> state_;
};

struct Inbox {
    ResultSender sender;
    InboxReceiver receiver;
};
Inbox make_inbox();

}  // namespace strimlet
