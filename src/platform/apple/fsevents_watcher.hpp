// The file watcher on Apple systems: one FSEvents stream over every root added so far, run on
// a thread of its own, each record turned into watcher events by the platform-free flag
// mapping. A stream's paths are fixed when it is made, so adding a root replaces the stream
// with one over all roots; roots are added only at start-up, before anything is reported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "file_access/file_watcher.hpp"

namespace strimlet {

class FsEventsStreamThread;

class FsEventsWatcher final : public FileWatcher {
  public:
    explicit FsEventsWatcher(Delivery deliver);
    // File access watcher thread; blocks until the stream's thread has stopped the stream.
    ~FsEventsWatcher() override;

    // File access watcher thread; blocks while the new stream starts on its thread.
    Result<void> add_recursive(const std::string& root) override;

  private:
    std::shared_ptr<const Delivery> deliver_;
    std::vector<std::string> roots_;
    std::unique_ptr<FsEventsStreamThread> stream_;
};

}  // namespace strimlet
