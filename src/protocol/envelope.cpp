#include "protocol/envelope.hpp"

#include "protocol/observations.hpp"

namespace strimlet {

TavikEventEnvelopeV2 TavikEventEnvelopeV2::wrap(std::string resource, std::string timestamp,
                                                JsonValue payload) {
    return TavikEventEnvelopeV2{std::move(resource), std::move(timestamp), std::move(payload)};
}

Result<TavikEventEnvelopeV2> TavikEventEnvelopeV2::window_focus(
    std::string resource, std::string timestamp, Observation<WindowFocusData>&& observation) {
    const WindowFocusObservation consumed = std::move(observation);
    return consumed.to_envelope(std::move(resource), std::move(timestamp));
}

void TavikEventEnvelopeV2::write_to(std::string& out) const {
    // The header has a fixed order, so it is written member by member rather than as an object.
    out += "{\"envelope_version\":";
    write_json_string(kEnvelopeVersion, out);
    out += ",\"provider\":";
    write_json_string(kProvider, out);
    out += ",\"resource\":";
    write_json_string(resource, out);
    out += ",\"event_type\":";
    write_json_string(kEventType, out);
    out += ",\"severity\":";
    write_json_string(kSeverity, out);
    out += ",\"timestamp\":";
    write_json_string(timestamp, out);
    out += ",\"payload\":";
    write_json(payload, out);
    out += '}';
}

}  // namespace strimlet
