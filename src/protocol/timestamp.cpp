#include "protocol/timestamp.hpp"

#include <cstdint>
#include <cstdio>

namespace strimlet {
namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void put_digits(char* at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Every timestamp of this era: digits put in place, since a file change costs one of these and
// formatted printing is a large part of a line's cost.
void append_four_digit_year_text(const CivilDate& date, std::int64_t second_of_day,
                                 std::int64_t nsec, std::string& out) {
    const std::size_t at = out.size();
    out += "0000-00-00T00:00:00.000Z";
    char* text = &out[at];
    put_digits(&text[0], static_cast<unsigned>(date.year), 4);
    put_digits(&text[5], date.month, 2);
    put_digits(&text[8], date.day, 2);
    put_digits(&text[11], static_cast<unsigned>(second_of_day / 3600), 2);
    put_digits(&text[14], static_cast<unsigned>(second_of_day / 60 % 60), 2);
    put_digits(&text[17], static_cast<unsigned>(second_of_day % 60), 2);
    put_digits(&text[20], static_cast<unsigned>(nsec / 1'000'000), 3);
}

}  // namespace

void append_timestamp(Instant wall, std::string& out) {
    std::int64_t days = wall.sec / 86400;
    std::int64_t rem = wall.sec % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    const CivilDate date = civil_from_days(days);
    if (date.year >= 0 && date.year <= 9999) {
        append_four_digit_year_text(date, rem, wall.nsec, out);
        return;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(date.year), date.month, date.day,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                  static_cast<int>(rem % 60), static_cast<int>(wall.nsec / 1'000'000));
    out += buf;
}

std::string format_timestamp(Instant wall) {
    std::string text;
    append_timestamp(wall, text);
    return text;
}

std::string capture_resource(std::string_view device_id, std::string_view workspace_id) {
    std::string out;
    out.reserve(device_id.size() + workspace_id.size() + 27);
    out += "device/";
    out += device_id;
    out += "/workspace/";
    out += workspace_id;
    out += "/capture";
    return out;
}

}  // namespace strimlet
