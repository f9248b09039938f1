/*
 * Checks how texts of the form zone:net/node.point@domain become Addr values, both as plain
 * addresses and as masks with wildcards, and how addresses are printed and compared. The parsing
 * tests mostly start from an address filled with marker values, which shows what a parse
 * overwrites and what it leaves alone. That differs on failure: the plain parser keeps the old
 * numbers, while the mask parser has already stored the parts before the bad one.
 */
#include "base/address.h"

#include <gtest/gtest.h>

namespace qordep {
namespace {

Addr make(std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p, std::string d = "") {
    Addr a;
    a.zone = z;
    a.net = n;
    a.node = f;
    a.point = p;
    a.domain = std::move(d);
    return a;
}

void expect_addr(const Addr& a, std::uint16_t z, std::uint16_t n, std::uint16_t f, std::uint16_t p,
                 const std::string& domain, const std::string& text) {
    // EXPECT rather than ASSERT lets one bad text report all its wrong fields; the text only
    // labels the failure.
    EXPECT_EQ(a.zone, z) << text;
    EXPECT_EQ(a.net, n) << text;
    EXPECT_EQ(a.node, f) << text;
    EXPECT_EQ(a.point, p) << text;
    EXPECT_EQ(a.domain, domain) << text;
}

TEST(StrToAddr, AcceptedTexts) {
    struct Case {
        const char* text;
        std::uint16_t zone, net, node, point;
        const char* domain;
    } cases[] = {
        {"1:23/45", 1, 23, 45, 0, ""},
        {"1:23/45.6@fidonet", 1, 23, 45, 6, "fidonet"},
        {"2:5020/1042.0", 2, 5020, 1042, 0, ""},
        {"2:5020/1042.", 2, 5020, 1042, 0, ""},
        {"1:23/45@", 1, 23, 45, 0, ""},
        {"-1:23/45", 0xffff, 23, 45, 0, ""},       // minus one wraps to 65535
        {"1:70000/1", 1, 4464, 1, 0, ""},          // kept: stored modulo 65536
        {"1:2-3/4", 1, 2, 4, 0, ""},               // digits up to the first other character
        {"1:23/45@a@b", 1, 23, 45, 0, "a@b"},
    };
    for (const auto& c : cases) {
        // The old values prove that an omitted point becomes 0 and an omitted domain becomes empty
        // instead of keeping 9 and "old". For the oversized net, 70000 - 65536 gives 4464.
        Addr a = make(9, 9, 9, 9, "old");
        EXPECT_TRUE(str_to_addr(c.text, a)) << c.text;
        expect_addr(a, c.zone, c.net, c.node, c.point, c.domain, c.text);
    }
}

TEST(StrToAddr, RejectedTextsKeepNumbersButStoreTheDomain) {
    struct Case {
        const char* text;
        const char* domain;
    } cases[] = {
        {"23/45", ""},       {"1:23", ""},       {"", ""},          {"1:2x/45", ""},
        {"1:*/45", ""},      {"1:23/#", ""},     {"1:23/.5", ""},   {"1:23/45.x@dom", "dom"},
        {":23/45", ""},      {"1:/45", ""},      {"1:23/ 45", ""},  {"1:2@x/45", ""},
        {"a:1/2@zone", "zone"},     {"1:23/45.6.7", ""},
    };
    for (const auto& c : cases) {
        // After a rejection the numbers must still read 9:8/7.6, but "old" is gone: the domain is
        // replaced by the text's own, or emptied when it has none. An @ ahead of the slash, as in
        // 1:2@x/45, yields no domain either.
        Addr a = make(9, 8, 7, 6, "old");
        EXPECT_FALSE(str_to_addr(c.text, a)) << c.text;
        expect_addr(a, 9, 8, 7, 6, c.domain, c.text);
    }
}

TEST(StrToAddr, PartsAreCutToTheirFieldWidths) {
    Addr a;
    // Domain cut to 63 characters.
    ASSERT_TRUE(str_to_addr("1:2/3@" + std::string(100, 'd'), a));
    EXPECT_EQ(a.domain, std::string(63, 'd'));
    // Only the first seven characters of a part are looked at.
    ASSERT_TRUE(str_to_addr("1:23/1234567x", a));
    // The cut drops the x that would follow the seventh digit, and 1234567 - 18 * 65536 leaves
    // 54919.
    EXPECT_EQ(a.node, 1234567 % 65536);
    ASSERT_TRUE(str_to_addr("12345678:1/1", a));
    EXPECT_EQ(a.zone, 1234567 % 65536);
    // The node text keeps its point within 11 characters.
    ASSERT_TRUE(str_to_addr("1:2/3.123456789", a));
    EXPECT_EQ(a.point, 1234567 % 65536);
    ASSERT_TRUE(str_to_addr("1:2/12345.12345678", a));
    EXPECT_EQ(a.node, 12345);
    // Cut to 11 characters the node text is 12345.12345, so the point loses its last three digits.
    EXPECT_EQ(a.point, 12345);
}

// A star is stored as 0xffff and a hash as 0xfffe, the two values is_wildcard recognises; the
// plain parser rejects both signs.
TEST(StrToAddrMask, WildcardParts) {
    struct Case {
        const char* text;
        std::uint16_t zone, net, node, point;
    } cases[] = {
        {"*:*/*.*", 0xffff, 0xffff, 0xffff, 0xffff},
        {"1:23/*", 1, 23, 0xffff, 0},  // an omitted point is point 0
        {"1:23/#", 1, 23, 0xfffe, 0},
        {"#:#/#.#", 0xfffe, 0xfffe, 0xfffe, 0xfffe},
        {"2:5020/1042.3", 2, 5020, 1042, 3},
    };
    for (const auto& c : cases) {
        Addr a;
        EXPECT_TRUE(str_to_addr_mask(c.text, a)) << c.text;
        expect_addr(a, c.zone, c.net, c.node, c.point, "", c.text);
    }
}

TEST(StrToAddrMask, RejectionStopsAtTheFirstBadPart) {
    Addr a = make(9, 8, 7, 6);
    // A star counts only as a whole part, so *3 fails after zone 1 is stored. Callers must not use
    // the address after a false return.
    EXPECT_FALSE(str_to_addr_mask("1:*3/45", a));
    expect_addr(a, 1, 8, 7, 6, "", "1:*3/45");  // zone already stored
    a = make(9, 8, 7, 6);
    EXPECT_FALSE(str_to_addr_mask("1:2/3.x", a));
    expect_addr(a, 1, 2, 3, 6, "", "1:2/3.x");
    for (const char* bad : {"23/45", "1:23", "", "1:2x/45", "**:1/2", "1:2/"}) {
        Addr b;
        EXPECT_FALSE(str_to_addr_mask(bad, b)) << bad;
    }
}

// Only 0xffff prints as a star; 0xfffe comes out as the number 65534. A point of 0 is left out.
TEST(AddrToStr, TextFormWithoutDomain) {
    struct Case {
        Addr a;
        const char* text;
    } cases[] = {
        {make(1, 23, 45, 0, "fidonet"), "1:23/45"},
        {make(1, 23, 45, 6), "1:23/45.6"},
        {make(0xffff, 0xffff, 0xffff, 0xffff), "*:*/*.*"},
        {make(1, 23, 0xfffe, 0), "1:23/65534"},
        {make(65535, 65534, 65533, 65532), "*:65534/65533.65532"},
        {make(0, 0, 0, 0), "0:0/0"},
    };
    for (const auto& c : cases) EXPECT_EQ(addr_to_str(c.a), c.text);
}

TEST(AddrEqual, IgnoresTheDomain) {
    // Callers that care about the domain have to compare it themselves.
    EXPECT_TRUE(addr_equal(make(1, 2, 3, 4, "a"), make(1, 2, 3, 4, "b")));
    EXPECT_FALSE(addr_equal(make(1, 2, 3, 4), make(1, 2, 3, 5)));
    EXPECT_FALSE(addr_equal(make(1, 2, 3, 4), make(2, 2, 3, 4)));
}

TEST(IsWildcard, OnlyTheTwoReservedValues) {
    EXPECT_FALSE(is_wildcard(0xfffd));
    EXPECT_TRUE(is_wildcard(0xfffe));
    EXPECT_TRUE(is_wildcard(0xffff));
    EXPECT_FALSE(is_wildcard(0));
}

}  // namespace
}  // namespace qordep
