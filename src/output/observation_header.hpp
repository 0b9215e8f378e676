// The run values every observation header carries, copied to each producer at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/observations.hpp"
#include "protocol/timestamp.hpp"

namespace strimlet {

struct HeaderValues {
    std::string device_id;
    std::string workspace_id;
    std::optional<std::string> session_id;
    std::uint8_t consent_tier = 2;
    std::string consent_revision = kConsentRevision;

    std::string resource() const { return capture_resource(device_id, workspace_id); }

    template <typename Data>
    Observation<Data> observation(const char* kind, const char* policy, std::uint64_t interval_ms,
                                  Data data) const {
        Observation<Data> o;
        o.kind = kind;
        o.consent_tier = consent_tier;
        o.consent_revision = consent_revision;
        o.device_id = device_id;
        o.workspace_id = workspace_id;
        o.session_id = session_id;
        o.sampling = SamplingPolicy{policy, interval_ms};
        o.data = std::move(data);
        return o;
    }
};

}  // namespace strimlet
