/*
 * Exercises the output side and the control channel. emit_json turns an envelope into one escaped
 * JSON line and writes it through a shared output whose lock serialises writers. If a writer threw
 * while holding that lock, the lock stays poisoned and refuses every later write. FdLineSink
 * writes to a descriptor and reports a broken pipe through a callback. ControlInput answers ping
 * lines with pong through that same shared output, so it shares the poisoning rule.
 * run_control_input drives ControlInput from a descriptor until end of input.
 */
#include "output/line_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "case_names.hpp"
#include "fakes.hpp"
#include "main/control_input.hpp"

namespace strimlet {
namespace {

// The address and timestamp are fixed, so only payload.text varies between envelopes and tests can
// find it in the output.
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
    // The only raw newline is the terminator, which proves the embedded newline was escaped rather
    // than passed through.
    EXPECT_EQ(lines[0].back(), '\n');
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
}

TEST(EmitJson, FourThreadsWritingAtOnceGiveWholeLines) {
    const auto path =
        std::filesystem::temp_directory_path() / ("strimlet-lines-" + std::to_string(::getpid()));
    // O_APPEND makes every write land at the current end of the file, so if lines still interleave
    // the fault is in the locking, not in file offsets.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    SharedOutput output = make_output_lock(std::make_unique<FdLineSink>(fd));
    constexpr int kThreads = 4, kPerThread = 25'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Lengths run from 200 to 499 bytes, so writes differ in size, and each thread
                // uses its own letter. For example, t=2 and i=301 give 201 copies of 'c', and a
                // line holding two letters would show interleaving.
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
        // Every character must match the first; per_thread then counts lines by letter, so each
        // thread must account for exactly kPerThread.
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
        // Throwing while the guard is held poisons the lock, and the catch only keeps the test
        // running.
        auto guard = out.output->lock();
        throw std::runtime_error("a writer failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    auto r = emit_json(*out.output, envelope_with("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "poisoned lock: another task failed inside");
    EXPECT_TRUE(out.sink->lines().empty());
}

TEST(EmitJson, AClosedReaderIsAnErrorWithTheSystemTextAndIsToldAtOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    int told = 0;
    SharedOutput output =
        make_output_lock(std::make_unique<FdLineSink>(fds[1], [&told] { ++told; }));
    auto r = emit_json(*output, envelope_with("x"));
    ::close(fds[1]);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text.find("Broken pipe"), std::string::npos) << r.error().text;
    EXPECT_EQ(told, 1);
}

// taken is the expected number of bytes returned for the given text and limit.
struct LinesCase {
    const char* what;
    std::string lines;
    std::size_t limit;
    std::size_t taken;
};

class WholeLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(WholeLines, AreTakenUpToTheLimit) {
    EXPECT_EQ(whole_lines_within(GetParam().lines, GetParam().limit), GetParam().taken);
}

// With "ab\ncd\nef\n" and a limit of 7, two lines take 6 bytes and the third would end at 9. In
// the last case the first line alone is 7 bytes and is taken whole despite the limit of 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeLines,
    ::testing::Values(LinesCase{"everything fits", "ab\ncd\n", 6, 6},
                      LinesCase{"the lines that fit", "ab\ncd\nef\n", 7, 6},
                      LinesCase{"a line ending at the limit", "ab\ncd\n", 3, 3},
                      LinesCase{"a first line longer than the limit alone", "abcdef\ng\n", 4, 7}),
    CaseName{});

// A pipe the host made non-blocking and reads slowly: the writer waits for room instead of
// losing what does not fit, and every line arrives whole.
TEST(FdLineSink, WaitsOnANonBlockingPipeAndLosesNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::string received;
    std::thread reader([&] {
        char buf[512];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
            received.append(buf, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow host
        }
    });
    FdLineSink sink(fds[1]);
    std::string batch;
    // Each line is 100 to 149 bytes, about 50 KB per batch, and five batches are written.
    for (int i = 0; i < 400; ++i) batch += std::string(100 + i % 50, 'a' + i % 26) + "\n";
    // Far more than a pipe holds, so the writer meets a full pipe many times.
    for (int round = 0; round < 5; ++round) ASSERT_TRUE(sink.write_line(batch).ok());
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    // Byte-for-byte equality checks order as well as completeness.
    EXPECT_EQ(received, batch + batch + batch + batch + batch);
}

