#include "kinds/squish/squish_area.h"

#include <memory>
#include <unistd.h>

#include "base/process.h"
#include "config/areas.h"
#include "base/durable.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "area/timestamps.h"
#include "area/area_ops.h"
#include "base/open_bases.h"
#include "kinds/squish/squish_base.h"
#include "kinds/squish/squish_pack.h"

namespace qordep {

namespace {

SquishAreaState* selected_state() {
    CurMsgState& cur = cur_area();
    if (cur.area_type != AREA_SQUISH || !cur.squish) return nullptr;
    return cur.squish.get();
}

bool sq_open(const std::string& tag) {
    CurMsgState& cur = cur_area();
    auto state = std::make_shared<SquishAreaState>();
    if (!open_squish_area(tag, cur.area_path, *state)) {
        write_log(0, "sqselect error: sqinit failed with errno: %d\n", sq_error());
        print_sq_error();
        return false;
    }
    last_base_path() = cur.area_path;
    state->use_since = tsfile_is_open();
    state->since = state->use_since ? get_ts(tag) : 0;
    cur.maxts = state->since;
    write_log(4, "select_squish: maxts for area `%s' is %d\n", tag.c_str(),
              static_cast<int>(cur.maxts));
    cur.squish = std::move(state);
    return true;
}

void sq_rewind() {
    if (SquishAreaState* st = selected_state()) rewind_squish_area(*st);
}

int sq_read_next(const std::string& caller) {
    CurMsgState& cur = cur_area();
    SquishAreaState* st = selected_state();
    if (!st) return 0;
    if (read_sq(*st, ms().text, &cur.maxts)) {
        xmsg_to_msg(st->xmsg, cur_msg());
        cur.msgnum = cur.base_number = st->position;
        return 1;
    }
    if (sq_error() == SQE_END) {
        write_log(3, "%s end of squish area found\n", caller.c_str());
        return 0;
    }
    write_log(0, "read_msg error: squish area read failed with errno: %d\n", sq_error());
    print_sq_error();
    fatal_silent();
}

// A target base kept open between adds.
struct SquishTarget {
    UniqueFd sqd, sqi;     // dropped in reverse: the .sqi is closed first
    std::string names[2];  // .sqd and .sqi as opened
};

OpenBases<SquishTarget>& targets() {
    static OpenBases<SquishTarget> bases(2);
    return bases;
}

SquishTarget* open_target(const std::string& tag, const std::string& path) {
    if (SquishTarget* t = targets().find(path)) return t;
    auto t = std::make_unique<SquishTarget>();
    int sqd, sqi;
    if (!open_squish_files(tag, path, sqd, sqi, t->names)) return nullptr;
    t->sqd.reset(sqd);
    t->sqi.reset(sqi);
    return &targets().insert(path, std::move(t));
}

int sq_add(const std::string& tag, const MsgRec& rec, const TextLines& text,
           const std::string* /*pkt_header*/) {
    sq_error() = 0;
    SquishAreaState* sel = selected_state();
    if (sel && !(iequals(cur_area().area_tag, tag) && sel->sqd >= 0 && sel->sqi >= 0))
        sel = nullptr;
    XMsg x;
    msg_to_xmsg(rec, x);
    std::string ctrl, body;
    split_control_text(text, ctrl, body);
    std::uint32_t result = 0;
    if (sel) {
        last_base_path() = cur_area().area_path;
        result = add_squish_msg(sel->sqd, sel->sqi, sel, x, ctrl, body);
        if (result != 0) {
            note_durable_file(sel->file_names[0], sel->sqd);
            note_durable_file(sel->file_names[1], sel->sqi);
        }
    } else {
        std::string path;
        last_base_path().clear();
        if (!get_area_path(tag, path)) return 0;
        // A base replaced since the last add is opened again, once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SquishTarget* t = open_target(tag, path);
            if (!t) {
                last_base_path().clear();
                return 0;
            }
            last_base_path() = path;
            sq_error() = 0;
            result = add_squish_msg(t->sqd.get(), t->sqi.get(), nullptr, x, ctrl, body, true);
            if (result != 0) {
                note_durable_file(t->names[0], t->sqd.get());
                note_durable_file(t->names[1], t->sqi.get());
                break;
            }
            // Lock trouble or a failed write: the base is opened anew next time.
            targets().erase(path);
            if (sq_error() != SQE_REPLACED) break;
        }
    }
    if (result == 0) {
        write_log(0, "add_msg error: failed to add mail to squish area, errno %d\n", sq_error());
        note_write_failure();
        // An empty path tells the script that nothing was written.
        last_base_path().clear();
    }
    return static_cast<int>(result);
}

int sq_kill() {
    SquishAreaState* st = selected_state();
    if (!st || st->cur_off == 0) return 0;
    // A copy written before (a Move) reaches the disk before the original goes.
    if (!flush_durable()) return 0;
    sq_error() = 0;
    const bool killed = kill_squish_msg(*st);
    // The frame is free now, or no message is left to write back into it
    // when only a later step of the kill failed.
    if (!killed) {
        print_sq_error();
        note_write_failure();
        return 0;
    }
    st->cur_off = 0;
    return 1;
}

int sq_update() {
    SquishAreaState* st = selected_state();
    if (!st) return 0;
    sq_error() = 0;
    msg_to_xmsg(cur_msg(), st->xmsg);
    std::string ctrl, body;
    split_control_text(ms().text, ctrl, body);
    if (!update_squish_msg(*st, ctrl, body)) {
        write_log(0, "update_msg: failed to update squish message\n");
        note_write_failure();
        return 0;
    }
    return 1;
}

void sq_close() {
    CurMsgState& cur = cur_area();
    if (cur.squish) close_squish_area(*cur.squish);
    cur.squish.reset();
}

void sq_close_targets() { targets().clear(); }

}  // namespace

void register_squish() {
    AreaKindOps ops;
    ops.open = sq_open;
    ops.rewind = sq_rewind;
    ops.read_next = sq_read_next;
    ops.add = sq_add;
    ops.kill = sq_kill;
    ops.update = sq_update;
    ops.close = sq_close;
    ops.close_targets = sq_close_targets;
    register_area_kind(AREA_SQUISH, ops);
    set_squish_base_creator(create_squish_base);
}

}  // namespace qordep
