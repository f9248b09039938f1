#include "base/datetime.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace qordep {

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Every message read and written turns its date between text and time two
// or three times, and localtime() and mktime() read the zone's rules each
// time. Most local days are plain: their two midnights lie 86,400 seconds
// apart under one offset, daylight flag and zone name, so that within them
// local time is the instant plus a constant. Such days are kept (a few, for
// the current TZ) and their times converted by arithmetic; every other day,
// and any change of TZ, goes to the C library as before.
constexpr std::time_t kDay = 86400;
constexpr std::size_t kKeptDays = 4;

struct LocalDays {
    std::string tz;
    bool tz_set = false;
    std::size_t count = 0, next = 0;
    std::time_t start[kKeptDays] = {};
    std::tm midnight[kKeptDays] = {};
    // The last stamp of the system time and its second: every message
    // tossed is stamped, and within one second the text is the same.
    std::time_t stamp_at = -1;
    std::string stamp;
};

// The kept days, emptied when TZ is not what they were learnt under. Every
// public conversion asks once and hands them down: TZ cannot change within
// one call, but can between any two (a script may set it).
LocalDays& local_days() {
    thread_local LocalDays days;
    const char* tz = std::getenv("TZ");
    if (days.tz_set != (tz != nullptr) || (tz && std::strcmp(days.tz.c_str(), tz) != 0)) {
        days.tz_set = tz != nullptr;
        days.tz = tz ? tz : "";
        days.count = days.next = 0;
        days.stamp_at = -1;
    }
    return days;
}

bool at_midnight(const std::tm& tm) { return tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0; }

// Keeps the local day that begins at `start` when it is a plain one. Its
// first second must follow the last of the day before: a clock put back just
// after midnight would give its first hour twice.
void learn_day(LocalDays& days, std::time_t start) {
    std::tm before, first, second;
    const std::time_t last = start - 1, end = start + kDay;
    if (!localtime_r(&last, &before) || !localtime_r(&start, &first) || !localtime_r(&end, &second))
        return;
    if (before.tm_hour != 23 || before.tm_min != 59 || before.tm_sec != 59) return;
    if (!at_midnight(first) || !at_midnight(second) || first.tm_gmtoff != second.tm_gmtoff ||
        first.tm_isdst != second.tm_isdst)
        return;
    if ((first.tm_zone == nullptr) != (second.tm_zone == nullptr) ||
        (first.tm_zone && std::strcmp(first.tm_zone, second.tm_zone) != 0))
        return;
    days.start[days.next] = start;
    days.midnight[days.next] = first;
    days.next = (days.next + 1) % kKeptDays;
    days.count = std::min(days.count + 1, kKeptDays);
}

bool break_down_local(LocalDays& days, std::time_t t, std::tm& out) {
    for (std::size_t i = 0; i < days.count; ++i) {
        if (t < days.start[i] || t - days.start[i] >= kDay) continue;
        const int into = static_cast<int>(t - days.start[i]);
        out = days.midnight[i];
        out.tm_hour = into / 3600;
        out.tm_min = into / 60 % 60;
        out.tm_sec = into % 60;
        return true;
    }
    std::memset(&out, 0, sizeof out);
    if (localtime_r(&t, &out) == nullptr) return false;
    learn_day(days, t - (out.tm_hour * 3600 + out.tm_min * 60 + out.tm_sec));
    return true;
}

std::time_t mktime_fields(int year, int mon, int mday, int hour, int min, int sec);

// The inverse of localtime: the zone's own daylight-saving rule decides, so
// that a stamp written in summer reads back as the same instant.
std::time_t from_local_fields(LocalDays& days, int year, int mon, int mday, int hour, int min,
                              int sec) {
    const bool plain_fields = hour >= 0 && hour < 24 && min >= 0 && min < 60 && sec >= 0 && sec < 60;
    const int into = hour * 3600 + min * 60 + sec;
    if (plain_fields) {
        for (std::size_t i = 0; i < days.count; ++i) {
            const std::tm& m = days.midnight[i];
            if (m.tm_mday == mday && m.tm_mon == mon && m.tm_year == year - 1900)
                return days.start[i] + into;
        }
    }
    const std::time_t t = mktime_fields(year, mon, mday, hour, min, sec);
    if (plain_fields && t != -1) {
        std::tm back;
        if (localtime_r(&t, &back) && back.tm_year == year - 1900 && back.tm_mon == mon &&
            back.tm_mday == mday && back.tm_hour == hour && back.tm_min == min && back.tm_sec == sec)
            learn_day(days, t - into);
    }
    return t;
}

