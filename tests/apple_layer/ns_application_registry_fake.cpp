// In place of ns_application_registry.mm: the same C++ interface over the applications a test
// scripts, since NSRunningApplication exists only on Apple systems.
#include "apple_fakes.hpp"
#include "platform/apple/ns_application_registry.hpp"

namespace apple_fake {
std::optional<strimlet::RunningApplication> scripted_application(std::int32_t pid);
}

namespace strimlet {
namespace {

class ScriptedRegistry final : public ApplicationRegistry {
  public:
    std::optional<RunningApplication> application_for(std::int32_t pid) override {
        return apple_fake::scripted_application(pid);
    }
};

}  // namespace

std::unique_ptr<ApplicationRegistry> make_running_application_registry() {
    return std::make_unique<ScriptedRegistry>();
}

}  // namespace strimlet
