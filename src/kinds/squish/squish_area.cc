#include "kinds/squish/squish_area.h"

#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

#include "base/process.h"
#include "config/areas.h"
#include "config/block_list.h"
#include "base/fs.h"
#include "base/durable.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "kinds/squish/squish_add.h"
#include "kinds/squish/squish_kill.h"
#include "kinds/squish/squish_pack.h"
#include "kinds/squish/squish_text.h"
#include "kinds/squish/squish_writeback.h"

namespace qordep {

const KindTraits kSquishTraits = {
    .name = "Squish",
    .keyword = "SQUISHAREA",
    .echo_flags = "$",
    .numbered_base = true,
    .packet_file = false,
    .plain_text = false,
    .has_system = true,
    .listed = true,
    .echo_tag_outside_text = true,
    .origin_line_sender = false,
    .flavour_in_file_name = false,
};

namespace {

// The base's two files, through descriptors that the selected area or the
// target cache keeps open past the add.
void list_added(const std::string (&names)[2], const UniqueFd& sqd, const UniqueFd& sqi,
                std::vector<DurableWrite>& written) {
    written.reserve(written.size() + 2);
    written.push_back(DurableWrite::in_place(names[0], sqd.get()));
    written.push_back(DurableWrite::in_place(names[1], sqi.get()));
}

}  // namespace

std::unique_ptr<Area> SquishKind::open(const Config&, const std::string& tag,
                                       const std::string& path, const TimeStamps& stamps) {
    auto area = std::make_unique<SquishArea>(ledger());
    SquishAreaState& st = area->state();
    area->opening_at(stamp_clock_now());
    if (!open_squish_area(tag, path, st, free_hints_)) {
        write_log(0, "sqselect error: sqinit failed with errno: %d\n", st.error);
        print_sq_error(st.error);
        return nullptr;
    }
    st.use_since = stamps.file_is_open();
    st.since = st.use_since ? stamps.get(tag) : 0;
    write_log(4, "select_squish: maxts for area `%s' is %d\n", tag.c_str(),
              static_cast<int>(st.since));
    return area;
}

void SquishArea::rewind() { rewind_squish_area(st_); }

LocalTime SquishArea::stamp_limit_at(std::time_t look) const {
    return to_local_value(sqdate_to_unix(unix_to_sqate(look))) - 1;
}

bool SquishArea::look_again(std::time_t look) {
    // Every message is added at the end of the index; the killed ones leave
    // it only when the scan ends.
    if (!st_.sqi || file_length(st_.sqi.get()) !=
                        static_cast<std::int64_t>(st_.index.size() * SQIDX_SIZE))
        return false;
    opened_at_ = look;
    return true;
}

ReadOutcome SquishArea::next(const Config&, LocalTime stamp, const std::string& caller) {
    ReadOutcome out;
    out.newest = stamp;
    ReadMessage read;
    if (read_sq(st_, read.text, &out.newest)) {
        xmsg_to_msg(st_.xmsg, read.msg);
        read.msgnum = read.base_number = st_.position;
        read.time = st_.msg_time;
        out.message = std::move(read);
        return out;
    }
    if (st_.error == SQE_END) {
        write_log(3, "%s end of squish area found\n", caller.c_str());
        return out;
    }
    write_log(0, "read_msg error: squish area read failed with errno: %d\n", st_.error);
    print_sq_error(st_.error);
    out.status = Status::abort();
    return out;
}

std::unique_ptr<SquishKind::Target> SquishKind::open_target(const std::string& tag,
                                                            const std::string& path) {
    auto t = std::make_unique<Target>();
    if (!open_squish_files(tag, path, t->sqd, t->sqi, t->names)) return nullptr;
    if (!file_id_of(t->sqd.get(), t->ids[0]) || !file_id_of(t->sqi.get(), t->ids[1]))
        return nullptr;
    return t;
}

AddResult SquishKind::add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                          Area* selected) {
    int error = SQE_OK;  // of the last attempt
    SquishAreaState* sel = selected ? &static_cast<SquishArea*>(selected)->state() : nullptr;
    if (sel && !(iequals(sel->tag, tag) && sel->sqd && sel->sqi)) sel = nullptr;
    XMsg x;
    msg_to_xmsg(msg.rec, x);
    std::string ctrl, body;
    split_control_text(msg.text, ctrl, body);
    AddResult r;
    if (sel) {
        r.path = sel->base_path;
        r.number = add_squish_msg(free_hints_, sel->sqd.get(), sel->sqi.get(), sel, x, ctrl, body,
                                  error);
        if (r.number != 0) list_added(sel->file_names, sel->sqd, sel->sqi, r.written);
    } else {
        std::string path;
        if (!get_area_path(cfg, tag, path)) return r;
        // A base that cannot be opened was not written: nothing more to say.
        const std::optional<std::uint32_t> added = targets_.add_reopening(
            path, [&] { return open_target(tag, path); },
            [&](Target& t) {
                error = SQE_OK;
                // Another program may have renamed the base aside or
                // replaced it since the last add: its names must still
                // lead to the files kept open.
                const SquishKeptOpen kept{t.names, t.ids};
                const std::uint32_t n = add_squish_msg(free_hints_, t.sqd.get(), t.sqi.get(),
                                                       nullptr, x, ctrl, body, error, &kept, path);
                if (n != 0) list_added(t.names, t.sqd, t.sqi, r.written);
                return std::pair{n, error == SQE_REPLACED};
            });
        if (!added) return r;
        r.number = *added;
        r.path = path;
    }
    if (r.number == 0) {
        write_log(0, "add_msg error: failed to add mail to squish area, errno %d\n", error);
        note_write_failure();
        // An empty path tells the script that nothing was written.
        r.path.clear();
    }
    return r;
}

