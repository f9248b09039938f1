/*
 * Checks the string helpers: splitting, trimming, unquoting, case folding, number parsing,
 * formatting and the regex wrapper. Larger sets of inputs are tables run through one function, and
 * a failing row is named by its input. Some helpers change a string given to them and also return
 * a value, so both are compared. The tests share no objects; the one piece of process-wide state
 * touched is the locale, which its test saves and puts back.
 */
#include "base/text.h"

#include <clocale>
#include <gtest/gtest.h>

namespace qordep {
namespace {

TEST(SplitWords, BlanksAndTabsSeparateWords) {
    EXPECT_EQ(split_words("  a\tbb   c "), (std::vector<std::string>{"a", "bb", "c"}));
    EXPECT_TRUE(split_words("").empty());
    EXPECT_TRUE(split_words(" \t ").empty());
    EXPECT_EQ(split_words("x"), std::vector<std::string>{"x"});
}

TEST(SplitWords, AtMostTwentyWords) {
    std::string text;
    for (int i = 0; i < 25; ++i) text += "w" + std::to_string(i) + " ";
    // Of the 25 words made, w20 to w24 are dropped without any error.
    auto words = split_words(text);
    ASSERT_EQ(words.size(), 20u);
    EXPECT_EQ(words.front(), "w0");
    EXPECT_EQ(words.back(), "w19");
}

TEST(SplitWords, OverlongWordIsCutAndEndsTheSplit) {
    // The long word is cut to 255 characters and the split stops there: neither the other 45 x's
    // nor "after" come back as words.
    std::string text = "first " + std::string(300, 'x') + " after";
    auto words = split_words(text);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], "first");
    EXPECT_EQ(words[1], std::string(255, 'x'));
    // Exactly 255 characters is not overlong.
    words = split_words(std::string(255, 'y') + " z");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1], "z");
}

// The word ends at the first blank or tab, and leading ones are not skipped: " lead" gives an
// empty word and leaves "lead". Blanks after the word and at the end of the line go, so "one \t
// two  \t" leaves "two".
TEST(GetWord, TakesFirstWordAndTrimsTheRest) {
    struct Case {
        const char* line;
        const char* word;
        const char* rest;
    } cases[] = {
        {"DATA  ADDRESS Tag", "DATA", "ADDRESS Tag"},
        {"one", "one", ""},
        {"one \t two  \t", "one", "two"},
        {" lead", "", "lead"},
        {"\tx y", "", "x y"},
    };
    for (const auto& c : cases) {
        // The word starts as "old" so that the rows expecting an empty word prove that it was
        // assigned.
        std::string line = c.line, word = "old";
        EXPECT_TRUE(get_word(line, word)) << c.line;
        EXPECT_EQ(word, c.word) << c.line;
        EXPECT_EQ(line, c.rest) << c.line;
    }
}

TEST(GetWord, EmptyLineKeepsTheWord) {
    std::string line, word = "kept";
    // False means there was no line to read, not that the word was empty: " lead" above gives an
    // empty word and still returns true.
    EXPECT_FALSE(get_word(line, word));
    EXPECT_EQ(word, "kept");
}

// One double pair is removed first, then one single pair, with no second round: "'x'" loses both,
// but '"x"' loses just the outer single quotes, as the step for double quotes is already past. A
// lone quote is no pair and stays.
TEST(Unquote, RemovesDoubleThenSingleQuotes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\"'x'\"", "x"},  {"\"x\"", "x"},     {"'x'", "x"},     {"'\"x\"'", "\"x\""},
        {"\"", "\""},      {"'", "'"},         {"\"'\"", "'"},   {"\"\"", ""},
        {"''", ""},        {"\"x", "\"x"},     {"plain", "plain"}, {"", ""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(unquote(s), c.out) << c.in;
    }
}

TEST(StripEol, RemovesAnyMixOfTrailingCrLf) {
    std::string s = "abc\r\n\r\n";
    EXPECT_EQ(strip_eol(s), "abc");
    // Just the run at the end goes; the carriage return between "a" and "b" stays.
    s = "a\rb\n\n\r";
    EXPECT_EQ(strip_eol(s), "a\rb");
    s = "\r\n";
    EXPECT_EQ(strip_eol(s), "");
}

