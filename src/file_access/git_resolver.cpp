#include "file_access/git_resolver.hpp"

#include <utility>

namespace strimlet {

GitResolver::GitResolver(GitRootQuery query, AnswerPoster poster, std::size_t threads)
    : query_(std::move(query)), poster_(std::move(poster)), thread_count_(threads ? threads : 1) {}

GitResolver::~GitResolver() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        questions_.clear();
    }
    ready_.notify_all();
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
            answer.answer = query_(question.query_dir);
        } catch (...) {
            answer.failure = std::current_exception();
        }
        poster_.post(std::move(answer));
    }
}

}  // namespace strimlet
