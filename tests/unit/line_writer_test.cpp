#include "output/line_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "fakes.hpp"
#include "main/control_input.hpp"

namespace strimlet {
namespace {

TavikEventEnvelopeV2 envelope_with(std::string text) {
    JsonObject payload;
    payload.emplace("text", std::move(text));
    return TavikEventEnvelopeV2::wrap("device/d/workspace/w/capture", "2025-01-02T03:04:05.006Z",
                                      std::move(payload));
}

TEST(EmitJson, WritesOneLineWithEscapes) {
    testing::MemoryOutput out;
    ASSERT_TRUE(emit_json(*out.output, envelope_with("a\nb\t\"c\\\x01")).ok());
    const auto lines = out.sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("text":"a\nb\t\"c\\\u0001")"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].back(), '\n');
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
}

TEST(EmitJson, FourThreadsWritingAtOnceGiveWholeLines) {
    const auto path =
        std::filesystem::temp_directory_path() / ("strimlet-lines-" + std::to_string(::getpid()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    SharedOutput output = make_output_lock(std::make_unique<FdLineSink>(fd));
    constexpr int kThreads = 4, kPerThread = 25'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto env = envelope_with(std::string(200 + (i % 300), static_cast<char>('a' + t)));
                ASSERT_TRUE(emit_json(*output, env).ok());
            }
        });
    }
    for (auto& th : threads) th.join();
    ::close(fd);

    std::ifstream in(path);
    std::string line;
    int count = 0;
    std::vector<int> per_thread(kThreads);
    while (std::getline(in, line)) {
        const auto j = nlohmann::json::parse(line);  // throws on a mixed line
        const std::string text = j["payload"]["text"];
        ASSERT_EQ(text.find_first_not_of(text[0]), std::string::npos);
        ++per_thread[text[0] - 'a'];
        ++count;
    }
    std::filesystem::remove(path);
    EXPECT_EQ(count, kThreads * kPerThread);
    for (int n : per_thread) EXPECT_EQ(n, kPerThread);
}

TEST(EmitJson, APoisonedLockRefusesAndWritesNothing) {
    testing::MemoryOutput out;
    try {
        auto guard = out.output->lock();
        throw std::runtime_error("a writer failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    auto r = emit_json(*out.output, envelope_with("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "poisoned lock: another task failed inside");
    EXPECT_TRUE(out.sink->lines().empty());
}

TEST(EmitJson, AClosedReaderIsAnErrorWithTheSystemText) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    SharedOutput output = make_output_lock(std::make_unique<FdLineSink>(fds[1]));
    auto r = emit_json(*output, envelope_with("x"));
    ::close(fds[1]);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("Broken pipe"), std::string::npos) << r.error().text;
}

class ControlLines : public ::testing::Test {
  protected:
    testing::MemoryOutput out;
    ControlInput input{out.output};
    std::size_t pongs() const { return out.sink->lines().size(); }
};

TEST_F(ControlLines, AnswersPingLinesOnly) {
    input.feed("ping\nping\r\n \tping \t\nPING\nPing\nping now\n\n");
    EXPECT_EQ(pongs(), 3u);
    for (const auto& l : out.sink->lines()) EXPECT_EQ(l, "pong\n");
}

TEST_F(ControlLines, LinesMayArriveInPieces) {
    input.feed("pi");
    input.feed("ng");
    EXPECT_EQ(pongs(), 0u);
    input.feed("\npin");
    EXPECT_EQ(pongs(), 1u);
    input.feed("g");
    input.finish();  // a final ping without a line feed is answered
    EXPECT_EQ(pongs(), 2u);
}

TEST_F(ControlLines, GarbageIsIgnoredAndListeningGoesOn) {
    input.feed("\xFF\xFEping\n");
    input.feed(std::string(ControlInput::kMaxLineBytes + 10, 'x'));
    input.feed("ping\nping\n");  // the long line ends at the first line feed
    EXPECT_EQ(pongs(), 1u);
    input.feed("ping\n");
    EXPECT_EQ(pongs(), 2u);
}

TEST_F(ControlLines, NoReplyWhileTheLockIsPoisoned) {
    try {
        auto guard = out.output->lock();
        throw std::runtime_error("failed");
    } catch (const std::runtime_error&) {
    }
    input.feed("ping\n");
    EXPECT_EQ(pongs(), 0u);
}

TEST(ControlInputThread, ReadsUntilEndOfInput) {
    testing::MemoryOutput out;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread reader([&] { run_control_input(out.output, fds[0]); });
    const std::string data = "ping\n\xC3\x28\nping";
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(out.sink->lines(), (std::vector<std::string>{"pong\n", "pong\n"}));
}

}  // namespace
}  // namespace strimlet
