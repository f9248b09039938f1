// The dispatch between the script functions and the kinds of message area.
#include "area/area_ops.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "base/fd.h"
#include "base/process.h"
#include "config/areas.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/text.h"
#include "area/timestamps.h"
#include "message/parse.h"

namespace qordep {

namespace {

constexpr int kKinds = 6;
std::array<std::optional<AreaKindOps>, kKinds> g_ops;

const char* const kKindNames[kKinds] = {"*.MSG", "Squish", "outbound", "packet", "text", "JAM"};

// The operations of a kind; a kind whose base is not part of this build ends
// the run with a message that names it.
const AreaKindOps& ops_or_fail(int kind) {
    if (const AreaKindOps* ops = area_kind_ops(kind)) return *ops;
    const char* name = (kind >= 0 && kind < kKinds) ? kKindNames[kind] : "unknown";
    fatal(strprintf("%s areas are not supported yet\n", name));
}

bool is_packet_kind(int kind) { return kind == AREA_PKT || kind == AREA_OUTBOUND; }

std::string area_system() {
    const std::string* sys = find_area_system(cur_area().area_tag);
    return sys ? *sys : std::string();
}

void clear_current() {
    MessageState& m = ms();
    m.text.clear();
    m.vias.clear();
    m.msg = MsgRec{};
}

}  // namespace

void register_area_kind(int kind, const AreaKindOps& ops) {
    if (kind >= 0 && kind < kKinds) g_ops[kind] = ops;
}

const AreaKindOps* area_kind_ops(int kind) {
    if (kind < 0 || kind >= kKinds || !g_ops[kind]) return nullptr;
    return &*g_ops[kind];
}

std::string& last_base_path() {
    static std::string path;
    return path;
}

void close_target_bases() {
    for (const std::optional<AreaKindOps>& ops : g_ops)
        if (ops && ops->close_targets) ops->close_targets();
}

void reset_globals(int kind) {
    CurMsgState& cur = cur_area();
    write_log(4, "reset_gl: set_tlist: area `%s' -> %ld", cur.area_tag.c_str(),
              static_cast<long>(narrow_time32(cur.maxts)));
    set_ts(cur.area_tag, cur.maxts);
    if (tsfile_is_open()) save_tslist();
    if (const AreaKindOps* ops = area_kind_ops(kind); ops && ops->close) ops->close();
    close_target_bases();
    clear_current();
    cur = CurMsgState{};
}

void write_back_if_needed() {
    const CurMsgState& cur = cur_area();
    if (cur.msgnum == 0) return;
    if ((cur_msg().status & ST_CHANGED) || is_packet_kind(cur.area_type)) update_msg(cur.area_type);
}

int read_msg(const std::string& caller) {
    CurMsgState& cur = cur_area();
    if (cur.msgnum != 0) {
        write_back_if_needed();
        cur.prev_base_number = cur.base_number;
    }
    clear_current();
    cur.msgnum = 0;

    const AreaKindOps& ops = ops_or_fail(cur.area_type);
    if (!ops.read_next || ops.read_next(caller) == 0) return 0;

    show_scanning();
    MsgRec& msg = cur_msg();
    // A flow-file line read as a pseudo message is no mail to parse.
    const bool outbound = cur.area_type == AREA_OUTBOUND;
    if (!outbound || !(msg.status & ST_DUMMYATTACH)) {
        // In an outbound the file name, not the attributes, holds the flavour.
        const std::uint16_t file_flavour = msg.flavour;
        const std::string system = area_system();
        parse_msg(msg, ms().text, ms().vias, system);
        if (is_packet_kind(cur.area_type)) msg.route_to = cur.pkt_dest;
        if (outbound) msg.flavour = file_flavour;
        if (check_zaloop(ms().vias, msg.route_to, system)) msg.status |= ST_ZALOOP;
    }
    ms().old_msg = msg;
    ++app().msgs_read;
    return 1;
}

int add_msg(int kind, const std::string& tag, const MsgRec& rec, const TextLines& text,
            const std::string* pkt_header) {
    if (kind < 0 || kind >= kKinds) {
        fatal(strprintf("add_msg error: areatag of unknown type: `%s'\n", tag.c_str()));
    }
    const AreaKindOps& ops = ops_or_fail(kind);
    return ops.add ? ops.add(tag, rec, text, pkt_header) : 0;
}

int kill_msg() {
    const AreaKindOps& ops = ops_or_fail(cur_area().area_type);
    return ops.kill ? ops.kill() : 0;
}

int update_msg(int kind) {
    const AreaKindOps& ops = ops_or_fail(kind);
    if (ops.update && ops.update() == 0) return 0;
    CurMsgState& cur = cur_area();
    MsgRec& msg = cur_msg();
    if (msg.status & ST_CHANGED) {
        log_message_line(msg, cur.msgnum);
        write_log(1, "   %d updated in %s\n", cur.msgnum, upper(cur.area_tag).c_str());
        ++app().msgs_written;
        cur.maxts = now_local_value();
    }
    msg.status &= ~ST_CHANGED;
    return 1;
}

void update_lastread(const std::string& path, int form) {
    std::optional<std::string> data = read_file(path);
    if (!data || data->empty()) return;
    const CurMsgState& cur = cur_area();
    const std::uint32_t from = static_cast<std::uint32_t>(cur.base_number);
    const std::uint32_t to = static_cast<std::uint32_t>(cur.prev_base_number);
    auto* p = reinterpret_cast<unsigned char*>(data->data());
    const std::size_t size = data->size();
    bool changed = false;
    switch (form) {
        case 0:
            for (std::size_t i = 0; i + 2 <= size; i += 2)
                if (get_le16(p + i) == from) {
                    put_le16(p + i, static_cast<std::uint16_t>(to));
                    changed = true;
                }
            break;
        case 1:
            for (std::size_t i = 0; i + 4 <= size; i += 4)
                if (get_le32(p + i) == from) {
                    put_le32(p + i, to);
                    changed = true;
                }
            break;
        case 2:
            for (std::size_t i = 0; i + 16 <= size; i += 16)
                for (std::size_t field : {std::size_t(8), std::size_t(12)})
                    if (get_le32(p + i + field) == from) {
                        put_le32(p + i + field, to);
                        changed = true;
                    }
            break;
        default:
            return;
    }
    if (!changed) return;
    // Other programs keep this file open: it is changed in place.
    int fd = open_fd(path, O_WRONLY);
    if (fd < 0) return;
    pwrite_all(fd, p, size, 0);
    ::close(fd);
}

}  // namespace qordep
