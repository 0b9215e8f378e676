// Names for the cases of a parametrised test: the case's position in its table, followed by
// its own description where it has one ("what" or "why") or by its value where it is a plain
// number. GoogleTest's default prints a struct's raw bytes, pointers included, so names would
// change from build to build; these stay the same and read as what the case is about.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace strimlet {

// GoogleTest accepts only letters, digits and underscores in a name.
inline std::string name_part(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else if (!out.empty() && out.back() != '_') {
            out.push_back('_');
        }
        if (out.size() >= 60) break;
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        std::string name = "case" + std::to_string(info.index);
        std::string label;
        if constexpr (requires { info.param.what; }) {
            label = name_part(info.param.what);
        } else if constexpr (requires { info.param.why; }) {
            label = name_part(info.param.why);
        } else if constexpr (std::is_arithmetic_v<Case>) {
            label = name_part(std::to_string(info.param));
        }
        return label.empty() ? name : name + "_" + label;
    }
};

}  // namespace strimlet
