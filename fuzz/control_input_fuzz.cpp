// Whatever a host writes to standard input, the control input only ever answers "pong"
// lines, and a ping after the garbage is still answered.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "main/control_input.hpp"

namespace {

class CountingSink final : public strimlet::LineSink {
  public:
    strimlet::Result<void> write_line(std::string_view line) override {
        if (line != "pong\n") std::abort();
        ++count;
        return {};
    }
    int count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto owned = std::make_unique<CountingSink>();
    CountingSink* sink = owned.get();
    strimlet::ControlInput input(strimlet::make_output_lock(std::move(owned)));
    // The first byte chooses how the rest is cut into reads.
    const std::size_t step = size > 0 ? 1 + data[0] % 64 : 1;
    const char* bytes = reinterpret_cast<const char*>(data);
    for (std::size_t i = size > 0 ? 1 : 0; i < size; i += step) {
        input.feed(std::string_view(bytes + i, std::min(step, size - i)));
    }
    input.feed("\n");  // ends whatever line the garbage left open
    const int before = sink->count;
    input.feed("ping\n");
    if (sink->count != before + 1) std::abort();
    input.finish();
    return 0;
}
