// NSRunningApplication behind the C++ registry interface. Every object the query obtains is
// autoreleased into a pool pushed and popped within the call, so nothing outlives it.
#import <AppKit/AppKit.h>

#include <cstring>

#include "common/utf8.hpp"
#include "platform/apple/ns_application_registry.hpp"

namespace strimlet {
namespace {

// The UTF-8 bytes of `text` with their exact count; absent for nil.
std::optional<std::string> utf8_of(NSString* text) {
    if (text == nil) return std::nullopt;
    const char* bytes = [text UTF8String];
    if (bytes == nullptr) return std::nullopt;
    const NSUInteger length = [text lengthOfBytesUsingEncoding:NSUTF8StringEncoding];
    return repair_utf8(std::string_view(bytes, length));
}

class RunningApplicationRegistry final : public ApplicationRegistry {
  public:
    std::optional<RunningApplication> application_for(std::int32_t pid) override {
        @autoreleasepool {
            NSRunningApplication* app =
                [NSRunningApplication runningApplicationWithProcessIdentifier:pid];
            if (app == nil) return std::nullopt;
            RunningApplication found;
            found.bundle_id = utf8_of([app bundleIdentifier]);
            NSURL* executable = [app executableURL];
            if (executable != nil) found.executable_name = utf8_of([executable lastPathComponent]);
            return found;
        }
    }
};

}  // namespace

std::unique_ptr<ApplicationRegistry> make_running_application_registry() {
    return std::make_unique<RunningApplicationRegistry>();
}

}  // namespace strimlet
