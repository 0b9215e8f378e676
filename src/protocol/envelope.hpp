// TavikEventEnvelopeV2: the one record written per output line, seven members in fixed order
// around the payload.
#pragma once

#include <string>

#include "common/result.hpp"
#include "protocol/json.hpp"

namespace strimlet {

template <typename Data>
struct Observation;
struct WindowFocusData;

struct TavikEventEnvelopeV2 {
    static constexpr const char* kEnvelopeVersion = "2.0.0";
    static constexpr const char* kProvider = "halvane-sidecar";
    static constexpr const char* kEventType = "custom";
    static constexpr const char* kSeverity = "info";

    std::string resource;
    std::string timestamp;
    JsonValue payload;

    static TavikEventEnvelopeV2 wrap(std::string resource, std::string timestamp,
                                     JsonValue payload);

    // Consumes the observation: it is gone once its JSON value is built.
    static Result<TavikEventEnvelopeV2> window_focus(std::string resource, std::string timestamp,
                                                     Observation<WindowFocusData>&& observation);

    // Appends the compact JSON text (no line feed) to `out`.
    void write_to(std::string& out) const;
};

}  // namespace strimlet
