// The JAM area operations behind the area dispatch.
#include "kinds/jam/jam_area.h"

#include <vector>

#include "config/config.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/block_list.h"
#include "base/fs.h"
#include "base/durable.h"
#include "base/log.h"
#include "base/text.h"
#include "kinds/jam/jam_base.h"
#include "kinds/jam/jam_pack.h"
#include "area/lastread.h"
#include "base/open_bases.h"

namespace qordep {

const KindTraits kJamTraits = {
    .name = "JAM",
    .keyword = "JAMAREA",
    .echo_flags = "jJ",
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

// Fills the handle for a new message: nothing of an earlier message of the
// same handle may reach it.
void prepare_add(const Config& cfg, JamHandle& h, const std::string& tag, const MsgRec& rec) {
    h.hdr = JamHdr{};
    h.idx = JamIdx{};
    header_from_message(rec, h.hdr);
    if (area_is_echo(cfg, AREA_JAM, tag))
        h.hdr.attribute = (h.hdr.attribute & ~JAM_TYPENET) | JAM_TYPEECHO;
    else
        h.hdr.attribute = (h.hdr.attribute & ~JAM_TYPEECHO) | JAM_TYPENET;
}

// The base's three files, through the handle's descriptors: the selected
// area and the target cache keep them open past the add.
void list_added(const JamHandle& h, std::vector<DurableWrite>& written) {
    const int fds[3] = {h.hdr_fd(), h.txt_fd(), h.idx_fd()};  // in the order of file_names
    written.reserve(written.size() + 3);
    for (int i = 0; i < 3; ++i) written.push_back(DurableWrite::in_place(h.file_names[i], fds[i]));
}

// An add into the selected area goes through the area's own handle, whose
// descriptors only the area closes. The records the add fills in are those
// of the message read last, which an update or kill of it still needs: they
// are put back afterwards, also when an exception passes.
class KeepCurrentMessage {
public:
    explicit KeepCurrentMessage(JamHandle& h)
        : h_(h), hdr_(h.hdr), idx_(h.idx), info_(h.info), locked_(h.locked) {}
    KeepCurrentMessage(const KeepCurrentMessage&) = delete;
    KeepCurrentMessage& operator=(const KeepCurrentMessage&) = delete;
    ~KeepCurrentMessage() {
        h_.hdr = hdr_;
        h_.idx = idx_;
        h_.info = info_;
        h_.locked = locked_;
    }

private:
    JamHandle& h_;
    JamHdr hdr_;
    JamIdx idx_;
    JamHdrInfo info_;
    bool locked_;
};

}  // namespace

std::unique_ptr<Area> JamKind::open(const Config&, const std::string& tag, const std::string& path,
                                   const TimeStamps& stamps) {
    auto area = std::make_unique<JamArea>(tag, ledger());
    JamHandle& h = area->handle();
    if (!open_jam_base(path, h)) {
        write_log(0, "JAMselect error: init failed with errno: %d\n", h.error);
        return nullptr;
    }
    h.use_since = stamps.file_is_open();
    h.since = h.use_since ? stamps.get(tag) : 0;
    return area;
}

bool JamArea::look_again(std::time_t look) {
    // Every message is added at the end of the index.
    if (!h_.is_open() || h_.idx_len < 0 || file_length(h_.idx_fd()) != h_.idx_len) return false;
    h_.looked_at = look;
    return true;
}

void JamArea::rewind() {
    h_.read_count = 0;
    h_.current = 0;
}

ReadOutcome JamArea::next(const Config&, LocalTime stamp, const std::string& caller) {
    ReadOutcome out;
    out.newest = stamp;
    if (!h_.is_open()) return out;
    h_.error = JAM_OK;
    ReadMessage read;
    if (read_jam(h_, read.msg, read.text, &out.newest)) {
        read.msgnum = h_.read_count;
        read.base_number = static_cast<std::int32_t>(h_.current);
        read.time = h_.msg_time;
        out.message = std::move(read);
        return out;
    }
    if (h_.error == JAM_ERR_END) {
        write_log(3, "%s end of JAM area found\n", caller.c_str());
        return out;
    }
    write_log(0, "read_msg error: JAM area read failed with errno: %d\n", h_.error);
    out.status = Status::abort();
    return out;
}

std::unique_ptr<JamHandle> JamKind::open_target(const std::string& base_path) {
    auto h = std::make_unique<JamHandle>();
    if (!open_jam(base_path, *h) || !watch_jam_names(*h)) return nullptr;
    return h;
}

AddResult JamKind::add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                       Area* selected) {
    JamHandle* sel = selected ? &static_cast<JamArea*>(selected)->handle() : nullptr;
    AddResult r;
    int error = JAM_OK;
    if (sel && sel->is_open() && iequals(static_cast<JamArea*>(selected)->tag(), tag)) {
        KeepCurrentMessage keep(*sel);
        sel->locked = false;
        r.path = sel->base_path;
        prepare_add(cfg, *sel, tag, msg.rec);
        r.number = add_jam_msg(*sel, msg.rec, msg.text);
        error = sel->error;
        if (r.number != 0) list_added(*sel, r.written);
    } else {
        const AreaDef* area = cfg.areas.list(AREA_JAM).find(tag);
        if (!area) {
            note_write_failure();
            return r;
        }
        const std::optional<std::uint32_t> added = targets_.add_reopening(
            area->path, [&] { return open_target(area->path); },
            [&](JamHandle& h) {
                prepare_add(cfg, h, tag, msg.rec);
                const std::uint32_t n = add_jam_msg(h, msg.rec, msg.text);
                error = h.error;
                if (n != 0) list_added(h, r.written);
                return std::pair{n, error == JAM_ERR_REPLACED};
            });
        if (!added) {
            note_write_failure();
            return r;
        }
        r.path = area->path;
        r.number = *added;
    }
    if (r.number == 0) {
        write_log(0, "add_msg error: failed to add mail to JAM area, errno %d\n", error);
        note_write_failure();
    }
    return r;
}

