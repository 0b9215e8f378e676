// Fake implementations of the stand-in Apple frameworks. Objects are reference counted as in
// CoreFoundation, so tests can see that the adapters release what they own; run loops are
// per thread and run the work the fakes post to them (tap events, FSEvents batches).
#include "apple_fakes.hpp"

#include <CommonCrypto/CommonDigest.h>
#include <CommonCrypto/CommonHMAC.h>
#include <CommonCrypto/CommonRandom.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace {

enum TypeId : CFTypeID {
    kNumberType = 7,
    kStringType,
    kArrayType,
    kDictionaryType,
    kSourceType,
    kPortType
};

std::atomic<int> g_live{0};

struct FakeObject {
    explicit FakeObject(CFTypeID id, bool counted = true) : type(id), counted(counted) {
        if (counted) ++g_live;
    }
    virtual ~FakeObject() {
        if (counted) --g_live;
    }
    CFTypeID type;
    bool counted;
    std::atomic<int> refs{1};
};

FakeObject* object_of(CFTypeRef cf) { return static_cast<FakeObject*>(const_cast<void*>(cf)); }

void retain(CFTypeRef cf) { ++object_of(cf)->refs; }

}  // namespace

struct __CFNumber : FakeObject {
    __CFNumber() : FakeObject(kNumberType) {}
    bool is_real = false;
    std::int64_t integer = 0;
    double real = 0;
};
struct __CFString : FakeObject {
    explicit __CFString(std::string t, bool counted = true)
        : FakeObject(kStringType, counted), text(std::move(t)) {}
    std::string text;
};
struct __CFArray : FakeObject {
    __CFArray() : FakeObject(kArrayType) {}
    ~__CFArray() override {
        for (CFTypeRef value : values) CFRelease(value);
    }
    std::vector<CFTypeRef> values;
};
struct __CFDictionary : FakeObject {
    __CFDictionary() : FakeObject(kDictionaryType) {}
    ~__CFDictionary() override {
        for (auto& [key, value] : entries) CFRelease(value);
    }
    std::vector<std::pair<std::string, CFTypeRef>> entries;
};
struct __CFMachPort : FakeObject {
    __CFMachPort() : FakeObject(kPortType) {}
    CGEventTapCallBack callback = nullptr;
    void* user_info = nullptr;
    std::atomic<bool> enabled{false};
    std::atomic<bool> valid{true};
};
struct __CFRunLoopSource : FakeObject {
    explicit __CFRunLoopSource(__CFMachPort* p) : FakeObject(kSourceType), port(p) { retain(p); }
    ~__CFRunLoopSource() override { CFRelease(port); }
    __CFMachPort* port;
};
struct __CFRunLoop {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    std::set<__CFRunLoopSource*> sources;
    int streams = 0;
    bool stop = false;
};
struct __FSEventStream {
    FSEventStreamCallback callback = nullptr;
    void* info = nullptr;
    CFRunLoopRef loop = nullptr;
    bool started = false;
};
struct __CGEvent {
    CGPoint location;
};