struct ReaderCase {
    const char* what;
    std::function<int()> make_fd;  // the descriptor to look at; the test closes it
    bool present;
};

int pipe_with(bool keep_reader) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    if (!keep_reader) ::close(fds[0]);  // a reader kept open leaks for the test's length
    return fds[1];
}

int socket_whose_peer_closed() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    ::close(fds[1]);
    return fds[0];
}

class ReaderPresent : public ::testing::TestWithParam<ReaderCase> {};

// A /dev/null file counts as present, while a pipe or socket counts only while its other end is
// open.
TEST_P(ReaderPresent, IsToldWithoutWriting) {
    const int fd = GetParam().make_fd();
    ASSERT_GE(fd, 0);
    const Result<void> present = check_reader_present(fd);
    ::close(fd);
    EXPECT_EQ(present.ok(), GetParam().present);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderPresent,
    ::testing::Values(ReaderCase{"a pipe being read", [] { return pipe_with(true); }, true},
                      ReaderCase{"a pipe whose reader closed", [] { return pipe_with(false); },
                                 false},
                      ReaderCase{"a socket whose peer closed", socket_whose_peer_closed, false},
                      ReaderCase{"a file", [] { return ::open("/dev/null", O_WRONLY); }, true}),
    CaseName{});

class ControlLines : public ::testing::Test {
  protected:
    testing::MemoryOutput out;
    ControlInput input{out.output};
    // Every line the sink holds is a reply, so the line count is the number of pongs.
    std::size_t pongs() const { return out.sink->lines().size(); }
};

TEST_F(ControlLines, AnswersPingLinesOnly) {
    // Three lines are answered: "ping", "ping\r" and the one padded with spaces and tabs. "PING"
    // and "Ping" differ in case, "ping now" has an extra word, and the empty line is not a ping.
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
    // The invalid bytes spoil this line, so it gets no pong.
    input.feed("\xFF\xFEping\n");
    input.feed(std::string(ControlInput::kMaxLineBytes + 10, 'x'));
    // The overlong line is dropped up to its first line feed, which swallows the first ping; only
    // the second ping here is answered.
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
    // The middle line is not a ping, and the final ping has no line feed but is still answered at
    // end of input.
    const std::string data = "ping\n\xC3\x28\nping";
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(out.sink->lines(), (std::vector<std::string>{"pong\n", "pong\n"}));
}

// Event-loop hosts hand over a non-blocking descriptor: an empty moment is waited out, and
// every ping after it is answered until the end of input.
TEST(ControlInputThread, WaitsOutAnEmptyNonBlockingInput) {
    testing::MemoryOutput out;
    int fds[2];
    // A non-blocking read end means the reader meets empty-pipe errors between rounds and must
    // keep waiting instead of stopping.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    std::thread reader([&] { run_control_input(out.output, fds[0]); });
    // Waits up to 60 seconds for the sink to reach the given number of pongs.
    const auto pongs_reach = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out.sink->lines().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return out.sink->lines().size() >= count;
    };
    for (std::size_t round = 1; round <= 3; ++round) {
        // Each ping is sent only after the previous pong arrived, so the pipe is empty in between.
        ASSERT_EQ(::write(fds[1], "ping\n", 5), 5);
        if (!pongs_reach(round)) {
            ADD_FAILURE() << "no pong in round " << round;
            break;
        }
    }
    ::close(fds[1]);
    // Closing the write end gives end of input, which ends run_control_input and lets the join
    // return.
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(out.sink->lines(), (std::vector<std::string>(3, "pong\n")));
}

}  // namespace
}  // namespace strimlet
