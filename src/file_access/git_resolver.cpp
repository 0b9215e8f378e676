#include "file_access/git_resolver.hpp"

#include <utility>

#include "common/thread.hpp"
#include "common/utf8.hpp"

namespace strimlet {
namespace {

std::string seconds_text(std::chrono::milliseconds total) {
    const auto tenths = (total.count() + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

std::optional<std::chrono::milliseconds> git_start_retry_pause(
    std::span<const std::chrono::milliseconds> pauses, std::size_t failures) {
    if (failures == 0 || failures > pauses.size()) return std::nullopt;
    return pauses[failures - 1];
}

bool GitStartNotice::failed() {
    if (said_) return false;
    said_ = true;
    return true;
}

GitResolver::GitResolver(GitRootQuery query, AnswerPoster poster, std::size_t threads,
                         GitStartRetry retry)
    : query_(std::move(query)),
      poster_(std::move(poster)),
      thread_count_(threads ? threads : 1),
      retry_(std::move(retry)) {
    if (!retry_.say) retry_.say = write_diagnostic;
}

GitResolver::~GitResolver() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        questions_.clear();
    }
    ready_.notify_all();
    stop_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void GitResolver::ask(std::uint32_t folder, std::uint32_t stamp, std::string query_dir) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        questions_.push_back(Question{folder, stamp, std::move(query_dir)});
        while (threads_.size() < thread_count_) threads_.emplace_back([this] { work(); });
    }
    ready_.notify_one();
}

void GitResolver::work() {
    for (;;) {
        Question question;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !questions_.empty(); });
            if (stopping_) return;
            question = std::move(questions_.front());
            questions_.pop_front();
        }
        GitFolderAnswer answer{question.folder, question.stamp, {}, nullptr};
        try {
            auto asked = ask_with_retries(question.query_dir);
            if (!asked) return;  // stopping: nobody waits for the answer any more
            answer.answer = std::move(*asked);
        } catch (...) {
            answer.failure = std::current_exception();
        }
        poster_.post(std::move(answer));
    }
}

std::optional<GitRootAnswer> GitResolver::ask_with_retries(const std::string& query_dir) {
    for (std::size_t failures = 1;; ++failures) {
        GitRootAnswer answer = query_(query_dir);
        note_start(answer);
        if (answer.kind != GitRootAnswer::Kind::not_started) return answer;
        const auto pause = git_start_retry_pause(retry_.pauses, failures);
        if (!pause) return answer;
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_.wait_for(lock, *pause, [this] { return stopping_; })) return std::nullopt;
    }
}

void GitResolver::note_start(const GitRootAnswer& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (answer.kind != GitRootAnswer::Kind::not_started) {
        notice_.started();
        return;
    }
    if (!notice_.failed()) return;
    std::chrono::milliseconds total{0};
    for (const auto pause : retry_.pauses) total += pause;
    retry_.say("[strimlet] file.access: cannot start git for now (" +
               repair_utf8(answer.root_text) + "); asking again for up to " + seconds_text(total) +
               ", then the files waiting for it count as outside any working tree\n");
}

}  // namespace strimlet