namespace {

// Everything the tests script and everything the adapters did, under one lock.
struct World {
    std::mutex mutex;
    std::vector<std::unique_ptr<__CFRunLoop>> loops;
    CFArrayRef next_window_list = nullptr;
    std::vector<apple_fake::WindowListCall> window_list_calls;
    std::map<std::int32_t, strimlet::RunningApplication> applications;
    std::map<std::pair<AudioObjectID, AudioObjectPropertySelector>, apple_fake::PropertyAnswer>
        properties;
    std::vector<apple_fake::PropertyRead> property_reads;
    std::vector<apple_fake::TapCreation> tap_creations;
    bool refuse_tap = false;
    bool refuse_source = false;
    bool screen_capture = true;
    bool listen_event = true;
    int screen_capture_checks = 0;
    int listen_event_checks = 0;
    __CFMachPort* tap = nullptr;  // the last tap made, kept alive for inspection
    int tap_enable_calls = 0;
    std::deque<std::pair<std::uint32_t, CGPoint>> tap_events;
    std::vector<apple_fake::StreamCreation> stream_creations;
    bool refuse_stream = false;
    __FSEventStream* running = nullptr;
    int running_count = 0;
};

World& world() {
    static World w;
    return w;
}

thread_local __CFRunLoop* t_loop = nullptr;

__CFString g_layer_key("kCGWindowLayer", false);
__CFString g_owner_key("kCGWindowOwnerPID", false);
__CFString g_name_key("kCGWindowName", false);
__CFString g_common_modes("kCFRunLoopCommonModes", false);
__CFString g_default_mode("kCFRunLoopDefaultMode", false);

bool is_disabled_notice(std::uint32_t type) {
    return type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput;
}

// Hands the queued events to the tap when its source is on `loop`: the system's part of a
// run loop turn.
bool deliver_tap_events(__CFRunLoop* loop) {
    bool handled = false;
    for (;;) {
        __CFMachPort* port = nullptr;
        std::pair<std::uint32_t, CGPoint> event;
        {
            std::lock_guard<std::mutex> lock(world().mutex);
            std::lock_guard<std::mutex> loop_lock(loop->mutex);
            World& w = world();
            bool on_loop = false;
            for (__CFRunLoopSource* source : loop->sources)
                on_loop = on_loop || (source->port == w.tap && w.tap->valid);
            if (!on_loop || w.tap_events.empty()) return handled;
            event = w.tap_events.front();
            w.tap_events.pop_front();
            port = w.tap;
            if (is_disabled_notice(event.first))
                port->enabled = false;
            else if (!port->enabled)
                continue;
        }
        __CGEvent cg_event{event.second};
        CGEventRef returned = port->callback(nullptr, static_cast<CGEventType>(event.first),
                                             &cg_event, port->user_info);
        (void)returned;
        handled = true;
    }
}

bool loop_has_work_sources(__CFRunLoop* loop) {
    if (loop->streams > 0) return true;
    for (__CFRunLoopSource* source : loop->sources)
        if (source->port->valid) return true;
    return false;
}

}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, nullptr, nullptr, nullptr, nullptr};
const CFStringRef kCFRunLoopCommonModes = &g_common_modes;
const CFStringRef kCFRunLoopDefaultMode = &g_default_mode;
const CFStringRef kCGWindowLayer = &g_layer_key;
const CFStringRef kCGWindowOwnerPID = &g_owner_key;
const CFStringRef kCGWindowName = &g_name_key;

void CFRelease(CFTypeRef cf) {
    FakeObject* object = object_of(cf);
    if (!object->counted) return;
    if (--object->refs == 0) delete object;
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return object_of(cf)->type; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks*) {
    auto* array = new __CFArray;
    for (CFIndex i = 0; i < count; ++i) {
        retain(values[i]);
        array->values.push_back(values[i]);
    }
    return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return static_cast<CFIndex>(array->values.size()); }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    return array->values.at(static_cast<std::size_t>(index));
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value) {
    const std::string& wanted = static_cast<const __CFString*>(key)->text;
    for (const auto& [k, v] : dict->entries) {
        if (k == wanted) {
            if (value != nullptr) *value = v;
            return true;
        }
    }
    return false;
}

CFTypeID CFNumberGetTypeID(void) { return kNumberType; }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* out) {
    if (type != kCFNumberSInt32Type) return false;
    std::int32_t value = 0;
    bool exact = false;
    if (number->is_real) {
        value = static_cast<std::int32_t>(number->real);
        exact = static_cast<double>(value) == number->real;
    } else {
        value = static_cast<std::int32_t>(number->integer);
        exact = value == number->integer;
    }
    std::memcpy(out, &value, sizeof value);
    return exact;
}

CFTypeID CFStringGetTypeID(void) { return kStringType; }

CFIndex CFStringGetLength(CFStringRef text) { return static_cast<CFIndex>(text->text.size()); }

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding) { return length * 3; }

Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex size, CFStringEncoding) {
    if (static_cast<std::size_t>(size) < text->text.size() + 1) return false;
    std::memcpy(buffer, text->text.c_str(), text->text.size() + 1);
    return true;
}

