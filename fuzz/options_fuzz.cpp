// The option scan and number parsing accept any argument list: values that do not parse fall
// back, the window length is never 0, and a parsed number is exactly the digits given.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/run_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == '\0') {
            args.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    strimlet::RunConfig config;
    strimlet::scan_options(args, std::string("/home/u"), config);
    if (config.cadence_window_secs == 0) std::abort();
    if (config.watch_paths) {
        for (const auto& p : *config.watch_paths) {
            if (p.empty()) std::abort();
        }
    }
    if (auto n = strimlet::parse_unsigned_decimal<std::uint64_t>(bytes)) {
        std::string digits = bytes[0] == '+' ? bytes.substr(1) : bytes;
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        if (std::to_string(*n) != digits) std::abort();
    }
    if (auto n = strimlet::parse_unsigned_decimal<std::uint8_t>(bytes)) {
        if (*n != std::strtoul(bytes.c_str(), nullptr, 10)) std::abort();
    }
    return 0;
}
