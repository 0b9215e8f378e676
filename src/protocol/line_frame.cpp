#include "protocol/line_frame.hpp"

namespace strimlet {
namespace {

// Every quote inside a string value is escaped, so these member texts can only be the members
// themselves, never part of a value such as the resource or an identifier.
constexpr std::string_view kTimestampHole = ",\"timestamp\":\"\"";
constexpr std::string_view kDataHole = ",\"data\":null";

}  // namespace

Result<ObservationLineFrame> ObservationLineFrame::split(const TavikEventEnvelopeV2& holes) {
    std::string text;
    holes.write_to(text);
    const std::size_t timestamp = text.find(kTimestampHole);
    const std::size_t data = text.find(kDataHole);
    if (timestamp == std::string::npos || data == std::string::npos || data < timestamp)
        return Error{"the line frame has no place for the timestamp and the data"};
    const std::size_t timestamp_value = timestamp + kTimestampHole.size() - 2;
    const std::size_t data_value = data + kDataHole.size() - 4;
    ObservationLineFrame frame;
    frame.head_ = text.substr(0, timestamp_value);
    frame.middle_ = text.substr(timestamp_value + 2, data_value - (timestamp_value + 2));
    frame.tail_ = text.substr(data_value + 4);
    return frame;
}

}  // namespace strimlet
