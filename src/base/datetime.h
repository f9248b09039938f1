// Message dates in their stored forms, the zone offset and serial numbers.
//
// A "local time value" (LocalTime) is a time_t shifted by that instant's own
// UTC offset: the one scale on which message times, the newest time read from
// an area and stored time stamps are compared, whatever the base kind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qordep {

using LocalTime = std::int64_t;
// No bound on a time stamp.
inline constexpr LocalTime kNoStampLimit = std::numeric_limits<LocalTime>::max();

LocalTime to_local_value(std::time_t t);
// The present time from the precise clock (never behind file time stamps).
std::time_t precise_now();
// The present time from the clock that files and other programs' messages
// are stamped from: the coarse clock, which lags the precise one at the turn
// of a second. No time stamped after this reading is earlier than it.
std::time_t stamp_clock_now();
// Waits until `passed` holds for a reading of stamp_clock_now() (a second
// or two at most): true then. False when it does not hold within a few
// seconds, or when the clock does not move at all.
bool wait_for_stamp_clock(const std::function<bool(std::time_t)>& passed);
LocalTime now_local_value();
// The one place where a 64-bit time narrows into a 32-bit unsigned file field.
std::uint32_t narrow_time32(std::int64_t t);

int tz_offset();                 // whole hours, cached for the run
// The offset at that instant (tm_gmtoff in hours, truncated toward zero), uncached.
int tz_offset_at(std::time_t t);
std::uint32_t new_serial();      // strictly increasing within the run
std::string systime_stamp();     // "@YYYYMMDD.HHMMSS.UTC[+-N]"
std::string now_to_fts_date();
std::string unix_to_fts_date(std::time_t t);             // "%d %b %y  %X", C names
std::time_t fts_date_to_unix(std::string_view text);     // 0 when no date
std::time_t seadog_date_to_unix(std::string_view text);  // 0 when no date
// A date as unix_to_fts_date writes it, with the time fts_date_to_unix reads
// back from that text. The two need not be the time written: two digits of
// year stand for 1970 to 2069 only, and a local hour that occurs twice is
// read as one of its two instants.
struct FtsDate {
    std::array<char, 20> text{};  // zero-terminated
    std::time_t time = 0;
    std::string_view view() const { return text.data(); }
};
// A stored date in FTS-0001 form, or else in SEAdog form, written anew in
// FTS-0001 form; nothing when it is in neither form or names no time.
std::optional<FtsDate> normalise_fts_date(std::string_view text);
FtsDate now_fts_date();
std::time_t sqdate_to_unix(std::uint32_t stamp);           // DOS date low, time high
std::uint32_t unix_to_sqate(std::time_t t);
void unix_to_stamp_words(std::uint16_t& time_word, std::uint16_t& date_word, std::time_t t);
std::time_t fdate_to_unix(std::uint16_t time_word, std::uint16_t date_word);
bool is_weekday_name(std::string_view word);
int weekday_index(std::string_view word);    // 0 (Sun) .. 6, or -1
int month_index(std::string_view word);      // 0 .. 11, or -1
const char* month_name(int index);           // "Jan" .. "Dec"
const char* weekday_name(int index);         // "Sun" .. "Sat"
// strftime-like formatting with the fixed English names (%a %b %d %y %X %H
// %M %S %Y %m and %%), independent of any locale.
std::string format_time(const char* fmt, const std::tm& tm);
std::tm local_tm(std::time_t t);

// With TZ unset, glibc looks at /etc/localtime again on every mktime (a stat
// a call, most of the cost of a date conversion). TZ=":/etc/localtime" names
// the same file, read once. For a process started without TZ this sets it,
// children and the interpreter inherit it; it is kept only when the zone it
// gives is the zone of the unset TZ. True when it was set.
bool pin_system_zone();
// The TZ value that pin_system_zone sets.
inline constexpr const char* kPinnedZone = ":/etc/localtime";
// Whether the zone `a` and the zone `b` (values of TZ, nullptr for unset) give
// the same names, offsets and conversions; the zone of the process is `b`
// afterwards.
bool same_zone(const char* a, const char* b);
// True when TZ holds the value pin_system_zone set: the user set no TZ.
bool tz_is_pinned();

}  // namespace qordep
