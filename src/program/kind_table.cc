#include "program/kind_table.h"

#include "kinds/jam/jam_area.h"
#include "kinds/msg/msg_area.h"
#include "kinds/outbound/outbound_area.h"
#include "kinds/packet/packet_area.h"
#include "kinds/squish/squish_area.h"
#include "kinds/text/text_area.h"

namespace qordep {

namespace {

// One row a kind of area. The row index is the kind number (AREA_MSG ...
// AREA_JAM); `lookup` is the row's place when a tag is looked up, since a
// tag defined by two kinds is found in the first of them.
struct KindRow {
    const KindTraits* traits;
    AreaDefiner define;
    std::unique_ptr<AreaKind> (*make)();
    int lookup;
};

const KindRow kKindRows[] = {
    {&kMsgTraits, &define_msg_area, &make_msg_kind, 0},
    {&kSquishTraits, &define_squish_area, &make_squish_kind, 3},
    {&kOutboundTraits, &define_outbound_area, &make_outbound_kind, 1},
    {&kPacketTraits, &define_packet_area, &make_packet_kind, 2},
    {&kTextTraits, &define_text_area, &make_text_kind, 5},
    {&kJamTraits, &define_jam_area, &make_jam_kind, 4},
};

}  // namespace

std::vector<KindConfigRow> kind_config_rows() {
    std::vector<KindConfigRow> rows;
    for (const KindRow& row : kKindRows) rows.push_back({row.traits, row.define, row.lookup});
    return rows;
}

std::vector<std::unique_ptr<AreaKind>> make_area_kinds() {
    std::vector<std::unique_ptr<AreaKind>> kinds;
    for (const KindRow& row : kKindRows) kinds.push_back(row.make());
    return kinds;
}

}  // namespace qordep
