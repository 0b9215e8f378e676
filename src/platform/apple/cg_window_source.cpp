#include "platform/apple/cg_window_source.hpp"

#include <CoreGraphics/CoreGraphics.h>

#include <vector>

#include "common/thread.hpp"
#include "common/utf8.hpp"

namespace strimlet {
namespace {

// The window list copy as the walk reads it: values are looked up only when asked for.
class CfWindowList final : public WindowList {
  public:
    explicit CfWindowList(CFArrayRef entries) : entries_(entries) {}

    std::size_t count() const override {
        const CFIndex n = CFArrayGetCount(entries_);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    Int32Read read_int32(std::size_t index, WindowListKey key) const override {
        const void* value = lookup(index, key);
        if (value == nullptr) return {Int32Read::Status::missing, 0};
        if (CFGetTypeID(value) != CFNumberGetTypeID()) return {Int32Read::Status::not_a_number, 0};
        SInt32 number = 0;
        if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number))
            return {Int32Read::Status::inexact, 0};
        return {Int32Read::Status::value, number};
    }

    std::optional<std::string> read_text(std::size_t index, WindowListKey key) const override {
        const void* value = lookup(index, key);
        if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
        return utf8_of(static_cast<CFStringRef>(value));
    }

  private:
    static CFStringRef key_name(WindowListKey key) {
        switch (key) {
            case WindowListKey::layer:
                return kCGWindowLayer;
            case WindowListKey::owner_pid:
                return kCGWindowOwnerPID;
            case WindowListKey::name:
                return kCGWindowName;
        }
        return kCGWindowName;
    }

    // The value under `key` in entry `index`; null when the entry is not a dictionary's worth
    // of data or the key is missing.
    const void* lookup(std::size_t index, WindowListKey key) const {
        const void* entry = CFArrayGetValueAtIndex(entries_, static_cast<CFIndex>(index));
        if (entry == nullptr) return nullptr;
        const void* value = nullptr;
        if (!CFDictionaryGetValueIfPresent(static_cast<CFDictionaryRef>(entry), key_name(key),
                                           &value)) {
            return nullptr;
        }
        return value;
    }

    // A string the encoding cannot carry (a lone surrogate in a title) gives no text at all.
    static std::optional<std::string> utf8_of(CFStringRef text) {
        const CFIndex capacity =
            CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
        if (capacity <= 0) return std::nullopt;
        std::vector<char> buffer(static_cast<std::size_t>(capacity));
        if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8))
            return std::nullopt;
        return repair_utf8(std::string_view(buffer.data()));
    }

    CFArrayRef entries_;
};

// Releases the window list copy however the walk ends.
struct ArrayRelease {
    CFArrayRef array;
    ~ArrayRelease() {
        if (array != nullptr) CFRelease(array);
    }
};

}  // namespace

CgWindowSource::CgWindowSource(std::unique_ptr<ApplicationRegistry> registry)
    : registry_(std::move(registry)) {
    // Asking never prompts the user; only a missing permission is worth a line.
    if (!CGPreflightScreenCaptureAccess()) {
        write_diagnostic(
            "[strimlet] window.focus: the Screen Recording permission is missing, so other "
            "applications' window titles cannot be read and meetings in a browser are not "
            "detected (allow this program under System Settings, Privacy & Security, Screen "
            "Recording, then start it again)\n");
    }
}

std::optional<FrontWindow> CgWindowSource::poll_front_window_meta() {
    std::optional<FrontWindowEntry> entry;
    {
        const ArrayRelease copy{CGWindowListCopyWindowInfo(
            kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
            kCGNullWindowID)};
        if (copy.array == nullptr) return std::nullopt;
        entry = find_front_window(CfWindowList(copy.array));
    }
    // The list is released before the registry is asked, so a slow query holds no copy.
    if (!entry) return std::nullopt;
    return FrontWindow{snapshot_for(entry->pid, *registry_), std::move(entry->title)};
}

}  // namespace strimlet