CFStringRef CFStringCreateWithFileSystemRepresentation(CFAllocatorRef, const char* buffer) {
    return new __CFString(buffer);
}

CFRunLoopRef CFRunLoopGetCurrent(void) {
    if (t_loop == nullptr) {
        std::lock_guard<std::mutex> lock(world().mutex);
        world().loops.push_back(std::make_unique<__CFRunLoop>());
        t_loop = world().loops.back().get();
    }
    return t_loop;
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef) {
    std::lock_guard<std::mutex> lock(loop->mutex);
    if (loop->sources.insert(source).second) retain(source);
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef) {
    std::unique_lock<std::mutex> lock(loop->mutex);
    if (loop->sources.erase(source) == 0) return;
    lock.unlock();
    CFRelease(source);
}

CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef, CFTimeInterval seconds, Boolean) {
    __CFRunLoop* loop = CFRunLoopGetCurrent();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
    bool handled = deliver_tap_events(loop);
    std::unique_lock<std::mutex> lock(loop->mutex);
    for (;;) {
        if (!loop_has_work_sources(loop))
            return handled ? kCFRunLoopRunHandledSource : kCFRunLoopRunFinished;
        if (loop->stop) {
            loop->stop = false;
            return kCFRunLoopRunStopped;
        }
        if (!loop->work.empty()) {
            std::function<void()> job = std::move(loop->work.front());
            loop->work.pop_front();
            lock.unlock();
            job();
            handled = true;
            lock.lock();
            continue;
        }
        if (loop->wake.wait_until(lock, deadline) == std::cv_status::timeout &&
            loop->work.empty() && !loop->stop) {
            return kCFRunLoopRunTimedOut;
        }
    }
}

void CFRunLoopStop(CFRunLoopRef loop) {
    std::lock_guard<std::mutex> lock(loop->mutex);
    loop->stop = true;
    loop->wake.notify_all();
}

void CFRunLoopWakeUp(CFRunLoopRef loop) {
    std::lock_guard<std::mutex> lock(loop->mutex);
    loop->wake.notify_all();
}

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef, CFMachPortRef port, CFIndex) {
    if (world().refuse_source) return nullptr;
    return new __CFRunLoopSource(port);
}

void CFMachPortInvalidate(CFMachPortRef port) {
    std::lock_guard<std::mutex> lock(world().mutex);
    port->valid = false;
}

CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relative) {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().window_list_calls.push_back({option, relative});
    CFArrayRef list = world().next_window_list;
    world().next_window_list = nullptr;
    return list;
}

bool CGPreflightScreenCaptureAccess(void) {
    std::lock_guard<std::mutex> lock(world().mutex);
    ++world().screen_capture_checks;
    return world().screen_capture;
}

bool CGPreflightListenEventAccess(void) {
    std::lock_guard<std::mutex> lock(world().mutex);
    ++world().listen_event_checks;
    return world().listen_event;
}

CFMachPortRef CGEventTapCreate(CGEventTapLocation location, CGEventTapPlacement placement,
                               CGEventTapOptions options, CGEventMask mask,
                               CGEventTapCallBack callback, void* user_info) {
    std::lock_guard<std::mutex> lock(world().mutex);
    World& w = world();
    w.tap_creations.push_back({location, placement, options, mask});
    if (w.refuse_tap) return nullptr;
    if (w.tap != nullptr) CFRelease(w.tap);
    auto* port = new __CFMachPort;
    port->callback = callback;
    port->user_info = user_info;
    retain(port);  // the world's own reference
    w.tap = port;
    return port;
}

void CGEventTapEnable(CFMachPortRef tap, bool enable) {
    std::lock_guard<std::mutex> lock(world().mutex);
    ++world().tap_enable_calls;
    tap->enabled = enable;
}

CGPoint CGEventGetLocation(CGEventRef event) { return event->location; }

