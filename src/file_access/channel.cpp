#include "file_access/channel.hpp"

#include <algorithm>
#include <utility>

namespace strimlet {
namespace {

// The first byte's lowest bit tells an event from an error.
enum : unsigned { kEventTag = 0, kErrorTag = 1 };

void put_number(std::string& out, std::size_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

std::size_t get_number(const std::string& in, std::size_t& at) {
    std::size_t n = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        n |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return n;
    }
}

std::size_t shared_length(std::string_view a, std::string_view b) {
    const std::size_t most = std::min(a.size(), b.size());
    std::size_t n = 0;
    while (n < most && a[n] == b[n]) ++n;
    return n;
}

}  // namespace

void EncodedResults::append(const WatchResult& result) {
    std::size_t size = 16;  // a generous bound for everything but the texts
    if (const auto* event = std::get_if<WatchEvent>(&result)) {
        for (const auto& path : event->paths) size += path.size() + 10;
    } else {
        size += std::get<WatchError>(result).text.size();
    }
    ++count_;
    if (blocks_.empty() || blocks_.back().size() + size > kBlock) {
        blocks_.emplace_back().reserve(std::max(kBlock, size));
        last_path_.clear();
    }
    std::string& out = blocks_.back();
    if (const auto* error = std::get_if<WatchError>(&result)) {
        out.push_back(static_cast<char>(kErrorTag));  // the other bits are unused
        put_number(out, error->text.size());
        out.append(error->text);
        return;
    }
    const auto& event = std::get<WatchEvent>(result);
    // Two bytes: the tag, the four kinds, the flag and up to six paths (7: a count follows).
    const std::size_t count = event.paths.size();
    const unsigned header =
        kEventTag | (static_cast<unsigned>(event.seen_not_directory) << 1) |
        (static_cast<unsigned>(event.kind) << 2) | (static_cast<unsigned>(event.item) << 5) |
        (static_cast<unsigned>(event.modify) << 7) | (static_cast<unsigned>(event.rename) << 10) |
        (static_cast<unsigned>(std::min<std::size_t>(count, 7)) << 13);
    out.push_back(static_cast<char>(header & 0xff));
    out.push_back(static_cast<char>(header >> 8));
    if (count >= 7) put_number(out, count);
    for (const auto& path : event.paths) {
        const std::size_t shared = shared_length(last_path_, path);
        put_number(out, shared);
        put_number(out, path.size() - shared);
        out.append(path, shared, std::string::npos);
        last_path_ = path;
    }
}

std::size_t EncodedResults::bytes() const {
    std::size_t n = 0;
    for (const auto& block : blocks_) n += block.capacity();
    return n;
}

const WatchResult* ResultReader::next() {
    auto& blocks = results_.blocks_;
    while (block_ < blocks.size() && at_ >= blocks[block_].size()) {
        std::string().swap(blocks[block_]);
        ++block_;
        at_ = 0;
        last_path_.clear();
    }
    if (block_ >= blocks.size()) return nullptr;
    const std::string& in = blocks[block_];
    const auto first = static_cast<unsigned char>(in[at_++]);
    if ((first & 1) == kErrorTag) {
        const std::size_t size = get_number(in, at_);
        current_ = WatchError{in.substr(at_, size)};
        at_ += size;
        return &current_;
    }
    // The event object is reused from result to result, and with it its strings' buffers.
    if (!std::holds_alternative<WatchEvent>(current_)) current_ = WatchEvent{};
    auto& event = std::get<WatchEvent>(current_);
    const unsigned header =
        first | (static_cast<unsigned>(static_cast<unsigned char>(in[at_++])) << 8);
    event.seen_not_directory = ((header >> 1) & 1) != 0;
    event.kind = static_cast<WatchKind>((header >> 2) & 7);
    event.item = static_cast<ItemKind>((header >> 5) & 3);
    event.modify = static_cast<ModifyKind>((header >> 7) & 7);
    event.rename = static_cast<RenameMode>((header >> 10) & 7);
    std::size_t count = (header >> 13) & 7;
    if (count == 7) count = get_number(in, at_);
    event.paths.resize(count);
    for (auto& path : event.paths) {
        const std::size_t shared = get_number(in, at_);
        const std::size_t rest = get_number(in, at_);
        path.assign(last_path_, 0, shared);
        path.append(in, at_, rest);
        at_ += rest;
        last_path_ = path;
    }
    return &current_;
}

ResultSender::ResultSender(std::shared_ptr<channel_detail::State> state)
    : state_(std::move(state)) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->senders;
}

ResultSender::~ResultSender() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (--state_->senders == 0) state_->ready.notify_all();
}

bool ResultSender::send(const WatchResult& result) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (state_->stop) return true;  // after the stop: not part of what it writes
    const bool was_empty = state_->results.empty() && state_->answers.empty();
    state_->results.append(result);
    // Only a receiver that found the inbox empty can be waiting.
    if (was_empty) state_->ready.notify_one();
    return true;
}

bool AnswerPoster::post(GitFolderAnswer answer) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->answers.push_back(std::move(answer));
    // Always: at a stop the receiver waits for answers alone, with results still queued.
    state_->ready.notify_one();
    return true;
}

InboxReceiver::~InboxReceiver() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->receiver_alive = false;
    state_->results = {};
    state_->answers.clear();
}

InboxBatch InboxReceiver::receive_all() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait(lock, [this] {
        return !state_->results.empty() || !state_->answers.empty() || state_->senders == 0 ||
               state_->stop;
    });
    InboxBatch batch;
    std::swap(batch.results, state_->results);
    batch.answers.swap(state_->answers);
    return batch;
}

InboxBatch InboxReceiver::take_all() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    InboxBatch batch;
    std::swap(batch.results, state_->results);
    batch.answers.swap(state_->answers);
    return batch;
}

std::vector<GitFolderAnswer> InboxReceiver::take_answers_until(
    std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait_until(lock, until, [this] { return !state_->answers.empty(); });
    std::vector<GitFolderAnswer> answers;
    answers.swap(state_->answers);
    return answers;
}

bool InboxReceiver::stop_requested() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stop;
}

void InboxStopper::stop() const {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->ready.notify_all();
}

std::size_t InboxStopper::waiting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->results.count();
}

Inbox make_inbox() {
    auto state = std::make_shared<channel_detail::State>();
    return Inbox{ResultSender(state), InboxReceiver(state)};
}

}  // namespace strimlet
