/*
 * Checks the results channel from two sides. First, results appended one at a time to
 * EncodedResults and read back through a ResultReader must come back unchanged and in order.
 * Second, an inbox fed by a sender on one thread and an AnswerPoster on another must hand both
 * kinds to the receiver in order. The receiver drains batches with receive_all until an empty
 * batch, then take_all collects what is left.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "file_access/channel.hpp"

namespace strimlet {
namespace {

// Copies each result the reader yields until next returns null, so results can be compared with
// what was sent.
std::vector<WatchResult> read_all(EncodedResults results) {
    std::vector<WatchResult> out;
    ResultReader reader(std::move(results));
    for (const WatchResult* r = reader.next(); r != nullptr; r = reader.next()) out.push_back(*r);
    return out;
}

// Every field of every result comes back as it went in, in order, across blocks, whatever
// the paths share with the ones before them.
TEST(EncodedResults, GiveBackEveryResultAsItWasSent) {
    std::vector<WatchResult> sent;
    const std::vector<WatchKind> kinds{WatchKind::unspecified, WatchKind::access, WatchKind::create,
                                       WatchKind::modify,      WatchKind::remove, WatchKind::other};
    // One step per combination, 6 × 4 × 5 × 5 = 600 events. n also drives the varied fields, and
    // folders d0 to d6 repeat, so later paths share prefixes with earlier ones.
    int n = 0;
    for (const WatchKind kind : kinds) {
        for (int item = 0; item < 4; ++item) {
            for (int modify = 0; modify < 5; ++modify) {
                for (int rename = 0; rename < 5; ++rename) {
                    WatchEvent e;
                    e.kind = kind;
                    e.item = static_cast<ItemKind>(item);
                    e.modify = static_cast<ModifyKind>(modify);
                    e.rename = static_cast<RenameMode>(rename);
                    e.seen_not_directory = (n % 3) == 0;
                    // 0 to 9 paths per event, so empty path lists are covered as well.
                    const std::size_t paths = static_cast<std::size_t>(n % 10);  // 7 and more too
                    for (std::size_t p = 0; p < paths; ++p) {
                        e.paths.push_back("/home/u/Documents/d" + std::to_string(n % 7) + "/f" +
                                          std::to_string(n * 10 + static_cast<int>(p)) + ".txt");
                    }
                    if (n % 11 == 0) e.paths.push_back("");  // shares nothing, holds nothing
                    if (n % 13 == 0) e.paths.push_back("/home/u/Documents/d");  // a prefix
                    sent.push_back(e);
                    // Every 17th event is followed by an error, mixing both result kinds in one
                    // stream.
                    if (n % 17 == 0) sent.push_back(WatchError{"lost \xff" + std::to_string(n)});
                    ++n;
                }
            }
        }
    }
    // A path longer than a block, and the paths around it.
    sent.push_back(WatchEvent::created(ItemKind::file, "/a/" + std::string(40'000, 'x')));
    // Repeats the 40,000-character path plus one letter, so it shares nearly all of the path
    // before it.
    sent.push_back(WatchEvent::file_written("/a/" + std::string(40'000, 'x') + "y"));
    sent.push_back(WatchEvent::removed(ItemKind::folder, "/a/b"));
    EncodedResults encoded;
    for (const auto& r : sent) encoded.append(r);
    EXPECT_EQ(read_all(std::move(encoded)), sent);
}

TEST(Inbox, TakesResultsInOrderAndAnswersAndClosesWithTheLastSender) {
    auto [sender, receiver] = make_inbox();
    const AnswerPoster poster = receiver.poster();
    // The only sender moves into this thread, so the inbox loses its last sender when the thread
    // ends.
    std::thread watcher([s = std::move(sender)]() mutable {
        for (int i = 0; i < 20'000; ++i)
            s.send(WatchEvent::file_written("/d/f" + std::to_string(i)));
    });
    std::thread resolver([&poster] {
        // Folder numbers count up from 0, so answer order is checked by comparing against a
        // running count.
        for (std::uint32_t i = 0; i < 100; ++i) poster.post(GitFolderAnswer{i, i, {}, nullptr});
    });
    int next = 0;
    std::uint32_t answers = 0;
    for (;;) {
        InboxBatch batch = receiver.receive_all();
        if (batch.empty()) break;
        for (const auto& a : batch.answers) EXPECT_EQ(a.folder, answers++);
        ResultReader reader(std::move(batch.results));
        for (const WatchResult* r = reader.next(); r != nullptr; r = reader.next()) {
            ASSERT_EQ(std::get<WatchEvent>(*r).paths.at(0), "/d/f" + std::to_string(next));
            ++next;
        }
    }
    watcher.join();
    resolver.join();
    EXPECT_EQ(next, 20'000);
    // Answers posted after the last received batch are picked up here, so all 100 are counted.
    InboxBatch rest = receiver.take_all();
    for (const auto& a : rest.answers) EXPECT_EQ(a.folder, answers++);
    EXPECT_EQ(answers, 100u);
}

}  // namespace
}  // namespace strimlet
