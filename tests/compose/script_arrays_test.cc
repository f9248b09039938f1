/*
 * Checks how a script array reference such as "list." becomes the text lines of the named array.
 * The reference is first turned into a package-qualified name, and a lookup callback then supplies
 * the elements. Without elements, the reference itself comes back as ordinary text.
 */
#include "compose/script_arrays.h"
#include "support/test_config.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_config.h"

namespace qordep::script {
namespace {

TEST(ScriptArrayName, MainPackageUnlessTheNameHoldsAPackage) {
    EXPECT_EQ(script_array_name("list."), "main::list");
    EXPECT_EQ(script_array_name("mod::list."), "mod::list");
    // A single colon is no package separator, so main:: is still put in front.
    EXPECT_EQ(script_array_name("a:b."), "main::a:b");
    EXPECT_EQ(script_array_name("list"), "main::list");
    // One trailing dot is removed, so the second stays in the name.
    EXPECT_EQ(script_array_name("list.."), "main::list.");
}

TEST(GetTextLines, ElementsGoBeforeTrailingKludgesInLinearOrder) {
    std::map<std::string, std::vector<std::string>> arrays = {
        {"main::a", {"one", "SEEN-BY: 1/1", "two", "\x01PATH: 1/1", "three", "\x01MSGID: x"}}};
    ArrayLookup lookup = [&](const std::string& n) -> std::optional<std::vector<std::string>> {
        auto it = arrays.find(n);
        if (it == arrays.end()) return std::nullopt;
        return it->second;
    };
    NoRunMacros macros;
    // The same result as inserting each element with the line insertion at -1.
    TextLines want;
    for (const std::string& e : arrays["main::a"]) insert_lines(want, string_to_lines(e), -1, false);
    EXPECT_EQ(array_text_lines(cfg, macros, lookup, "a."), want);
    EXPECT_EQ(want, (TextLines{"one\r", "two\r", "three\r", "\x01MSGID: x\r", "\x01PATH: 1/1\r",
                               "SEEN-BY: 1/1\r"}));
    // The lookup knows no main::b, so the text "b." comes back as one line.
    EXPECT_EQ(array_text_lines(cfg, macros, lookup, "b."), TextLines{"b.\r"});
    EXPECT_EQ(array_text_lines(cfg, macros, nullptr, "c."), TextLines{"c.\r"});
}

}  // namespace
}  // namespace qordep::script