std::time_t mktime_fields(int year, int mon, int mday, int hour, int min, int sec) {
    std::tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The year as two digits write it: 1999 is 99, 2000 is 00.
int year_in_century(const std::tm& tm) { return ((tm.tm_year + 1900) % 100 + 100) % 100; }

int full_year(int year) {
    if (year >= 1900) return year;  // four-digit years are taken as written
    return year <= 69 ? 2000 + year : 1900 + year;
}

// A small scanner with the rules of scanf's %d, %s and literal characters.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    static bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    void skip_space() {
        while (i < s.size() && space(s[i])) ++i;
    }
    bool number(int& out) {
        skip_space();
        std::size_t start = i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        std::size_t digits = i;
        // The value as parse_int gives it, read in the same pass.
        constexpr long long kCap = static_cast<long long>(INT_MAX) + 1;
        long long v = 0;
        for (; i < s.size() && is_digit(s[i]); ++i) v = std::min(v * 10 + (s[i] - '0'), kCap);
        if (i == digits) {
            i = start;
            return false;
        }
        if (negative) v = -v;
        out = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
        return true;
    }
    bool word(std::string_view& out) {
        skip_space();
        std::size_t start = i;
        while (i < s.size() && !space(s[i])) ++i;
        out = s.substr(start, i - start);
        return i > start;
    }
    bool literal(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
};

// Every name has three letters: a word of another length names none.
template <std::size_t N>
int table_index(const char* const (&table)[N], std::string_view word) {
    if (word.size() != 3) return -1;
    const char a = ascii_upper(word[0]), b = ascii_upper(word[1]), c = ascii_upper(word[2]);
    for (std::size_t k = 0; k < N; ++k) {
        const char* name = table[k];
        if (ascii_upper(name[0]) == a && ascii_upper(name[1]) == b && ascii_upper(name[2]) == c)
            return static_cast<int>(k);
    }
    return -1;
}

void pack_words(std::uint16_t& time_word, std::uint16_t& date_word, const std::tm& tm) {
    date_word = static_cast<std::uint16_t>(tm.tm_mday | ((tm.tm_mon + 1) << 5) |
                                           ((tm.tm_year + 1900 - 1980) << 9));
    time_word = static_cast<std::uint16_t>((tm.tm_sec / 2) | (tm.tm_min << 5) | (tm.tm_hour << 11));
}

// DOS words hold the years 1980 to 2107 only; other times are pinned to the
// nearest end so that the year field cannot spill into its neighbours.
bool dos_words(std::uint16_t& time_word, std::uint16_t& date_word, std::time_t t) {
    time_word = date_word = 0;
    if (t == 0) return true;  // "no time"
    std::tm tm;
    if (!break_down_local(local_days(), t, tm)) return false;
    int year = tm.tm_year + 1900;
    if (year < 1980) {
        std::memset(&tm, 0, sizeof tm);
        tm.tm_year = 80;
        tm.tm_mday = 1;
    } else if (year > 2107) {
        std::memset(&tm, 0, sizeof tm);
        tm.tm_year = 2107 - 1900;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
    }
    pack_words(time_word, date_word, tm);
    return true;
}

// Appends what "%02d" gives; every message date is built of these.
void append_2d(std::string& out, int v) {
    if (v >= 0 && v <= 99) {
        out += static_cast<char>('0' + v / 10);
        out += static_cast<char>('0' + v % 10);
    } else {
        out += strprintf("%02d", v);
    }
}

// The fields a date text names; the year as full_year makes it.
struct DateFields {
    int year, mon, mday, hour, min, sec;
};

// Nearly every stored date has the very layout unix_to_fts_date writes;
// such a text is read by the positions of its fields. Characters after the
// seconds are ignored as the scanner would, unless it would read on into a
// further digit of them.
bool scan_fts_layout(std::string_view text, DateFields& f) {
    // "05 Jan 02  07:08:09"; the scanner takes any three characters but
    // white space as the month's word.
    constexpr std::size_t n = 19;
    if (text.size() < n || (text.size() > n && is_digit(text[n]))) return false;
    const auto digits = [&](std::size_t at) {
        return is_digit(text[at]) && is_digit(text[at + 1]);
    };
    const auto word = [&](std::size_t at) {
        return !Scanner::space(text[at]) && !Scanner::space(text[at + 1]) &&
               !Scanner::space(text[at + 2]);
    };
    if (!digits(0) || text[2] != ' ' || !word(3) || text[6] != ' ' || !digits(7) ||
        text[9] != ' ' || text[10] != ' ' || !digits(11) || text[13] != ':' || !digits(14) ||
        text[16] != ':' || !digits(17))
        return false;
    const auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    f.mday = two(0);
    f.mon = month_index(text.substr(3, 3));
    f.year = full_year(two(7));
    f.hour = two(11);
    f.min = two(14);
    f.sec = two(17);
    return true;
}

