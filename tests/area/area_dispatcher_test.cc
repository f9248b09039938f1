// The dispatcher's stand-in for the current message.
#include "area/area_dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qordep {
namespace {

// A current message with changes still to be written back.
void load_current(AreaDispatcher& areas) {
    areas.cur().msgnum = 7;
    areas.msg().subject = "read";
    areas.msg().status = ST_CHANGED;
    areas.state().text = {"body\r"};
}

TEST(AreaDispatcherStandIn, TheNewMessageIsCurrentWhileItLives) {
    DurableLedger ledger;
    AreaDispatcher areas({}, ledger);
    load_current(areas);
    MsgRec fresh;
    fresh.subject = "created";
    {
        AreaDispatcher::StandIn stand_in(areas, fresh);
        EXPECT_EQ(areas.msg().subject, "created");
        // A new message has no number in the selected area.
        EXPECT_FALSE(areas.has_current_message());
        EXPECT_EQ(areas.state().text, TextLines{"body\r"});
    }
    EXPECT_EQ(areas.msg().subject, "read");
    EXPECT_EQ(areas.cur().msgnum, 7);
    EXPECT_TRUE(areas.msg().status & ST_CHANGED);
}

TEST(AreaDispatcherStandIn, TheCurrentMessageComesBackWhenTheCallFails) {
    DurableLedger ledger;
    AreaDispatcher areas({}, ledger);
    load_current(areas);
    MsgRec fresh;
    fresh.subject = "created";
    try {
        AreaDispatcher::StandIn stand_in(areas, fresh);
        throw std::runtime_error("fatal meanwhile");
    } catch (const std::runtime_error&) {
    }
    // The clean-up still finds the pending change to write back.
    EXPECT_EQ(areas.msg().subject, "read");
    EXPECT_EQ(areas.cur().msgnum, 7);
    EXPECT_TRUE(areas.msg().status & ST_CHANGED);
}

}  // namespace
}  // namespace qordep
