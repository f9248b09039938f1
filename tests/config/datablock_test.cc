// The type table and the tag registry.
#include "config/data_blocks.h"

#include "config/config.h"
#include "config/config_data_fixture.h"
#include "config/address_blocks.h"
#include "config/nodelist_blocks.h"
#include "base/text.h"
#include "support/test_config.h"

using namespace qordep;
using qordep_test::ConfigDataTest;

namespace {

using DataBlockTest = ConfigDataTest;

// Checks the table that maps DATA type names to ids and handlers, and the registry in `cfg.tags`
// that binds a block's tag to one type. The tests move from the table alone, through direct
// `define_tag` and `reset_tag` calls, to handlers that register a tag and store the parsed line,
// and end with whole files run through `read_config`. Within a test `cfg` carries over from call
// to call, so indexes into `cfg.tags` follow the order of definition.
TEST_F(DataBlockTest, TypeTableHas41RowsInIdOrder) {
    auto& t = data_types();
    ASSERT_EQ(t.size(), 41u);
    // Ids double as indexes, which is what lets `t[DT_NODELIST]` fetch its row: 41 rows means ids
    // 0 to 40, and a row inserted out of place would shift those after it.
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].id, i) << t[i].name;
    // The types accepted by name only (lines dropped).
    const char* none[] = {"ADDRESSATTR", "ALIAS", "BINKSEMAPHOR", "CONDITION", "DATEADDRESS",
                          "EVENT", "FDSEMAPHOR", "FILEAREAS", "NODELIST4D", "READDRESSNAME",
                          "RENAME", "STRINGS", "SUBJECTADDRESS", "TIMESLOT"};
    int without = 0;
    for (const DataType& d : t) {
        bool listed = false;
        for (const char* n : none) listed |= std::string(n) == d.name;
        EXPECT_EQ(d.handler == nullptr, listed) << d.name;
        without += d.handler == nullptr;
    }
    // The loop walks table rows, so a listed name that has no row would slip through it; comparing
    // with 14, the length of `none`, catches that.
    EXPECT_EQ(without, 14);
    EXPECT_EQ(t[DT_NODELIST].handler, def_data_nodelist);
    EXPECT_EQ(t[DT_VERSION9].handler, def_data_version9);
}

TEST_F(DataBlockTest, FindTypeIsCaseBlind) {
    EXPECT_EQ(find_datablock_type("address"), 0);
    EXPECT_EQ(find_datablock_type("EchoName"), 40);
    EXPECT_EQ(find_datablock_type("ADDRESSATTR"), 1);
    EXPECT_EQ(find_datablock_type("pktlength"), DT_PKTLENGTH);
    // 0 is a valid id, so a failed look-up is told by -1 and not by a zero result.
    EXPECT_EQ(find_datablock_type("NOSUCH"), -1);
    EXPECT_EQ(find_datablock_type(""), -1);
}

TEST_F(DataBlockTest, RegistryBindsATagToOneType) {
    EXPECT_TRUE(tag_is_free(cfg, "MINE"));
    define_tag(cfg, DT_ADDRESS, "MINE", kPos);
    define_tag(cfg, DT_ADDRESS, "mine", kPos);  // same type: nothing happens
    EXPECT_EQ(cfg.tags.size(), 1u);
    EXPECT_FALSE(tag_is_free(cfg, "Mine"));

    ::testing::internal::CaptureStderr();
    EXPECT_THROW(define_tag(cfg, DT_NAME, "mInE", kPos), Fatal);
    // The message quotes the tag as this call wrote it, not the `MINE` already registered.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("\a") + kPos + " duplicate block name `mInE'\n");
}