// "13 Nov 01  15:30:00", as scanf("%d %s %d %d:%d:%d") reads it.
bool scan_fts_date(std::string_view text, DateFields& f) {
    if (scan_fts_layout(text, f)) return f.mon >= 0;
    Scanner sc{text};
    int year;
    std::string_view month;
    if (!sc.number(f.mday) || !sc.word(month) || !sc.number(year) || !sc.number(f.hour) ||
        !sc.literal(':') || !sc.number(f.min) || !sc.literal(':') || !sc.number(f.sec))
        return false;
    f.mon = month_index(month);
    f.year = full_year(year);
    return f.mon >= 0;
}

// "Tue 13 Nov 01 15:30", as scanf("%s %d %s %d %d:%d") reads it.
bool scan_seadog_date(std::string_view text, DateFields& f) {
    Scanner sc{text};
    int year;
    std::string_view wday, month;
    if (!sc.word(wday) || !sc.number(f.mday) || !sc.word(month) || !sc.number(year) ||
        !sc.number(f.hour) || !sc.literal(':') || !sc.number(f.min))
        return false;
    if (!is_weekday_name(wday)) return false;
    f.mon = month_index(month);
    f.year = full_year(year);
    f.sec = 0;
    return f.mon >= 0;
}

std::time_t fields_to_unix(LocalDays& days, const DateFields& f) {
    return from_local_fields(days, f.year, f.mon, f.mday, f.hour, f.min, f.sec);
}

constexpr const char* kFtsFormat = "%d %b %y  %X";
using FtsText = std::array<char, 20>;

void put_2d(char* out, int v) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

// The FTS-0001 text of `tm` (format_time with kFtsFormat, cut to 19
// characters). Every message read is given its date in this form, so the
// usual case, each field of two digits, is put in place directly. True in
// that case: the text then holds exactly the fields of `tm`.
bool put_fts_text(const std::tm& tm, FtsText& out) {
    const auto two_digits = [](int v) { return v >= 0 && v <= 99; };
    out.fill('\0');
    if (!two_digits(tm.tm_mday) || tm.tm_mon < 0 || tm.tm_mon > 11 || !two_digits(tm.tm_hour) ||
        !two_digits(tm.tm_min) || !two_digits(tm.tm_sec)) {
        const std::string text = format_time(kFtsFormat, tm);
        std::memcpy(out.data(), text.data(), std::min<std::size_t>(text.size(), 19));
        return false;
    }
    put_2d(&out[0], tm.tm_mday);
    out[2] = ' ';
    std::memcpy(&out[3], kMonths[tm.tm_mon], 3);
    out[6] = ' ';
    put_2d(&out[7], year_in_century(tm));
    out[9] = out[10] = ' ';
    put_2d(&out[11], tm.tm_hour);
    out[13] = ':';
    put_2d(&out[14], tm.tm_min);
    out[16] = ':';
    put_2d(&out[17], tm.tm_sec);
    return true;
}

// The local time of `t`, or of the present when `t` has none.
std::tm local_tm_or_now(LocalDays& days, std::time_t t) {
    std::tm tm;
    if (!break_down_local(days, t, tm)) break_down_local(days, precise_now(), tm);
    return tm;
}

// The text of `t` and the time fts_date_to_unix reads back from it. A text
// of two-digit fields is read back as those very fields (the year as its
// two digits stand for), so they are taken instead of reading the text.
FtsDate fts_date_in(LocalDays& days, std::time_t t) {
    const std::tm tm = local_tm_or_now(days, t);
    FtsDate d;
    if (put_fts_text(tm, d.text)) {
        d.time = from_local_fields(days, full_year(year_in_century(tm)), tm.tm_mon, tm.tm_mday,
                                   tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        DateFields f;
        d.time = scan_fts_date(d.view(), f) ? fields_to_unix(days, f) : 0;
    }
    return d;
}

std::time_t unpack_words(std::uint16_t time_word, std::uint16_t date_word) {
    return from_local_fields(local_days(), 1980 + (date_word >> 9), ((date_word >> 5) & 0x0f) - 1,
                             date_word & 0x1f, time_word >> 11, (time_word >> 5) & 0x3f,
                             (time_word & 0x1f) * 2);
}

}  // namespace

LocalTime to_local_value(std::time_t t) {
    std::tm tm;
    if (!break_down_local(local_days(), t, tm)) return t;
    return static_cast<LocalTime>(t) + tm.tm_gmtoff;
}