TEST(TrimBlanks, BlanksAndTabsOnly) {
    std::string s = " \t a b \t";
    EXPECT_EQ(trim_blanks(s), "a b");
    // Line ends do not count as blanks, so text wrapped in newlines is left as it was.
    EXPECT_EQ(trimmed("\nx\n"), "\nx\n");
}

// True means that room is left, not merely that all was appended: "abc" plus "de" at limit 5 fits
// completely but returns false, because the string is now full. For the same reason appending
// nothing to "abcde" gives false. A destination already over the limit is not shortened.
TEST(StrcatMax, AppendsUpToTheLimit) {
    struct Case {
        const char* dest;
        const char* text;
        std::size_t limit;
        const char* result;
        bool all;
    } cases[] = {
        {"abc", "de", 5, "abcde", false},  {"abc", "d", 5, "abcd", true},
        {"abc", "defg", 5, "abcde", false}, {"abcde", "x", 5, "abcde", false},
        {"abcdef", "x", 5, "abcdef", false}, {"", "", 5, "", true},
        {"abcde", "", 5, "abcde", false},
    };
    for (const auto& c : cases) {
        std::string d = c.dest;
        EXPECT_EQ(strcat_max(d, c.text, c.limit), c.all) << c.dest << "+" << c.text;
        EXPECT_EQ(d, c.result) << c.dest << "+" << c.text;
    }
}

// This looks at the characters and not at their order: "1-2" and "-" pass, though parse_int reads
// "-" as 0.
TEST(IsNumber, DigitsAndMinusSignsOnly) {
    for (const char* yes : {"12", "-3", "1-2", "0", "-"}) EXPECT_TRUE(is_number(yes)) << yes;
    for (const char* no : {"", "+1", "1 ", "1a", " 1", "0x1"}) EXPECT_FALSE(is_number(no)) << no;
}

TEST(CaseHelpers, AsciiOnly) {
    EXPECT_EQ(upper("abc\xe4z"), "ABC\xe4Z");
    EXPECT_EQ(lower("ABC\xc4Z"), "abc\xc4z");
    EXPECT_TRUE(iequals("Private", "PRIVATE"));
    EXPECT_FALSE(iequals("\xe4", "\xc4"));  // no code-page folding
    EXPECT_FALSE(iequals("abc", "abcd"));
    EXPECT_TRUE(istarts_with("@Attribute", "@att"));
    EXPECT_FALSE(istarts_with("@a", "@att"));
    EXPECT_EQ(ifind("Hello World", "WORLD"), 6u);
    EXPECT_EQ(ifind("Hello", "xyz"), std::string_view::npos);
    EXPECT_EQ(ifind("ab", "abc"), std::string_view::npos);
    // An empty needle is found at position 0, while a needle longer than the text gives npos.
    EXPECT_EQ(ifind("ab", ""), 0u);
}

TEST(CaseHelpers, IcompareOrdersUpperCasedBytesUnsigned) {
    EXPECT_EQ(icompare("abc", "ABC"), 0);
    EXPECT_LT(icompare("abc", "abd"), 0);
    EXPECT_GT(icompare("b", "A"), 0);
    EXPECT_LT(icompare("ab", "abc"), 0);
    EXPECT_LT(icompare("z", "\x80"), 0);  // bytes above 0x7f sort after ASCII
    // '_' (0x5f) lies between upper and lower case: upper-cased order puts it after letters.
    EXPECT_GT(icompare("_", "a"), 0);
}

