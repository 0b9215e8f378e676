// An unbounded first-in, first-out channel from any number of senders to one receiver. The
// watcher's delivery callback sends; the file access watcher thread receives. Unbounded on
// purpose: a slow step (a Git run, a blocked standard output) delays later events but never
// makes the watcher's thread drop one. The channel closes when the last sender is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace strimlet {

namespace channel_detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace channel_detail

template <typename T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (!state_) return;
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (--state_->senders == 0) state_->ready.notify_all();
    }

    // Any thread; never blocks for long. False when the receiver is gone (the item is dropped).
    bool send(T item) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(item));
        // Only a receiver that found the queue empty can be waiting.
        if (state_->items.size() == 1) state_->ready.notify_one();
        return true;
    }

  private:
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
    }

    // The receiving thread; blocks while the channel is empty and open, then takes everything
    // queued at once, oldest first, so a burst costs one lock round instead of one per item.
    // Empty once the channel is closed and drained.
    std::deque<T> receive_all() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->ready.wait(lock, [this] { return !state_->items.empty() || state_->senders == 0; });
        std::deque<T> items;
        items.swap(state_->items);
        return items;
    }

  private:
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace strimlet