FSEventStreamRef FSEventStreamCreate(CFAllocatorRef, FSEventStreamCallback callback,
                                     FSEventStreamContext* context, CFArrayRef paths,
                                     FSEventStreamEventId since, CFTimeInterval latency,
                                     FSEventStreamCreateFlags flags) {
    std::lock_guard<std::mutex> lock(world().mutex);
    apple_fake::StreamCreation creation{{}, since, latency, flags};
    for (CFTypeRef path : paths->values)
        creation.paths.push_back(static_cast<const __CFString*>(path)->text);
    world().stream_creations.push_back(creation);
    if (world().refuse_stream) return nullptr;
    auto* stream = new __FSEventStream;
    stream->callback = callback;
    stream->info = context->info;
    return stream;
}

void FSEventStreamScheduleWithRunLoop(FSEventStreamRef stream, CFRunLoopRef loop, CFStringRef) {
    std::lock_guard<std::mutex> lock(loop->mutex);
    stream->loop = loop;
    ++loop->streams;
}

Boolean FSEventStreamStart(FSEventStreamRef stream) {
    std::lock_guard<std::mutex> lock(world().mutex);
    stream->started = true;
    world().running = stream;
    ++world().running_count;
    return true;
}

void FSEventStreamStop(FSEventStreamRef stream) {
    std::lock_guard<std::mutex> lock(world().mutex);
    if (!stream->started) return;
    stream->started = false;
    if (world().running == stream) world().running = nullptr;
    --world().running_count;
}

void FSEventStreamInvalidate(FSEventStreamRef stream) {
    if (stream->loop == nullptr) return;
    std::lock_guard<std::mutex> lock(stream->loop->mutex);
    --stream->loop->streams;
    stream->loop->work.clear();
    stream->loop = nullptr;
}

void FSEventStreamRelease(FSEventStreamRef stream) { delete stream; }

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* size,
                                    void* data) {
    std::lock_guard<std::mutex> lock(world().mutex);
    UInt32 on_entry = 0;
    std::memcpy(&on_entry, data, sizeof on_entry);
    world().property_reads.push_back(
        {object, *address, qualifier_size, qualifier == nullptr, *size, on_entry});
    const auto found = world().properties.find({object, address->mSelector});
    if (found == world().properties.end()) return -1;
    std::memcpy(data, &found->second.value, sizeof(UInt32));
    *size = sizeof(UInt32);
    return found->second.status;
}

// CommonCrypto on OpenSSL: the adapter's wiring is what the tests check.
int CC_SHA256_Init(CC_SHA256_CTX* c) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    c->stand_in = context;
    return 1;
}

int CC_SHA256_Update(CC_SHA256_CTX* c, const void* data, CC_LONG len) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c->stand_in), data, len);
}

int CC_SHA256_Final(unsigned char* md, CC_SHA256_CTX* c) {
    auto* context = static_cast<EVP_MD_CTX*>(c->stand_in);
    const int ok = EVP_DigestFinal_ex(context, md, nullptr);
    EVP_MD_CTX_free(context);
    c->stand_in = nullptr;
    return ok;
}

void CCHmac(CCHmacAlgorithm, const void* key, size_t key_length, const void* data,
            size_t data_length, void* mac_out) {
    static const unsigned char empty = 0;
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_length == 0 ? &empty : key, static_cast<int>(key_length),
         static_cast<const unsigned char*>(data_length == 0 ? &empty : data), data_length,
         static_cast<unsigned char*>(mac_out), &length);
}

CCRNGStatus CCRandomGenerateBytes(void* bytes, size_t count) {
    return RAND_bytes(static_cast<unsigned char*>(bytes), static_cast<int>(count)) == 1
               ? kCCSuccess
               : kCCRNGFailure;
}

}  // extern "C"