// Leading blanks and tabs are skipped, one sign is taken and reading stops at the first other
// character, so "12 34" is 12; without digits the result is 0. Values out of range stop at the
// limits of int. The lowest int is written as -2147483647 - 1 because 2147483648 is no int
// literal.
TEST(ParseInt, BehavesLikeAtoiWithoutOverflow) {
    struct Case {
        const char* in;
        int out;
    } cases[] = {
        {"42", 42},       {"  -17x", -17}, {"+5", 5},      {"", 0},
        {"abc", 0},       {"-", 0},        {"\t9", 9},     {"12 34", 12},
        {"99999999999", 2147483647},       {"-99999999999", -2147483647 - 1},
        {"2147483647", 2147483647},        {"-2147483648", -2147483647 - 1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int(c.in), c.out) << c.in;
}

// The prefix picks the base: 0x80 is 8 * 16 = 128 and 0200 is 2 * 64 = 128. In "08" the leading 0
// selects octal, where 8 is no digit, so the value is 0 and the text does not count as whole. A
// carriage return left at the end also clears the flag.
TEST(ParseCNumber, DecimalHexOctal) {
    struct Case {
        const char* in;
        unsigned long value;
        bool whole;
    } cases[] = {
        {"200", 200, true},  {"0x80", 128, true}, {"0XfF", 255, true}, {"0200", 128, true},
        {"0", 0, true},      {"12a", 12, false},  {"abc", 0, false},   {"", 0, false},
        {"08", 0, false},    {"0xC0\r", 192, false},
    };
    for (const auto& c : cases) {
        // The flag starts as the opposite of what is expected, so a call that never sets it fails
        // the row.
        bool whole = !c.whole;
        EXPECT_EQ(parse_c_number(c.in, &whole), c.value) << c.in;
        EXPECT_EQ(whole, c.whole) << c.in;
    }
}

TEST(Strprintf, FormatsAnyLength) {
    EXPECT_EQ(strprintf("%d-%s", 7, "x"), "7-x");
    EXPECT_EQ(strprintf("%s", std::string(1000, 'a').c_str()).size(), 1000u);
    EXPECT_EQ(strprintf("%s", ""), "");
}

TEST(Regex, ExtendedSyntaxAndCase) {
    Regex re;
    std::string err;
    ASSERT_TRUE(re.compile("^(foo|bar)+[0-9]{2}$", false, &err)) << err;
    EXPECT_TRUE(re.valid());
    EXPECT_EQ(re.pattern(), "^(foo|bar)+[0-9]{2}$");
    EXPECT_TRUE(re.search("foobar42"));
    EXPECT_FALSE(re.search("FOObar42"));
    EXPECT_FALSE(re.search("foo4"));

    Regex ic;
    ASSERT_TRUE(ic.compile("hello", true, &err));
    EXPECT_TRUE(ic.search("say HeLLo there"));
}

TEST(Regex, CompileErrorGivesLibraryText) {
    Regex re;
    std::string err;
    EXPECT_FALSE(re.compile("a[b", false, &err));
    EXPECT_FALSE(re.valid());
    EXPECT_FALSE(err.empty());
    // An object whose compile failed can still be searched, and matches nothing, not even its own
    // pattern text.
    EXPECT_FALSE(re.search("a[b"));
    // A later successful compile makes it usable.
    EXPECT_TRUE(re.compile("b", false, nullptr));
    EXPECT_TRUE(re.search("abc"));
}

TEST(Regex, MovesKeepTheCompiledExpression) {
    Regex a;
    ASSERT_TRUE(a.compile("x+y", false, nullptr));
    // The expression is handed on twice, by construction and then by assignment to an object that
    // had none; each new owner must be able to search with it.
    Regex b(std::move(a));
    EXPECT_TRUE(b.search("xxy"));
    Regex c;
    c = std::move(b);
    EXPECT_TRUE(c.search("xy"));
}

// Under a UTF-8 locale an 8-bit byte such as 0xE4 (a letter in CP866 or
// KOI8-R text) is no valid character, and "." would not match it.
TEST(Regex, RunsUnderTheCLocaleWhateverTheProcessSet) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The name is copied because a later setlocale() call may overwrite the storage the pointer
    // refers to.
    std::string saved = old ? old : "C";
    if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    Regex re;
    bool ok = re.compile("^a.b$", false, nullptr);
    // The literal is split because "b" is a hex digit and would be read as part of the escape
    // before it.
    bool matched = ok && re.search("a\xe4" "b");
    Regex ic;
    bool ok2 = ic.compile("^[A-Z]+$", true, nullptr);
    bool matched2 = ok2 && ic.search("abc");
    // The outcomes wait in bools so that the old locale is back before the expectations run.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(matched);
    EXPECT_TRUE(matched2);
}

}  // namespace
}  // namespace qordep