// The precise clock: time() reads a coarse clock that can lag behind the
// time stamps the kernel gives files, so a message written back just now
// could look newer than "now" and be read again by the next scan.
std::time_t precise_now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

std::time_t stamp_clock_now() {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

bool wait_for_stamp_clock(const std::function<bool(std::time_t)>& passed) {
    auto elapsed_ms = [start = std::chrono::steady_clock::now()] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    const std::time_t first = stamp_clock_now();
    for (;;) {
        const std::time_t now = stamp_clock_now();
        if (passed(now)) return true;
        // A clock that stood still for longer than a second will not move.
        const long long waited = elapsed_ms();
        if (waited > 4000 || (now == first && waited > 1200)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

LocalTime now_local_value() { return to_local_value(precise_now()); }

std::uint32_t narrow_time32(std::int64_t t) {
    if (t < 0) return 0;
    if (t > 0xffffffffLL) return 0xffffffffu;
    return static_cast<std::uint32_t>(t);
}

int tz_offset_at(std::time_t t) {
    std::tm tm;
    if (!break_down_local(local_days(), t, tm)) return 0;
    return static_cast<int>(tm.tm_gmtoff / 3600);  // truncated toward zero
}

int tz_offset() {
    static const int offset = tz_offset_at(precise_now());
    return offset;
}

std::uint32_t new_serial() {
    static std::mutex mu;
    static std::uint32_t last = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::uint32_t candidate = (static_cast<std::uint32_t>(ts.tv_sec) << 7) |
                              static_cast<std::uint32_t>(ts.tv_nsec / 10000000);  // hundredths
    std::lock_guard<std::mutex> lock(mu);
    // A clock that went back (or the 32-bit wrap of the shifted seconds) must
    // not stall the run: keep counting upwards instead.
    last = candidate > last ? candidate : last + 1;
    return last;
}

std::string systime_stamp() {
    const std::time_t now = precise_now();
    LocalDays& days = local_days();
    if (days.stamp_at == now) return days.stamp;
    std::tm tm;
    break_down_local(days, now, tm);
    // "@%d%02d%02d.%02d%02d%02d.UTC" (every message gets one in its Via line)
    std::string s = "@" + std::to_string(tm.tm_year + 1900);
    append_2d(s, tm.tm_mon + 1);
    append_2d(s, tm.tm_mday);
    s += '.';
    append_2d(s, tm.tm_hour);
    append_2d(s, tm.tm_min);
    append_2d(s, tm.tm_sec);
    s += ".UTC";
    if (int off = tz_offset()) s += strprintf("%+d", off);
    days.stamp_at = now;
    days.stamp = s;
    return s;
}

std::string now_to_fts_date() { return unix_to_fts_date(precise_now()); }

std::string unix_to_fts_date(std::time_t t) {
    FtsText text;
    put_fts_text(local_tm_or_now(local_days(), t), text);
    return text.data();
}

std::optional<FtsDate> normalise_fts_date(std::string_view text) {
    LocalDays& days = local_days();
    DateFields f;
    std::time_t t = scan_fts_date(text, f) ? fields_to_unix(days, f) : 0;
    if (t == 0 && scan_seadog_date(text, f)) t = fields_to_unix(days, f);
    if (t == 0) return std::nullopt;
    return fts_date_in(days, t);
}

FtsDate now_fts_date() { return fts_date_in(local_days(), precise_now()); }

std::time_t fts_date_to_unix(std::string_view text) {
    DateFields f;
    return scan_fts_date(text, f) ? fields_to_unix(local_days(), f) : 0;
}

std::time_t seadog_date_to_unix(std::string_view text) {
    DateFields f;
    return scan_seadog_date(text, f) ? fields_to_unix(local_days(), f) : 0;
}

std::time_t sqdate_to_unix(std::uint32_t stamp) {
    if (stamp == 0) return 0;
    return unpack_words(static_cast<std::uint16_t>(stamp >> 16),
                        static_cast<std::uint16_t>(stamp & 0xffff));
}

std::uint32_t unix_to_sqate(std::time_t t) {
    std::uint16_t time_word, date_word;
    if (!dos_words(time_word, date_word, t)) {
        write_log(4, "unix_to_sqate failed, set current time");
        dos_words(time_word, date_word, precise_now());
    }
    return (static_cast<std::uint32_t>(time_word) << 16) | date_word;
}

void unix_to_stamp_words(std::uint16_t& time_word, std::uint16_t& date_word, std::time_t t) {
    if (!dos_words(time_word, date_word, t)) dos_words(time_word, date_word, precise_now());
}

std::time_t fdate_to_unix(std::uint16_t time_word, std::uint16_t date_word) {
    if (time_word == 0 && date_word == 0) return 0;
    return unpack_words(time_word, date_word);
}

bool is_weekday_name(std::string_view word) { return weekday_index(word) >= 0; }
int weekday_index(std::string_view word) { return table_index(kWeekdays, word); }
int month_index(std::string_view word) { return table_index(kMonths, word); }

const char* month_name(int index) { return index >= 0 && index < 12 ? kMonths[index] : "???"; }
const char* weekday_name(int index) { return index >= 0 && index < 7 ? kWeekdays[index] : "???"; }

std::string format_time(const char* fmt, const std::tm& tm) {
    std::string out;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%' || p[1] == '\0') {
            out.push_back(*p);
            continue;
        }
        switch (*++p) {
            case 'a': out += weekday_name(tm.tm_wday); break;
            case 'b': out += month_name(tm.tm_mon); break;
            case 'd': append_2d(out, tm.tm_mday); break;
            case 'y': append_2d(out, year_in_century(tm)); break;
            case 'Y': out += std::to_string(tm.tm_year + 1900); break;
            case 'm': append_2d(out, tm.tm_mon + 1); break;
            case 'H': append_2d(out, tm.tm_hour); break;
            case 'M': append_2d(out, tm.tm_min); break;
            case 'S': append_2d(out, tm.tm_sec); break;
            case 'X':
                append_2d(out, tm.tm_hour);
                out += ':';
                append_2d(out, tm.tm_min);
                out += ':';
                append_2d(out, tm.tm_sec);
                break;
            case '%': out.push_back('%'); break;
            default:
                out.push_back('%');
                out.push_back(*p);
                break;
        }
    }
    return out;
}

std::tm local_tm(std::time_t t) {
    std::tm tm;
    break_down_local(local_days(), t, tm);
    return tm;
}

namespace {

bool g_pinned = false;

void set_zone(const char* tz) {
    if (tz) ::setenv("TZ", tz, 1);
    else ::unsetenv("TZ");
    tzset();
}

// What a zone gives: its names and, at instants spread over 1902 to 2100
// (densely around the present), the broken-down local time with its offset,
// daylight flag and abbreviation, and for a sample mktime of those fields.
struct ZonePrint {
    std::string names;
    std::vector<long long> values;
    bool operator==(const ZonePrint&) const = default;
};

ZonePrint zone_print(std::time_t now) {
    ZonePrint p;
    p.names = std::string(tzname[0]) + '|' + tzname[1];
    p.values = {static_cast<long long>(timezone), daylight};
    // mktime starts from the offset of its last result: one fixed call first,
    // so that both prints ask it the same questions from the same start.
    std::tm start{};
    start.tm_year = 100;
    start.tm_mday = 15;
    start.tm_hour = 12;
    start.tm_isdst = -1;
    p.values.push_back(mktime(&start));
    std::vector<std::time_t> probes;
    for (std::time_t t = now - 2 * 366 * 86400LL; t < now + 2 * 366 * 86400LL; t += 5 * 86400 + 3607)
        probes.push_back(t);
    for (std::time_t t = -2145916800LL; t < 4102444800LL; t += 199 * 86400 + 3593) probes.push_back(t);
    int n = 0;
    for (std::time_t t : probes) {
        std::tm tm;
        if (!break_down_local(local_days(), t, tm)) {
            p.values.push_back(-1);
            continue;
        }
        p.values.insert(p.values.end(), {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                         tm.tm_sec, tm.tm_isdst, tm.tm_gmtoff});
        p.names += '|';
        if (tm.tm_zone) p.names += tm.tm_zone;
        // mktime is the slow call under an unset TZ: a sample of them.
        if (n++ % 16 == 0) {
            std::tm back = tm;
            back.tm_isdst = -1;
            p.values.push_back(mktime(&back));
        }
    }
    return p;
}

}  // namespace

bool same_zone(const char* a, const char* b) {
    const std::time_t now = precise_now();
    set_zone(a);
    const ZonePrint first = zone_print(now);
    set_zone(b);
    return zone_print(now) == first;
}

bool pin_system_zone() {
    g_pinned = false;
    if (std::getenv("TZ")) return false;
    g_pinned = same_zone(nullptr, kPinnedZone);
    if (!g_pinned) set_zone(nullptr);
    return g_pinned;
}

bool tz_is_pinned() {
    if (!g_pinned) return false;
    const char* tz = std::getenv("TZ");
    return tz && std::strcmp(tz, kPinnedZone) == 0;
}

}  // namespace qordep