TEST_F(DataBlockTest, ResetTagKeepsAnEmptyEntryAndFreesTheName) {
    define_tag(cfg, DT_ADDRESS, "MINE", kPos);
    EXPECT_TRUE(reset_tag(cfg, "mine"));
    EXPECT_TRUE(tag_is_free(cfg, "MINE"));
    define_tag(cfg, DT_NAME, "MINE", kPos);
    // Resetting blanks the first entry instead of erasing it, so the new definition is appended at
    // index 1.
    ASSERT_EQ(cfg.tags.size(), 2u);
    EXPECT_EQ(cfg.tags[0].tag, "");
    EXPECT_EQ(cfg.tags[1].type, DT_NAME);
    EXPECT_FALSE(reset_tag(cfg, "OTHER"));
}

TEST_F(DataBlockTest, UpperTypesChangeTheTagInPlaceAndWrittenOnesKeepIt) {
    std::string tag = "Mine";
    data_types()[DT_ADDRESS].handler(cfg, tag, "1:23/45", kPos);
    EXPECT_EQ(tag, "MINE");  // the reader keeps it for the rest of the block
    tag = "System";
    data_types()[DT_SYSTEM].handler(cfg, tag, "1:23/45 fidonet 1", kPos);
    EXPECT_EQ(tag, "System");
    EXPECT_NE(cfg.address.system.find("SYSTEM"), nullptr);
    // Index 1, because the ADDRESS call above registered `MINE` at index 0.
    EXPECT_EQ(cfg.tags[1].tag, "System");
}

TEST_F(DataBlockTest, LongTagsFromScriptsAreCutTo19) {
    ok(def_data_system, "AVeryLongSystemBlockName", "1:1/1 d 1");
    ASSERT_EQ(cfg.tags.size(), 1u);
    // The 24 characters given lose their last five, `kName`.
    EXPECT_EQ(cfg.tags[0].tag, "AVeryLongSystemBloc");
}

TEST_F(DataBlockTest, EmptyTagIsRefused) {
    EXPECT_EQ(fails(def_data_address, "", "1:2/3"),
              std::string("\a") + kPos + " incorrect data block name : `'");
    EXPECT_EQ(fails(def_data_routing, "", "1:2/3 1:2/4"),
              std::string("\a") + kPos + " incorrect data block name : `'\n");
}

TEST_F(DataBlockTest, FreeConfigDataEmptiesRegistryAndLists) {
    ok(def_data_address, "A", "1:2/3");
    free_config_data(cfg);
    EXPECT_TRUE(cfg.tags.empty());
    EXPECT_TRUE(cfg.address.address.empty());
    EXPECT_TRUE(tag_is_free(cfg, "A"));
}

// Blocks through the configuration reader.
TEST_F(DataBlockTest, ReaderFeedsBlocksAndRefusesATakenTag) {
    // The lower-case `address` tests case-blind types in the reader too. ALIAS has no handler, so
    // its line is dropped and `foo` stays free for the ADDRESS block that follows.
    std::ofstream(home_ + "q.cfg") << "DATA address Mine\n1:23/45\n1:23/*\n#END#\n"
                                      "DATA ALIAS foo\nx y\n#END#\n"
                                      "DATA ADDRESS foo\n2:5/6\n#END#\n";
    ::testing::internal::CaptureStderr();
    read_config(macros_, cfg, home_, "q.cfg");
    ::testing::internal::GetCapturedStderr();
    const Block<AddressDef>* b = cfg.address.address.find("mine");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, "MINE");
    ASSERT_EQ(b->items.size(), 2u);
    EXPECT_EQ(b->items[1].pattern.node, kAddrAny);
    EXPECT_NE(cfg.address.address.find("FOO"), nullptr);  // ALIAS never took it

    std::ofstream(home_ + "r.cfg") << "DATA ADDRESS mine\n1:1/1\n#END#\n";
    ::testing::internal::CaptureStderr();
    // `cfg` still holds `MINE` from the first file. The reader refuses a second block even of the
    // same type, whereas `define_tag` alone lets that pass.
    EXPECT_THROW(read_config(macros_, cfg, home_, "r.cfg"), Fatal);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("tag already defined: `mine'"),
              std::string::npos);
}

}  // namespace
