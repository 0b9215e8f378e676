// The fixed part of one producer's lines, prepared once. A producer with a high line rate (file
// access) has an envelope and an observation header that never change between lines: only the
// envelope timestamp and the data record do. The frame renders everything else through the
// general writer once, with those two parts left as holes, so each line costs the two parts
// alone and its bytes stay exactly those of the general writer.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json.hpp"
#include "protocol/observations.hpp"

namespace strimlet {

class ObservationLineFrame {
  public:
    // The frame of `header` (its data record is ignored) under the capture resource `resource`.
    template <typename Data>
    static Result<ObservationLineFrame> of(const Observation<Data>& header,
                                           const std::string& resource) {
        JsonValue payload = observation_to_json(
            header.observation_version, header.kind, header.consent_tier, header.consent_revision,
            header.device_id, header.workspace_id, header.session_id, header.sampling, nullptr);
        return split(TavikEventEnvelopeV2::wrap(resource, "", std::move(payload)));
    }

    // Appends one whole line, line feed included. `write_data` appends the data record's object.
    template <typename WriteData>
    void append_line(std::string_view timestamp, WriteData&& write_data, std::string& out) const {
        out += head_;
        write_json_string(timestamp, out);
        out += middle_;
        write_data(out);
        out += tail_;
        out += '\n';
    }

  private:
    static Result<ObservationLineFrame> split(const TavikEventEnvelopeV2& holes);

    std::string head_;    // up to the envelope timestamp's value
    std::string middle_;  // from there to the data record's value
    std::string tail_;    // after the data record, without the line feed
};

}  // namespace strimlet