bool JamArea::kill(const CurMsgState& at) {
    if (!h_.is_open() || at.msgnum == 0) return false;
    // A copy written before (a Move) reaches the disk before the original goes.
    if (!ledger_.flush_for_source(at.read_at, h_.base_path, at.base_number)) return false;
    const std::string lastread = jam_lastread_path(h_.base_path);
    const auto from = static_cast<std::uint32_t>(at.base_number);
    const auto to = static_cast<std::uint32_t>(at.prev_base_number);
    if (kill_jam_msg(h_, [&] { rewrite_lastread(lastread, kJamLastread, from, to); })) return true;
    note_write_failure();
    return false;
}

Result<bool> JamArea::update(const Config&, const MessageState& m, const CurMsgState& at) {
    if (!h_.is_open()) return false;
    // Copies written before (CopyArea) reach the disk before the original
    // changes (it may be marked sent).
    if (!ledger_.flush_for_source(at.read_at, h_.base_path, at.base_number)) return false;
    header_from_message(m.msg, h_.hdr, false);
    if (update_jam_msg(h_, m.msg, m.text) == 0) {
        write_log(0, "update_msg: failed to update JAM message\n");
        note_write_failure();
        return false;
    }
    return true;
}

std::unique_ptr<AreaKind> make_jam_kind() { return std::make_unique<JamKind>(); }

// The two texts of a failed pack differ between one area and all areas.
void JamKind::renumber(const Config& cfg, const AreaDef& def, const char* fname, bool single) {
    const Status packed = jam_pack(cfg, def.tag, def.path);
    if (packed.ok()) return;
    if (single)
        write_log(0, "%s error: pack failed for JAM area `%s', errno %d'\n", fname,
                  def.tag.c_str(), packed.code());
    else
        write_log(0, "%s error: pack failed for JAM area `%s', errno: %d\n", fname,
                  def.tag.c_str(), packed.code());
}

Result<AreaDef> define_jam_area(const Config& cfg, std::string& words,
                                const std::string& position) {
    AreaDef area;
    area.path = base_rule(cfg, take_path_word(words));
    static const char* const exts[] = {".jhr", ".jdt", ".jdx"};
    bool have[3];
    for (int i = 0; i < 3; ++i) have[i] = any_case_exists(area.path + exts[i]);
    if (!have[0] && !have[1] && !have[2]) {
        if (Status made = create_jam_base(area.path); !made.ok()) return made;
    } else if (jam_base_unmade(area.path)) {
        if (Status made = create_jam_base(area.path, true); !made.ok()) return made;
    } else {
        for (int i = 0; i < 3; ++i)
            if (!have[i])
                config_error(strprintf("JAM area file not found:`%s'\n",
                                       (area.path + exts[i]).c_str()));
    }
    area.tag = take_tag(words, position);
    msg_options(cfg, words, position, area);
    return area;
}

}  // namespace qordep
