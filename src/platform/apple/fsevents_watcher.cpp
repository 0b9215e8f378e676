#include "platform/apple/fsevents_watcher.hpp"

#include <CoreServices/CoreServices.h>

#include <atomic>
#include <future>
#include <thread>

#include "file_access/fsevents_mapping.hpp"

namespace strimlet {
namespace {

// Events since now (no history replayed), delivered at once, one record per file.
constexpr FSEventStreamCreateFlags kStreamFlags =
    kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagNoDefer;
constexpr CFTimeInterval kLatencySeconds = 0.0;
// How long the stream's run loop sleeps between looks at the stop request, should a stop
// arrive before the loop is entered.
constexpr CFTimeInterval kStopCheckSeconds = 1.0;

// The stream's callback: stream thread, one batch of records at a time.
void deliver_records(ConstFSEventStreamRef, void* info, size_t count, void* paths,
                     const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
    const auto& deliver = *static_cast<const FileWatcher::Delivery*>(info);
    char** const record_paths = static_cast<char**>(paths);
    for (size_t i = 0; i < count; ++i) {
        for (WatchEvent& event : map_fsevents_record(record_paths[i], flags[i]))
            deliver(std::move(event));
    }
}

// The roots as the CFArray of path strings the stream is made with; null when one cannot be
// converted.
CFArrayRef path_array(const std::vector<std::string>& roots) {
    std::vector<const void*> strings;
    bool converted = true;
    for (const std::string& root : roots) {
        CFStringRef path =
            CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, root.c_str());
        if (path == nullptr) {
            converted = false;
            break;
        }
        strings.push_back(path);
    }
    CFArrayRef array = nullptr;
    if (converted) {
        array = CFArrayCreate(kCFAllocatorDefault, strings.data(),
                              static_cast<CFIndex>(strings.size()), &kCFTypeArrayCallBacks);
    }
    for (const void* path : strings) CFRelease(path);
    return array;
}

}  // namespace

// One started stream and the thread whose run loop it is scheduled on. The stream is
// scheduled, started, stopped, invalidated and released on that thread, so the run loop it
// names is alive for every one of those calls.
class FsEventsStreamThread {
  public:
    // File access watcher thread; blocks until the stream has started or failed to.
    static Result<std::unique_ptr<FsEventsStreamThread>> start(
        const std::vector<std::string>& roots,
        std::shared_ptr<const FileWatcher::Delivery> deliver) {
        CFArrayRef paths = path_array(roots);
        if (paths == nullptr)
            return Error{"FSEvents could not take the folder's path " + roots.back() +
                         " (check that it is a readable folder)"};
        FSEventStreamContext context{0, const_cast<FileWatcher::Delivery*>(deliver.get()), nullptr,
                                     nullptr, nullptr};
        FSEventStreamRef stream =
            FSEventStreamCreate(kCFAllocatorDefault, &deliver_records, &context, paths,
                                kFSEventStreamEventIdSinceNow, kLatencySeconds, kStreamFlags);
        CFRelease(paths);
        if (stream == nullptr) {
            return Error{"FSEvents refused a stream for " + roots.back() +
                         " (check that the folder exists and can be read, then start again)"};
        }
        auto thread = std::unique_ptr<FsEventsStreamThread>(
            new FsEventsStreamThread(stream, std::move(deliver)));
        if (!thread->started_.get_future().get()) {
            thread->worker_.join();
            return Error{"FSEvents could not start watching " + roots.back() +
                         " (check that the folder exists and can be read, then start again)"};
        }
        return thread;
    }

    // File access watcher thread; blocks until the stream thread has ended.
    ~FsEventsStreamThread() {
        if (!worker_.joinable()) return;
        stopping_.store(true);
        CFRunLoopRef loop = loop_.load();
        if (loop != nullptr) {
            CFRunLoopStop(loop);
            CFRunLoopWakeUp(loop);
        }
        worker_.join();
    }

  private:
    FsEventsStreamThread(FSEventStreamRef stream,
                         std::shared_ptr<const FileWatcher::Delivery> deliver)
        : deliver_(std::move(deliver)), worker_([this, stream] { run(stream); }) {}

    // The stream's own thread: runs its run loop until asked to stop.
    void run(FSEventStreamRef stream) {
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        FSEventStreamScheduleWithRunLoop(stream, loop, kCFRunLoopDefaultMode);
        const bool started = FSEventStreamStart(stream);
        if (started) loop_.store(loop);
        started_.set_value(started);
        if (started) {
            while (!stopping_.load())
                CFRunLoopRunInMode(kCFRunLoopDefaultMode, kStopCheckSeconds, false);
            FSEventStreamStop(stream);
        }
        FSEventStreamInvalidate(stream);
        FSEventStreamRelease(stream);
    }

    std::shared_ptr<const FileWatcher::Delivery> deliver_;  // the callback's context
    std::atomic<bool> stopping_{false};
    std::atomic<CFRunLoopRef> loop_{nullptr};
    std::promise<bool> started_;
    std::thread worker_;
};

FsEventsWatcher::FsEventsWatcher(Delivery deliver)
    : deliver_(std::make_shared<const Delivery>(std::move(deliver))) {}

FsEventsWatcher::~FsEventsWatcher() = default;

Result<void> FsEventsWatcher::add_recursive(const std::string& root) {
    std::vector<std::string> roots = roots_;
    roots.push_back(root);
    // The old stream stops before the new one starts, so no change is reported twice.
    stream_.reset();
    auto next = FsEventsStreamThread::start(roots, deliver_);
    if (!next) return next.error();
    stream_ = std::move(next.value());
    roots_ = std::move(roots);
    return {};
}

}  // namespace strimlet
