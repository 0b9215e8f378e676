// Fakes shared by the unit tests: a line sink that keeps what is written, a clock the test
// moves, and a front window source that plays a script of snapshots.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "output/line_writer.hpp"
#include "window_focus/front_window_source.hpp"

namespace strimlet::testing {

class MemorySink final : public LineSink {
  public:
    Result<void> write_line(std::string_view line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fail_with_) return Error{*fail_with_};
        ++writes_;
        // One call may carry several whole lines: each is kept as its own line.
        while (!line.empty()) {
            const std::size_t end = std::min(line.find('\n'), line.size() - 1) + 1;
            lines_.emplace_back(line.substr(0, end));
            line.remove_prefix(end);
        }
        return {};
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::size_t writes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    void fail_with(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail_with_ = std::move(text);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::size_t writes_ = 0;
    std::optional<std::string> fail_with_;
};

// An output lock over a MemorySink; `sink` stays valid as long as the lock.
struct MemoryOutput {
    MemorySink* sink;
    SharedOutput output;
    MemoryOutput() {
        auto owned = std::make_unique<MemorySink>();
        sink = owned.get();
        output = make_output_lock(std::move(owned));
    }
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        for (const auto& line : sink->lines()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

class FakeClock final : public Clock {
  public:
    explicit FakeClock(Instant start = {1'741'183'620, 0}) : now_(start) {}
    Instant now() override { return now_; }
    void set(Instant t) { now_ = t; }
    void advance_ms(std::int64_t ms) { now_ = add_millis(now_, ms); }

  private:
    Instant now_;
};

class ScriptedWindowSource final : public FrontWindowSource {
  public:
    void push(std::optional<FrontWindow> next) { script_.push_back(std::move(next)); }
    std::optional<FrontWindow> poll_front_window_meta() override {
        if (script_.empty()) return std::nullopt;
        auto next = std::move(script_.front());
        script_.pop_front();
        return next;
    }

  private:
    std::deque<std::optional<FrontWindow>> script_;
};

inline FrontWindow window(std::int32_t pid, std::string process_name,
                          std::optional<std::string> bundle_id = std::nullopt,
                          std::optional<std::string> title = std::nullopt) {
    return FrontWindow{FrontAppSnapshot{std::move(process_name), std::move(bundle_id), pid},
                       std::move(title)};
}

}  // namespace strimlet::testing