namespace apple_fake {

void reset() {
    std::lock_guard<std::mutex> lock(world().mutex);
    World& w = world();
    if (w.next_window_list != nullptr) CFRelease(w.next_window_list);
    w.next_window_list = nullptr;
    w.window_list_calls.clear();
    w.applications.clear();
    w.properties.clear();
    w.property_reads.clear();
    w.tap_creations.clear();
    w.refuse_tap = w.refuse_source = w.refuse_stream = false;
    w.screen_capture = w.listen_event = true;
    w.screen_capture_checks = w.listen_event_checks = 0;
    if (w.tap != nullptr) CFRelease(w.tap);
    w.tap = nullptr;
    w.tap_enable_calls = 0;
    w.tap_events.clear();
    w.stream_creations.clear();
}

CFNumberRef number(std::int64_t value) {
    auto* n = new __CFNumber;
    n->integer = value;
    return n;
}

CFNumberRef real_number(double value) {
    auto* n = new __CFNumber;
    n->is_real = true;
    n->real = value;
    return n;
}

CFStringRef string(const std::string& utf8) { return new __CFString(utf8); }

CFDictionaryRef dictionary(const std::vector<std::pair<CFStringRef, CFTypeRef>>& entries) {
    auto* dict = new __CFDictionary;
    for (const auto& [key, value] : entries) dict->entries.emplace_back(key->text, value);
    return dict;
}

CFArrayRef array_taking(const std::vector<CFTypeRef>& values) {
    auto* array = new __CFArray;
    array->values = values;
    return array;
}

int live_objects() { return g_live.load(); }

void script_window_list(CFArrayRef list) {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().next_window_list = list;
}

std::vector<WindowListCall> window_list_calls() {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().window_list_calls;
}

void script_application(std::int32_t pid, strimlet::RunningApplication app) {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().applications[pid] = std::move(app);
}

std::optional<strimlet::RunningApplication> scripted_application(std::int32_t pid) {
    std::lock_guard<std::mutex> lock(world().mutex);
    const auto found = world().applications.find(pid);
    if (found == world().applications.end()) return std::nullopt;
    return found->second;
}

void script_property(AudioObjectID object, AudioObjectPropertySelector selector,
                     PropertyAnswer answer) {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().properties[{object, selector}] = answer;
}

std::vector<PropertyRead> property_reads() {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().property_reads;
}

std::vector<TapCreation> tap_creations() {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().tap_creations;
}

void refuse_tap(bool refuse) {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().refuse_tap = refuse;
}

void grant_screen_capture(bool granted) {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().screen_capture = granted;
}

void grant_listen_event(bool granted) {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().listen_event = granted;
}

int screen_capture_checks() {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().screen_capture_checks;
}

int listen_event_checks() {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().listen_event_checks;
}

void refuse_run_loop_source(bool refuse) {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().refuse_source = refuse;
}

void queue_tap_event(std::uint32_t type, CGPoint location) {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().tap_events.emplace_back(type, location);
}

bool tap_enabled() {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().tap != nullptr && world().tap->enabled;
}

int tap_enable_calls() {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().tap_enable_calls;
}

bool tap_invalidated() {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().tap != nullptr && !world().tap->valid;
}

void invalidate_tap_port() {
    std::lock_guard<std::mutex> lock(world().mutex);
    if (world().tap != nullptr) world().tap->valid = false;
}

std::vector<StreamCreation> stream_creations() {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().stream_creations;
}

int running_streams() {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().running_count;
}

void refuse_stream(bool refuse) {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().refuse_stream = refuse;
}

bool deliver_records(const std::vector<Record>& records) {
    std::lock_guard<std::mutex> lock(world().mutex);
    __FSEventStream* stream = world().running;
    if (stream == nullptr || stream->loop == nullptr) return false;
    auto job = [stream, records] {
        std::vector<std::string> texts;
        std::vector<char*> paths;
        std::vector<FSEventStreamEventFlags> flags;
        std::vector<FSEventStreamEventId> ids;
        for (const Record& record : records) texts.push_back(record.path);
        for (std::size_t i = 0; i < records.size(); ++i) {
            paths.push_back(texts[i].data());
            flags.push_back(records[i].flags);
            ids.push_back(i + 1);
        }
        stream->callback(stream, stream->info, records.size(), paths.data(), flags.data(),
                         ids.data());
    };
    std::lock_guard<std::mutex> loop_lock(stream->loop->mutex);
    stream->loop->work.push_back(std::move(job));
    stream->loop->wake.notify_all();
    return true;
}

}  // namespace apple_fake
