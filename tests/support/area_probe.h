// Sets up the area dispatcher's scan directly, for tests of what reads the
// current message without an area to read it from.
#pragma once

#include <memory>

#include "area/area_dispatcher.h"

namespace qordep {

struct AreaDispatcherProbe {
    static CurMsgState& cur(AreaDispatcher& areas) { return areas.cur_; }
    // No area selected, no message current.
    static void reset(AreaDispatcher& areas) {
        areas.selected_.reset();
        areas.state_ = MessageState{};
        areas.cur_ = CurMsgState{};
    }
    // `area` stands selected as an area of kind `kind`, not opened through
    // a kind.
    static void select(AreaDispatcher& areas, int kind, std::unique_ptr<Area> area) {
        areas.cur_.area_type = kind;
        areas.selected_ = std::move(area);
    }
};

}  // namespace qordep