bool SquishArea::kill(const CurMsgState& at) {
    if (st_.cur_off == 0) return false;
    // A copy written before (a Move) reaches the disk before the original goes.
    if (!ledger_.flush_for_source(at.read_at, st_.base_path, at.base_number)) return false;
    st_.error = SQE_OK;
    // The frame is free now, or no message is left to write back into it
    // when only a later step of the kill failed.
    if (!kill_squish_msg(st_)) {
        print_sq_error(st_.error);
        note_write_failure();
        return false;
    }
    st_.cur_off = 0;
    return true;
}

Result<bool> SquishArea::update(const Config&, const MessageState& m, const CurMsgState& at) {
    // Copies written before (CopyArea) reach the disk before the original
    // changes (it may be marked sent).
    if (!ledger_.flush_for_source(at.read_at, st_.base_path, at.base_number)) return false;
    st_.error = SQE_OK;
    msg_to_xmsg(m.msg, st_.xmsg, false);
    std::string ctrl, body;
    split_control_text(m.text, ctrl, body);
    if (!update_squish_msg(st_, ctrl, body)) {
        write_log(0, "update_msg: failed to update squish message\n");
        note_write_failure();
        return false;
    }
    return true;
}

void SquishArea::close() { close_squish_area(st_); }

Status SquishKind::pack(const Config& cfg, const std::string& tag, const std::string& base_path) {
    return pack_squish_base(cfg, tag, base_path, free_hints_);
}

void SquishKind::renumber(const Config& cfg, const AreaDef& def, const char* fname, bool) {
    const Status packed = pack(cfg, def.tag, def.path);
    if (!packed.ok())
        write_log(0, "%s error: pack failed for squish area `%s', errno %d'\n", fname,
                  def.tag.c_str(), packed.code());
}

std::unique_ptr<AreaKind> make_squish_kind() { return std::make_unique<SquishKind>(); }

Result<AreaDef> define_squish_area(const Config& cfg, std::string& words,
                                   const std::string& position) {
    AreaDef area;
    area.path = base_rule(cfg, take_path_word(words));
    // The base is made or tested before the tag is read.
    bool sqd = any_case_exists(area.path + ".sqd"), sqi = any_case_exists(area.path + ".sqi");
    if (!sqd && !sqi) {
        if (Status made = create_squish_base(area.path); !made.ok()) return made;
    } else if (squish_base_unmade(area.path)) {
        if (Status made = create_squish_base(area.path, true); !made.ok()) return made;
    } else if (!sqd || !sqi) {
        std::string missing = area.path + (sqd ? ".sqi" : ".sqd");
        config_error(strprintf("squish area file not found:`%s'\n", missing.c_str()));
    }
    area.tag = take_tag(words, position);
    msg_options(cfg, words, position, area);
    return area;
}

}  // namespace qordep
