// The day stamp: day number modulo 1024 as two base32 characters.
#pragma once

#include "librewrite.h"

#include <cstdint>

namespace rewrite::timestamp {

inline constexpr std::int64_t seconds_per_day = 86400;
inline constexpr std::uint32_t cycle = 1024; // day stamps repeat after this many days

// The day of a time: whole days since 1970, rounded toward 0. The stores
// count their days with it too, so that theirs are the stamps' days.
constexpr std::int64_t day_of(time_t t) {
    return static_cast<std::int64_t>(t) / seconds_per_day;
}

} // namespace rewrite::timestamp
