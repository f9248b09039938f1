#include "base/datetime.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>
#include <cstdio>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qordep {
namespace {

// Switches the process's zone for one test (POSIX rules, no zone files
// needed; nullptr unsets TZ).
class ZoneScope {
public:
    explicit ZoneScope(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        if (tz)
            setenv("TZ", tz, 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ~ZoneScope() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string saved_;
};

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

std::time_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

TEST(FtsDate, ParsesTheStoredText) {
    ZoneScope z("UTC0");
    std::time_t expect = utc(2001, 11, 13, 15, 30, 0);
    struct Case {
        const char* text;
        std::time_t when;
    } cases[] = {
        {"13 Nov 01  15:30:00", expect},
        {"13 nov 01 15:30:00", expect},
        {"13 NOV 01\t15:30:00", expect},
        {" 13 Nov 01  15: 30: 00", expect},
        {"13 Nov 2001  15:30:00", expect},  // four-digit years as they are
        {"01 Jan 70  00:00:00", 0},
        {"31 Dec 69  23:59:59", utc(2069, 12, 31, 23, 59, 59)},
        {"01 Jan 99  00:00:00", utc(1999, 1, 1, 0, 0, 0)},
        {"01 Jan 100  00:00:00", utc(2000, 1, 1, 0, 0, 0)},  // Y2K-buggy writers
        {"13 Xyz 01  15:30:00", 0},
        {"13 November 01  15:30:00", 0},  // whole words only
        {"13 No 01  15:30:00", 0},
        {"13 Nov 01", 0},
        {"13 Nov 01  15:30", 0},
        {"13 Nov 01  15.30.00", 0},
        {"", 0},
        {"Nov 13 01  15:30:00", 0},
        // Next to the layout the formatter writes, read as the scanner reads.
        {"13 Nov 01  15:30:00x", expect},
        {"13 Nov 01  15:30:00 7", expect},
        {"13 Nov 01  15:30:005", expect + 5},  // the digits run on
        {"13 Nov 01  +5:30:00", expect - 10 * 3600},
        {"13 N v 01  15:30:00", 0},
        {"1x Nov 01  15:30:00", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(fts_date_to_unix(c.text), c.when) << c.text;
}

TEST(FtsDate, FormatsWithFixedEnglishNames) {
    ZoneScope z("UTC0");
    EXPECT_EQ(unix_to_fts_date(utc(2002, 1, 5, 7, 8, 9)), "05 Jan 02  07:08:09");
    EXPECT_EQ(unix_to_fts_date(utc(1999, 12, 31, 23, 59, 58)), "31 Dec 99  23:59:58");
    EXPECT_EQ(unix_to_fts_date(utc(2100, 3, 1, 0, 0, 0)), "01 Mar 00  00:00:00");
    EXPECT_EQ(now_to_fts_date().size(), 19u);
}

TEST(FtsDate, LocalTimeRoundTripsAlsoInSummer) {
    ZoneScope z(kBerlin);
    for (std::time_t t : {utc(2001, 1, 15, 12, 0, 0), utc(2001, 7, 15, 12, 0, 0)})
        EXPECT_EQ(fts_date_to_unix(unix_to_fts_date(t)), t);
    EXPECT_EQ(unix_to_fts_date(utc(2001, 7, 15, 12, 0, 0)), "15 Jul 01  14:00:00");
}

// A stored date written anew comes with the time its new text reads back
// as, which is not always the time the stored date named.
TEST(FtsDate, NormalisedDateComesWithTheTimeItsTextReadsBackAs) {
    ZoneScope z("UTC0");
    struct Case {
        const char* stored;
        const char* text;  // nullptr: no date
        std::time_t when;
    } cases[] = {
        {"13 Nov 01  15:30:00", "13 Nov 01  15:30:00", utc(2001, 11, 13, 15, 30, 0)},
        {"13 nov 01 5:3:7", "13 Nov 01  05:03:07", utc(2001, 11, 13, 5, 3, 7)},
        {"Tue 13 Nov 01 15:30", "13 Nov 01  15:30:00", utc(2001, 11, 13, 15, 30, 0)},
        {"32 Jan 24  12:00:00", "01 Feb 24  12:00:00", utc(2024, 2, 1, 12, 0, 0)},
        {"31 Dec 16  23:59:60", "01 Jan 17  00:00:00", utc(2017, 1, 1, 0, 0, 0)},
        // Two digits of year cannot hold these years: the text reads back a
        // century off.
        {"13 Nov 2075 15:30:00", "13 Nov 75  15:30:00", utc(1975, 11, 13, 15, 30, 0)},
        {"13 Nov 1969 15:30:00", "13 Nov 69  15:30:00", utc(2069, 11, 13, 15, 30, 0)},
        {"01 Jan 70  00:00:00", nullptr, 0},  // the time 0 stands for none
        {"13 Xyz 01  15:30:00", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        const std::optional<FtsDate> d = normalise_fts_date(c.stored);
        ASSERT_EQ(d.has_value(), c.text != nullptr) << c.stored;
        if (!d) continue;
        EXPECT_EQ(d->view(), c.text) << c.stored;
        EXPECT_EQ(d->time, c.when) << c.stored;
    }
    const FtsDate now = now_fts_date();
    EXPECT_EQ(now.view(), unix_to_fts_date(now.time));
}

// A local hour that occurs twice: both the stored date and its new text
// name one of its two instants, the one the text reads back as.
TEST(FtsDate, NormalisedDateInTheRepeatedHourReadsBackAsItsText) {
    ZoneScope z(kBerlin);
    const std::set<std::time_t> both = {utc(2024, 10, 27, 0, 30, 0), utc(2024, 10, 27, 1, 30, 0)};
    for (const char* stored : {"27 Oct 24  02:30:00", "Sun 27 Oct 24 02:30"}) {
        const std::optional<FtsDate> d = normalise_fts_date(stored);
        ASSERT_TRUE(d) << stored;
        EXPECT_EQ(d->view(), "27 Oct 24  02:30:00");
        EXPECT_EQ(both.count(d->time), 1u) << d->time;
        EXPECT_EQ(d->time, fts_date_to_unix(d->view()));
    }
}

// Days are kept for the zone they were learnt under: each conversion, as
// the first after a change of TZ, follows the new zone.
TEST(LocalDays, EachConversionFollowsAChangeOfTz) {
    const std::time_t t = utc(2024, 6, 1, 12, 0, 0);
    const long long hour = 3600;
    struct Case {
        const char* what;
        std::function<long long()> convert;
        long long east_minus_utc;  // three hours east of UTC
    } cases[] = {
        {"fts_date_to_unix", [] { return fts_date_to_unix("01 Jun 24  12:00:00"); }, -3 * hour},
        {"seadog_date_to_unix", [] { return seadog_date_to_unix("Sat 01 Jun 24 12:00"); },
         -3 * hour},
        {"normalise_fts_date", [] { return normalise_fts_date("01 Jun 24  12:00:00")->time; },
         -3 * hour},
        {"sqdate_to_unix",  // 12:00 on 1 Jun 2024
         [] { return sqdate_to_unix((12u << 11 << 16) | (44u << 9) | (6u << 5) | 1u); }, -3 * hour},
        {"unix_to_fts_date", [&] { return std::stoll(unix_to_fts_date(t).substr(11, 2)); }, 3},
        {"local_tm", [&] { return local_tm(t).tm_hour; }, 3},
        {"to_local_value", [&] { return to_local_value(t); }, 3 * hour},
        {"tz_offset_at", [&] { return tz_offset_at(t); }, 3},
        {"unix_to_sqate", [&] { return unix_to_sqate(t) >> 16 >> 11; }, 3},
    };
    for (const Case& c : cases) {
        long long in_utc;
        {
            ZoneScope z("UTC0");
            for (const Case& each : cases) each.convert();  // learns the day
            in_utc = c.convert();
        }
        ZoneScope z("XYZ-3");
        EXPECT_EQ(c.convert() - in_utc, c.east_minus_utc) << c.what;
    }
}

TEST(SeadogDate, ParsesWeekdayDayMonthYearTime) {
    ZoneScope z("UTC0");
    struct Case {
        const char* text;
        std::time_t when;
    } cases[] = {
        {"Tue 13 Nov 01 15:30", utc(2001, 11, 13, 15, 30, 0)},
        {"tue 13 nov 01  15:30", utc(2001, 11, 13, 15, 30, 0)},
        {"Xyz 13 Nov 01 15:30", 0},
        {"Tues 13 Nov 01 15:30", 0},
        {"Tue 13 Foo 01 15:30", 0},
        {"Tue 13 Nov 01", 0},
        {"13 Nov 01 15:30", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(seadog_date_to_unix(c.text), c.when) << c.text;
}

TEST(DosStamp, LayoutAndRoundTrip) {
    ZoneScope z("UTC0");
    std::time_t t = utc(2001, 11, 13, 15, 30, 42);
    std::uint32_t stamp = unix_to_sqate(t);
    std::uint16_t date = stamp & 0xffff, time = stamp >> 16;
    EXPECT_EQ(date & 0x1f, 13);
    EXPECT_EQ((date >> 5) & 0x0f, 11);
    EXPECT_EQ(date >> 9, 21);
    EXPECT_EQ(time & 0x1f, 21);
    EXPECT_EQ((time >> 5) & 0x3f, 30);
    EXPECT_EQ(time >> 11, 15);
    EXPECT_EQ(sqdate_to_unix(stamp), t);
    EXPECT_EQ(sqdate_to_unix(unix_to_sqate(t + 1)), t);  // two-second steps
    std::uint16_t tw, dw;
    unix_to_stamp_words(tw, dw, t);
    EXPECT_EQ(tw, time);
    EXPECT_EQ(dw, date);
    EXPECT_EQ(fdate_to_unix(tw, dw), t);
}

TEST(DosStamp, RoundTripInSummerTime) {
    ZoneScope z(kBerlin);
    std::time_t t = utc(2020, 7, 1, 10, 0, 0);
    EXPECT_EQ(sqdate_to_unix(unix_to_sqate(t)), t);
    std::uint16_t tw, dw;
    unix_to_stamp_words(tw, dw, t);
    EXPECT_EQ(tw >> 11, 12);  // local hour
    EXPECT_EQ(fdate_to_unix(tw, dw), t);
}

TEST(DosStamp, ZeroAndOutOfRangeTimes) {
    ZoneScope z("UTC0");
    EXPECT_EQ(sqdate_to_unix(0), 0);
    EXPECT_EQ(unix_to_sqate(0), 0u);
    std::uint16_t tw = 1, dw = 1;
    unix_to_stamp_words(tw, dw, 0);
    EXPECT_EQ(tw, 0);
    EXPECT_EQ(dw, 0);
    EXPECT_EQ(fdate_to_unix(0, 0), 0);
    EXPECT_EQ(sqdate_to_unix(unix_to_sqate(utc(1975, 6, 1, 0, 0, 0))), utc(1980, 1, 1, 0, 0, 0));
    EXPECT_EQ(sqdate_to_unix(unix_to_sqate(1)), utc(1980, 1, 1, 0, 0, 0));
    EXPECT_EQ(sqdate_to_unix(unix_to_sqate(utc(2200, 1, 1, 0, 0, 0))),
              utc(2107, 12, 31, 23, 59, 58));
    EXPECT_EQ(sqdate_to_unix(unix_to_sqate(utc(2107, 12, 31, 23, 59, 58))),
              utc(2107, 12, 31, 23, 59, 58));
}

TEST(DosStamp, UnrepresentableTimeGivesTheCurrentTime) {
    ZoneScope z("UTC0");
    test::LogCapture log(4);
    std::time_t before = std::time(nullptr) & ~std::time_t(1);
    std::time_t got = sqdate_to_unix(unix_to_sqate(std::numeric_limits<std::time_t>::max()));
    EXPECT_GE(got, before - 2);
    // The precise clock the stamp is taken from: time() may lag it by a tick
    // at the turn of a second.
    EXPECT_LE(got, precise_now());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"unix_to_sqate failed, set current time"});
}

TEST(TzOffset, WholeHoursFromTheZoneItself) {
    struct Case {
        const char* tz;
        std::time_t at;
        int hours;
    } cases[] = {
        {"MSK-3", utc(2001, 1, 1, 22, 0, 0), 3},
        {"MSK-3", utc(2001, 1, 1, 2, 0, 0), 3},
        {"EST5", utc(2001, 1, 1, 2, 0, 0), -5},
        {"EST5", utc(2001, 1, 1, 22, 0, 0), -5},
        {"<+13>-13", utc(2001, 1, 1, 5, 0, 0), 13},
        {"<+14>-14", utc(2001, 1, 1, 23, 0, 0), 14},
        {"<+0530>-5:30", utc(2001, 1, 1, 18, 45, 0), 5},
        {"<+0530>-5:30", utc(2001, 1, 1, 18, 15, 0), 5},
        {"<-0330>3:30", utc(2001, 1, 1, 1, 0, 0), -3},
        {kBerlin, utc(2001, 7, 1, 23, 30, 0), 2},
        {kBerlin, utc(2001, 1, 1, 23, 30, 0), 1},
        {"UTC0", utc(2001, 1, 1, 0, 0, 0), 0},
    };
    for (const auto& c : cases) {
        ZoneScope z(c.tz);
        EXPECT_EQ(tz_offset_at(c.at), c.hours) << c.tz << " at " << c.at;
    }
}

TEST(LocalValue, TimePlusThatInstantsOffset) {
    ZoneScope z(kBerlin);
    std::time_t winter = utc(2001, 1, 1, 12, 0, 0), summer = utc(2001, 7, 1, 12, 0, 0);
    EXPECT_EQ(to_local_value(winter), winter + 3600);
    EXPECT_EQ(to_local_value(summer), summer + 7200);
    ZoneScope z2("<+0530>-5:30");
    EXPECT_EQ(to_local_value(winter), winter + 5 * 3600 + 1800);
}

// What the conversions of this file give around the 2024 daylight-saving
// changes of Berlin, New York and Lord Howe (a half-hour change), every 15
// minutes over two days each, and for local texts in the gaps and overlaps.
std::vector<std::string> conversions_around_dst_changes() {
    std::vector<std::string> out;
    for (std::time_t day : {utc(2024, 3, 10, 0, 0, 0), utc(2024, 3, 31, 0, 0, 0),
                            utc(2024, 4, 6, 12, 0, 0), utc(2024, 10, 5, 12, 0, 0),
                            utc(2024, 10, 27, 0, 0, 0), utc(2024, 11, 3, 0, 0, 0)}) {
        for (std::time_t t = day - 86400; t <= day + 86400; t += 900) {
            const std::string text = unix_to_fts_date(t);
            const std::uint32_t stamp = unix_to_sqate(t);
            std::uint16_t tw, dw;
            unix_to_stamp_words(tw, dw, t);
            out.push_back(text + " " + std::to_string(fts_date_to_unix(text)) + " " +
                          std::to_string(to_local_value(t)) + " " +
                          std::to_string(tz_offset_at(t)) + " " + std::to_string(stamp) + " " +
                          std::to_string(sqdate_to_unix(stamp)) + " " +
                          std::to_string(fdate_to_unix(tw, dw)));
        }
    }
    for (const char* text : {"10 Mar 24  02:30:00", "03 Nov 24  01:30:00", "31 Mar 24  02:30:00",
                             "31 Mar 24  01:59:59", "31 Mar 24  03:00:00", "27 Oct 24  02:30:00",
                             "27 Oct 24  01:59:59", "27 Oct 24  03:00:00", "06 Oct 24  02:15:00",
                             "07 Apr 24  01:45:00"}) {
        const std::string seadog = std::string("Sun ") + std::string(text).substr(0, 16);
        out.push_back(std::to_string(fts_date_to_unix(text)) + " " +
                      std::to_string(seadog_date_to_unix(seadog)));
    }
    return out;
}

TEST(ZonePin, TheZoneFileNamedBehindAColonConvertsAsTheZoneItself) {
    // Pinning an unset TZ to ":/etc/localtime" relies on glibc reading a zone
    // file the same way whether TZ names the zone, names its file behind a
    // colon, or is unset (the system file).
    struct Case {
        const char* a;
        const char* b;
    } cases[] = {
        {"Europe/Berlin", ":/usr/share/zoneinfo/Europe/Berlin"},
        {"America/New_York", ":/usr/share/zoneinfo/America/New_York"},
        {"Australia/Lord_Howe", ":/usr/share/zoneinfo/Australia/Lord_Howe"},
        {nullptr, kPinnedZone},
    };
    for (const Case& c : cases) {
        std::vector<std::string> first, second;
        {
            ZoneScope z(c.a);
            first = conversions_around_dst_changes();
        }
        {
            ZoneScope z(c.b);
            second = conversions_around_dst_changes();
        }
        EXPECT_EQ(first, second) << c.b;
        ZoneScope z(c.a);
        EXPECT_TRUE(same_zone(c.a, c.b)) << c.b;
    }
    ZoneScope z("UTC0");
    EXPECT_FALSE(same_zone("Europe/Berlin", "America/New_York"));
    EXPECT_FALSE(same_zone("Europe/Berlin", "Europe/Moscow"));
}

TEST(ZonePin, OnlyAnUnsetTzIsPinnedAndTheConversionsStayAsTheyWere) {
    {
        ZoneScope z(nullptr);
        const std::vector<std::string> before = conversions_around_dst_changes();
        ASSERT_TRUE(pin_system_zone());
        ASSERT_NE(std::getenv("TZ"), nullptr);
        EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
        EXPECT_TRUE(tz_is_pinned());
        EXPECT_EQ(conversions_around_dst_changes(), before);
        // A TZ that a script sets later is the user's own.
        setenv("TZ", "UTC0", 1);
        EXPECT_FALSE(tz_is_pinned());
    }
    for (const char* tz : {"Europe/Berlin", kBerlin, ":/etc/localtime", "MSK-3DST"}) {
        ZoneScope z(tz);
        EXPECT_FALSE(pin_system_zone()) << tz;
        EXPECT_STREQ(std::getenv("TZ"), tz);
        EXPECT_FALSE(tz_is_pinned()) << tz;
    }
}

// Every field of a broken-down time.
std::string label_of(const std::tm& tm) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d-%d-%d %d:%d:%d wday %d yday %d dst %d off %ld %s",
                  tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday,
                  tm.tm_yday, tm.tm_isdst, tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : "-");
    return buf;
}

// What the C library's localtime gives an instant.
std::string label_of(std::time_t t) {
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return "none";
    return label_of(tm);
}

// Local days whose conversions are kept must convert as the C library does:
// every field of the broken-down time, and the way back from a date text,
// around changes of the clock at 2:00, at midnight, at 23:00, back across
// midnight, by half an hour, and under zone files. A local text that names
// two instants (the hour a clock is put back) may read as either; every
// other one must give the instant it was written from.
TEST(LocalDays, ConvertAsTheCLibraryAroundEveryKindOfClockChange) {
    struct Case {
        const char* tz;
        std::time_t around;
    } cases[] = {
        {kBerlin, utc(2024, 3, 31, 1, 0, 0)},
        {kBerlin, utc(2024, 10, 27, 1, 0, 0)},
        {"BRT3BRST,M10.3.0/0,M2.3.0/0", utc(2024, 10, 20, 3, 0, 0)},
        {"BRT3BRST,M10.3.0/0,M2.3.0/0", utc(2024, 2, 18, 2, 0, 0)},
        {"AST4ADT,M3.2.0/23,M11.1.0/23", utc(2024, 3, 11, 3, 0, 0)},
        {"AST4ADT,M3.2.0/23,M11.1.0/23", utc(2024, 11, 4, 2, 0, 0)},
        {"EST5EDT,M3.2.0,M11.1.0/0:30", utc(2024, 11, 3, 4, 30, 0)},
        {"EST5EDT,M3.2.0,M11.1.0/1", utc(2024, 11, 3, 5, 0, 0)},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2024, 4, 6, 15, 0, 0)},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utc(2024, 10, 5, 15, 30, 0)},
        {"Europe/Berlin", utc(2024, 10, 27, 1, 0, 0)},
        {"America/Sao_Paulo", utc(2018, 11, 4, 3, 0, 0)},
        {"America/Sao_Paulo", utc(2019, 2, 17, 2, 0, 0)},
        {"Australia/Lord_Howe", utc(2024, 4, 6, 15, 0, 0)},
        {"UTC0", utc(2024, 6, 1, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        ZoneScope z(c.tz);
        // Forwards, then backwards, so that days are learnt from both ends
        // and taken from what is kept on the way back.
        std::vector<std::time_t> instants;
        for (std::time_t t = c.around - 2 * 86400; t <= c.around + 2 * 86400; t += 433) instants.push_back(t);
        for (std::time_t t = c.around + 2 * 86400; t >= c.around - 2 * 86400; t -= 1181) instants.push_back(t);
        int checked = 0;
        for (std::time_t t : instants) {
            ASSERT_EQ(label_of(local_tm(t)), label_of(t)) << c.tz << " at " << t;
            const std::string text = unix_to_fts_date(t);
            const std::time_t back = fts_date_to_unix(text);
            std::set<std::time_t> meant;  // the instants that print as this text
            for (std::time_t d = -3 * 3600; d <= 3 * 3600; d += 900)
                if (unix_to_fts_date(t + d) == text) meant.insert(t + d);
            if (meant.size() == 1) {
                ASSERT_EQ(back, t) << c.tz << " " << text;
                ++checked;
            } else {
                ASSERT_EQ(meant.count(back), 1u) << c.tz << " " << text;
            }
        }
        EXPECT_GT(checked, 1000) << c.tz;
    }
}

TEST(NarrowTime32, ClampsIntoTheUnsignedField) {
    EXPECT_EQ(narrow_time32(0), 0u);
    EXPECT_EQ(narrow_time32(-5), 0u);
    EXPECT_EQ(narrow_time32(2200000000LL), 2200000000u);  // past 2038
    EXPECT_EQ(narrow_time32(0x100000000LL), 0xffffffffu);
}

TEST(NewSerial, StrictlyIncreasingEvenInOneHundredth) {
    std::uint32_t last = new_serial();
    std::set<std::uint32_t> seen{last};
    for (int i = 0; i < 20000; ++i) {
        std::uint32_t s = new_serial();
        ASSERT_GT(s, last);
        last = s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 20001u);
}

TEST(SystimeStamp, FormatUnderUtc) {
    ZoneScope z("UTC0");
    std::string s = systime_stamp();
    ASSERT_EQ(s.size(), 20u) << s;
    EXPECT_EQ(s[0], '@');
    EXPECT_EQ(s[9], '.');
    EXPECT_EQ(s.substr(16), ".UTC");
}

// The stamp is kept for its second, but not past a change of zone.
TEST(SystimeStamp, FollowsAChangeOfZoneWithinASecond) {
    std::string utc, east;
    {
        ZoneScope z("UTC0");
        utc = systime_stamp();
    }
    {
        ZoneScope z("XYZ-3");
        east = systime_stamp();
    }
    EXPECT_NE(utc.substr(10, 2), east.substr(10, 2)) << utc << " " << east;
}

TEST(Names, WholeWordsWithoutRegardToCase) {
    EXPECT_EQ(month_index("Jan"), 0);
    EXPECT_EQ(month_index("dec"), 11);
    EXPECT_EQ(month_index("NOV"), 10);
    EXPECT_EQ(month_index("November"), -1);
    EXPECT_EQ(month_index("No"), -1);
    EXPECT_EQ(month_index(""), -1);
    EXPECT_EQ(weekday_index("sun"), 0);
    EXPECT_EQ(weekday_index("SAT"), 6);
    EXPECT_TRUE(is_weekday_name("Tue"));
    EXPECT_FALSE(is_weekday_name("Tues"));
    EXPECT_STREQ(month_name(4), "May");
    EXPECT_STREQ(weekday_name(3), "Wed");
}

TEST(FormatTime, FixedNamesAndFields) {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 15;
    tm.tm_wday = 2;
    tm.tm_hour = 7;
    tm.tm_min = 5;
    tm.tm_sec = 3;
    EXPECT_EQ(format_time("%a %d %b %y", tm), "Tue 15 Dec 26");
    EXPECT_EQ(format_time("%Y-%m-%d %H:%M:%S|%X|%%|%q", tm),
              "2026-12-15 07:05:03|07:05:03|%|%q");
    // Fields out of their range come out as printf's %02d and %d write them.
    tm.tm_year = -2000;
    tm.tm_mon = 99;
    tm.tm_mday = 123;
    tm.tm_hour = -5;
    tm.tm_min = 0;
    tm.tm_sec = 100;
    EXPECT_EQ(format_time("%Y %y %m %d %H %M %S %X", tm), "-100 00 100 123 -5 00 100 -5:00:100");
}

}  // namespace
}  // namespace qordep

// A message written back and then stamped with "now" must never look newer
// than that stamp, or the next time-stamped scan reads it again. Kernels
// stamp files from a finer clock than time() reads.
TEST(PreciseNow, NeverBehindTheTimeStampOfAFileJustWritten) {
    const qordep::test::TempDir dir("qordep-now");
    const std::string path = dir / "f";
    int behind = 0;
    // On until the file stamps have crossed a second boundary, where the
    // clocks disagree: the first stamp of the new second is the test.
    std::time_t first = -1;
    for (bool crossed = false; !crossed;) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputc('x', f);
        std::fclose(f);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (st.st_mtime > qordep::precise_now()) ++behind;
        if (first < 0) first = st.st_mtime;
        crossed = st.st_mtime != first;
    }
    EXPECT_EQ(behind, 0);
}
