/*
 * Loads a type 2 packet into memory, hands out its messages one by one and writes back what should
 * remain. PktAreaState carries the work: read_pkt_data fills it, read_pkt_msg advances its cursor,
 * and pkt_msg_to_cur copies the fields to a message record. After each message the reader either
 * lets it go or keeps its bytes, and rewrite_packet_file joins the kept and the unread bytes into
 * the new file. In the other direction, fill_pkt_msghdr and then pack_pkt_msg turn a record into
 * packed bytes. Messages leaving a packet must reach the disk elsewhere before the packet is
 * changed.
 */
#include "packet/packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/process.h"
#include "base/datetime.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

namespace qordep {

namespace {

void set_date(std::array<char, PKT_DATE_SIZE>& date, std::string_view text) {
    // Clearing first and copying one byte less than the field holds guarantees a closing zero, and
    // leaves no remains of a longer earlier date.
    date.fill('\0');
    std::memcpy(date.data(), text.data(), std::min(text.size(), PKT_DATE_SIZE - 1));
}

// The date field as text: up to its first zero byte, all 20 bytes at most.
std::string_view date_text(const std::array<char, PKT_DATE_SIZE>& date) {
    const void* zero = std::memchr(date.data(), '\0', date.size());
    const std::size_t n = zero ? static_cast<const char*>(zero) - date.data() : date.size();
    return std::string_view(date.data(), n);
}

std::string without_nul(const std::string& s) {
    if (s.find('\0') == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\0') out += c;
    return out;
}

}  // namespace

void PktAreaState::unload() {
    loaded = false;
    loaded_index = -1;
    data.clear();
    // clear() alone would normally keep the buffer, and with it the memory of a whole packet,
    // while no file is loaded.
    data.shrink_to_fit();
    kept.clear();
    length = cursor = msg_start = 0;
}

void set_pkt_addrs_from_hdr(PktAreaState& st) {
    const PktHdr& h = st.hdr;
    st.pkt_dest.zone = h.dest_zone;
    st.pkt_dest.net = h.dest_net;
    st.pkt_dest.node = h.dest_node;
    st.pkt_dest.point = h.dest_point;
    st.pkt_orig.zone = h.orig_zone;
    // A packet from a point may carry kPointNet in place of its net, with the real one in aux_net.
    // Both conditions must hold: point 7 with orig_net kPointNet and aux_net 5020 gives net 5020,
    // while any other header keeps orig_net.
    st.pkt_orig.net = (h.orig_point != 0 && h.orig_net == kPointNet) ? h.aux_net : h.orig_net;
    st.pkt_orig.node = h.orig_node;
    st.pkt_orig.point = h.orig_point;
}

// Returns what read_full returned and sets `hdr` only after a complete read. Callers compare with
// PKT_HDR_SIZE cast to int, because against an unsigned size a negative result would look large.
int read_pkt_hdr(int fd, PktHdr& hdr) {
    unsigned char buf[PKT_HDR_SIZE];
    const std::int64_t done = read_full(fd, buf, sizeof buf);
    if (done == static_cast<std::int64_t>(sizeof buf)) hdr = decode_pkt_hdr(buf);
    return static_cast<int>(done);
}

// `st` is changed only once every check has passed, so a failed call leaves the previous header
// and addresses in place. The caller owns the returned descriptor, which then stands just behind
// the header; `why` may be null.
UniqueFd open_packet(const std::string& path, PktAreaState& st, PktLoad* why) {
    UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd) {
        write_log(0, "read_pkt: error opening  file: `%s'\n", path.c_str());
        if (why) *why = PktLoad::Unreadable;
        return fd;
    }
    struct stat sb;
    // A directory can be opened for reading too, so the file type is checked before any bytes are
    // read.
    if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        write_log(0, "read_pkt: error opening  file: `%s'\n", path.c_str());
        if (why) *why = PktLoad::Unreadable;
        return UniqueFd();
    }
    PktHdr hdr;
    if (read_pkt_hdr(fd.get(), hdr) < static_cast<int>(PKT_HDR_SIZE)) {
        write_log(0, "read_pkt: error reading pkt/?ut file: `%s'\n", path.c_str());
        // A file shorter than the header is itself at fault. One that is long enough but gave too
        // few bytes failed in the reading, which says nothing against its content.
        if (why) *why = sb.st_size < static_cast<off_t>(PKT_HDR_SIZE) ? PktLoad::Damaged
                                                                     : PktLoad::Unreadable;
        return UniqueFd();
    }
    if (hdr.pkt_type != 2) {
        write_log(0, "read_pkt error: `%s' is no type 2 pkt file\n", path.c_str());
        if (why) *why = PktLoad::Damaged;
        return UniqueFd();
    }
    st.hdr = hdr;
    set_pkt_addrs_from_hdr(st);
    write_log(1, "Opening 2+ Pkt `%s'  from %s to %s", path.c_str(),
              addr_to_str(st.pkt_orig).c_str(), addr_to_str(st.pkt_dest).c_str());
    if (why) *why = PktLoad::Ok;
    return fd;
}

// Loads everything behind the header and checks the terminator before any message is read. On
// failure after opening, the data is left empty, but the header and addresses of this file are
// already in `st`.
PktLoad read_pkt_data(const std::string& path, PktAreaState& st) {
    PktLoad why = PktLoad::Ok;
    UniqueFd fd = open_packet(path, st, &why);
    if (!fd) return why;
    const std::int64_t size = file_length(fd.get());
    if (size < 0) {
        write_log(0, "read_pkt: error reading pkt/?ut file: `%s'\n", path.c_str());
        return PktLoad::Unreadable;
    }
    // A data part of two zero bytes is an empty packet; anything shorter
    // cannot even hold the terminator.
    const std::int64_t data_size = size - static_cast<std::int64_t>(PKT_HDR_SIZE);
    // With the 58-byte header the smallest valid file has 60 bytes; one of 59 leaves a single data
    // byte and counts as damaged.
    if (data_size < 2) {
        write_log(0, "read_pkt error: incorrect length of file: `%s'\n", path.c_str());
        return PktLoad::Damaged;
    }
    try {
        st.data.assign(static_cast<std::size_t>(data_size), '\0');
    } catch (const std::bad_alloc&) {
        write_log(0, "read_pkt error: low memo (text)\n");
        fd.reset();
        st.data.clear();
        // Lack of memory is reported as Unreadable, not Damaged, since the packet has not been
        // found faulty.
        return PktLoad::Unreadable;
    }
    // The explicit seek makes the read independent of where the earlier calls left the file
    // position.
    if (::lseek(fd.get(), static_cast<off_t>(PKT_HDR_SIZE), SEEK_SET) < 0 ||
        !read_all(fd.get(), st.data.data(), st.data.size())) {
        write_log(0, "read_pkt: error reading pkt/?ut file: `%s'\n", path.c_str());
        fd.reset();
        st.data.clear();
        return PktLoad::Unreadable;
    }
    fd.reset();
    st.msg_start = st.cursor = 0;
    st.length = st.data.size();
    st.kept.clear();
    const std::size_t n = st.length;
    bool good = st.data[n - 1] == '\0' && st.data[n - 2] == '\0';
    // A packet with messages ends in three zero bytes: the one closing the last text and the two
    // of the terminator. With n == 2 there is no message, so only the terminator is required.
    if (n > 2) good = good && st.data[n - 3] == '\0';
    if (!good) {
        write_log(0, "read_pkt error: grunged pkt/?ut file: `%s'\n", path.c_str());
        st.data.clear();
        st.length = 0;
        return PktLoad::Damaged;
    }
    // The terminator stays in `data` but outside `length`, so message parsing stops before it. An
    // empty packet gets length 0 and is at its end at once.
    st.length -= 2;
    return PktLoad::Ok;
}

// The cursor moves only when a whole message was read. A false result therefore means either the
// end or a broken message, and in the second case rewrite_packet_file still counts the bytes as
// unread and writes them back.
bool read_pkt_msg(PktAreaState& st, TextLines& out) {
    out.clear();
    const std::string& d = st.data;
    std::size_t pos = st.cursor;
    // The first test protects the second: past the end, the unsigned subtraction would wrap and
    // seem to leave plenty of room.
    if (pos >= st.length || st.length - pos < PKT_MSGHDR_SIZE) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(d.data() + pos);
    PktMsgHdr h;
    h.type = get_le16(p + 0);
    h.orig_node = get_le16(p + 2);
    h.dest_node = get_le16(p + 4);
    h.orig_net = get_le16(p + 6);
    h.dest_net = get_le16(p + 8);
    h.attr = get_le16(p + 10);
    h.cost = get_le16(p + 12);
    std::memcpy(st.date.data(), p + 14, PKT_DATE_SIZE);
    st.msghdr = h;
    if (h.type != 2) {
        write_log(0, "read_pkt_msg error:  message grunged in file `%s'\n", st.cur_path.c_str());
        return false;
    }
    // Peers may fill all 20 date bytes: the text ends there at the latest.
    // The normalised text is read back here, at once, for pkt_msg_to_cur.
    std::optional<FtsDate> normal = normalise_fts_date(date_text(st.date));
    // An invalid date costs the message only its date: the current time replaces it and reading
    // goes on.
    if (!normal) {
        write_log(0, "read_pkt_msg error: invalid date `%s', set current\n",
                  std::string(date_text(st.date)).c_str());
        normal = now_fts_date();
    }
    set_date(st.date, normal->view());
    // Remembers the text that date_time belongs to. pkt_msg_to_cur reuses the time while the two
    // dates agree; once fill_pkt_msghdr has put in another date they differ, and the text is
    // converted again.
    st.timed_date = st.date;
    st.date_time = normal->time;
    pos += PKT_MSGHDR_SIZE;
    if (pos >= st.length) return false;
    // Each string runs to its own zero byte; a longer one than the format
    // allows is cut in the copy only, so that the next field is found.
    std::string* fields[3] = {&st.to, &st.from, &st.subject};
    const std::size_t limits[3] = {35, 35, 71};
    for (int i = 0; i < 3; ++i) {
        std::size_t z = d.find('\0', pos);
        // A zero byte at or beyond `length` belongs to the terminator and must not pass for the
        // end of a field.
        if (z == std::string::npos || z >= st.length) return false;
        // A name of 50 characters is stored as 35, yet the position moves on by 51, past its zero
        // byte.
        fields[i]->assign(d, pos, std::min(z - pos, limits[i]));
        pos = z + 1;
        if (pos >= st.length) return false;
    }
    std::size_t end = d.find('\0', pos);
    if (end == std::string::npos || end >= st.length) return false;
    append_text_lines(out, std::string_view(d).substr(pos, end - pos));
    // The old cursor becomes msg_start before the cursor moves on, so the two enclose the raw
    // bytes of the message just read.
    st.msg_start = st.cursor;
    st.cursor = end + 1;
    return true;
}

// Reads just the header and touches no shared state, so it also suits the intermediate packets,
// which have no terminator for read_pkt_data to find.
std::optional<PktHdr> read_packet_header_file(const std::string& path) {
    UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd) {
        write_log(0, "do_read_pkt: error opening *.?IP file: `%s'\n", path.c_str());
        return std::nullopt;
    }
    PktHdr hdr;
    if (read_pkt_hdr(fd.get(), hdr) < static_cast<int>(PKT_HDR_SIZE)) {
        write_log(0, "do_read_pkt: error reading *.?IP file: `%s'\n", path.c_str());
        return std::nullopt;
    }
    fd.reset();
    if (hdr.pkt_type != 2) {
        write_log(0, "do_read_pkt: error: `%s' is no type 2 pkt file\n", path.c_str());
        return std::nullopt;
    }
    return hdr;
}

void pkt_msg_to_cur(const PktAreaState& st, MsgRec& rec) {
    // The packed message header holds net and node but no zone, so both zones are cleared rather
    // than left over from the previous record.
    rec.dest.zone = rec.orig.zone = 0;
    rec.dest.net = st.msghdr.dest_net;
    rec.dest.node = st.msghdr.dest_node;
    rec.orig.net = st.msghdr.orig_net;
    rec.orig.node = st.msghdr.orig_node;
    rec.attr = st.msghdr.attr;
    rec.to = st.to;
    rec.from = st.from;
    rec.subject = st.subject;
    rec.date = cut(date_text(st.date), 19);
    rec.time = st.date == st.timed_date ? st.date_time : fts_date_to_unix(rec.date);
}

void fill_pkt_msghdr(const MsgRec& rec, PktAreaState& st) {
    // A nonzero zone shows that first_orig was filled in, and it then takes precedence over orig.
    // The cost field is not set here and keeps its earlier value.
    const Addr& orig = rec.first_orig.zone != 0 ? rec.first_orig : rec.orig;
    st.msghdr.type = 2;
    st.msghdr.orig_net = orig.net;
    st.msghdr.orig_node = orig.node;
    st.msghdr.dest_net = rec.dest.net;
    st.msghdr.dest_node = rec.dest.node;
    st.msghdr.attr = rec.attr;
    set_date(st.date, rec.date);
    st.to = cut(rec.to, 35);
    st.from = cut(rec.from, 35);
    st.subject = cut(rec.subject, 71);
}

// Reduces each blank-separated word to what follows its last '/', '\' or ':', and copies the
// blanks as they are: "c:\out\a.zip /tmp/b.zip" becomes "a.zip b.zip". A word ending in a
// separator leaves nothing behind.
std::string attach_subject_names(const std::string& subject) {
    std::string out;
    out.reserve(subject.size());
    std::size_t i = 0;
    while (i < subject.size()) {
        if (is_blank(subject[i])) {
            out += subject[i++];
            continue;
        }
        std::size_t end = i;
        while (end < subject.size() && !is_blank(subject[end])) ++end;
        std::size_t start = i;
        for (std::size_t k = i; k < end; ++k)
            if (subject[k] == '/' || subject[k] == '\\' || subject[k] == ':') start = k + 1;
        out.append(subject, start, end - start);
        i = end;
    }
    return out;
}

std::string pack_pkt_msg(const PktAreaState& st, const TextLines& text, bool file_attach) {
    // The paths go before the subject is cut to 71 characters, so that a long directory does not
    // push the file name out of the field.
    std::string subject = file_attach ? attach_subject_names(st.subject) : st.subject;
    std::string out = encode_pkt_msghdr(st.msghdr, st.date);
    // A zero byte inside a field would end it early and make the receiver
    // read the rest as the next message.
    out += without_nul(cut(st.to, 35));
    out += '\0';
    out += without_nul(cut(st.from, 35));
    out += '\0';
    out += without_nul(cut(subject, 71));
    out += '\0';
    // A receiver takes a message as echomail only when its text begins with
    // the AREA: line; read from a base that keeps the kludges apart, the
    // line follows them.
    std::string body;
    append_area_line_first(body, text);
    out += without_nul(body);
    out += '\0';
    return out;
}

std::size_t packed_msg_size(const PktAreaState& st, const TextLines& text, bool file_attach) {
    // Packs the message just to measure it, which keeps the figure in step with pack_pkt_msg; the
    // 2 is the packet terminator.
    return pack_pkt_msg(st, text, file_attach).size() + 2;
}

// Writes the kept messages followed by the unread ones, which preserves their order. A packet also
// gets its header and terminator, and is removed when nothing remains; a flow file gets neither
// and is written even when empty.
bool rewrite_packet_file(DurableLedger& ledger, const std::string& path, const PktAreaState& st,
                         bool flow_file, bool consume) {
    write_log(4, "update_pkt: end of pkt/?ut, updating the original file `%s'\n", path.c_str());
    // Clamping the cursor keeps the next subtraction from wrapping. With length 1000 and cursor
    // 400, 600 bytes are unread; if nothing is loaded, none are, and only the kept bytes count.
    const std::size_t from = std::min(st.cursor, st.length);
    const std::size_t unread = st.loaded ? st.length - from : 0;
    const bool empty = st.kept.empty() && unread == 0;
    if (consume && empty && !flow_file) {
        // Its name goes now and the file once its messages are on the disk
        // elsewhere: a kill from here on delivers none of them again.
        write_log(4, "update_pkt: kill empty file `%s'\n", path.c_str());
        return ledger.consume(
            st.loaded_at, path,
            "update_pkt: error deleting pkt/?ut file `%s': %s, its messages will be read again\n");
    }
    // The messages that leave the packet now were written elsewhere first:
    // those copies reach the disk before the packet loses them.
    if (!ledger.flush_for_source(st.loaded_at, path)) return false;
    if (empty) {
        if (!flow_file) {
            write_log(4, "update_pkt: kill empty file `%s'\n", path.c_str());
            // A file that is already gone counts as success, since the aim was that it no longer
            // exists.
            if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
            // Every message in it was moved or killed: left in place, the
            // file would deliver them all again.
            write_log(0, "update_pkt: error deleting pkt/?ut file `%s': %s, its messages will be read again\n",
                      path.c_str(), std::strerror(errno));
            note_write_failure();
            return false;
        }
    }
    std::string content;
    if (!flow_file) content = encode_pkt_hdr(st.hdr);
    content += st.kept;
    if (unread) content.append(st.data, from, unread);
    if (!flow_file) content.append(2, '\0');
    if (!write_file_atomic(path, content, 0666)) {
        std::perror(path.c_str());
        write_log(0, "update_pkt: error writing pkt/?ut file `%s'\n", path.c_str());
        note_write_failure();
        return false;
    }
    // Until it is on the disk, a power loss brings back the whole packet
    // and the messages that left it with it: the next flush puts it there.
    ledger.note_new(path);
    return true;
}

// Gives the number of bytes from `from` to the end of the last complete message, leaving out a
// torn tail. It looks at lengths and zero bytes only, not at the message type.
std::size_t whole_msgs_length(const std::string& data, std::size_t from) {
    std::size_t pos = from;
    for (;;) {
        // Needs `from` to be no greater than the size, or the subtraction wraps; later positions
        // keep to this because they lie just behind a zero byte that was found.
        if (data.size() - pos < PKT_MSGHDR_SIZE) return pos - from;
        // The three strings and the text, each ending in its zero byte.
        std::size_t end = pos + PKT_MSGHDR_SIZE;
        for (int field = 0; field < 4; ++field) {
            const std::size_t z = data.find('\0', end);
            if (z == std::string::npos) return pos - from;
            end = z + 1;
        }
        pos = end;
    }
}

// Tries "name.bad" first and then up to 100 serial names, returning the name that worked. An empty
// string means that no rename succeeded.
std::string rename_bad_pkt(const std::string& path) {
    const std::string dir = dir_part(path);
    const std::string name = file_part(path);
    const std::size_t dot = name.rfind('.');
    std::string target = dir + (dot == std::string::npos ? name : name.substr(0, dot)) + ".bad";
    // A ".BAD" of another tool is that name to a case-blind peer: taken too.
    if (rename_noreplace_any_case(path, target) == 0) return target;
    for (int i = 0; i < 100; ++i) {
        // Only a taken name is worth another try; any other error would meet the next name as
        // well. errno still comes from the last rename here, so no call may be put in between.
        if (errno != EEXIST) break;
        target = dir + strprintf("%08x.bad", new_serial());
        if (rename_noreplace_any_case(path, target) == 0) return target;
    }
    return std::string();
}

// Dropping a message needs no copying: the cursor is already past it and its bytes are not added
// to the kept ones. The file is saved only after its last message, so until then it still holds
// the dropped ones.
bool PacketFileReader::kill_current() {
    if (st_.loaded && st_.exhausted()) {
        write_log(4, "kill_msg: eof, saving file: `%s'\n", st_.cur_path.c_str());
        return finish_file("kill_msg");
    }
    return true;
}

Result<bool> PacketFileReader::update_current(const Config& cfg, const MsgRec& msg,
                                              const TextLines& text, const char* write_error,
                                              const char* low_memo) {
    if (!st_.loaded) return false;
    bool result = true;
    // An unchanged message stays in the packet as raw bytes. A changed one goes through
    // write_changed and, if that succeeds, is not kept, so it leaves this packet.
    bool keep_original = !(msg.status & ST_CHANGED);
    if (!keep_original) {
        const Result<bool> written = write_changed(cfg, msg, text);
        // A failed status goes straight to the caller, before the message is kept or the file
        // saved.
        if (!written.ok()) return written.status();
        if (!written.value()) {
            write_log(0, "%s", write_error);
            note_write_failure();
            // It stays in its file rather than being lost.
            keep_original = true;
            result = false;
        }
    }
    if (keep_original && !st_.keep_current_raw()) {
        write_log(0, "%s", low_memo);
        // Returns before the save below: writing the file now would lose the message that could
        // not be kept.
        return false;
    }
    if (st_.exhausted()) {
        write_log(4, "update_msg: eof, saving file: `%s'\n", st_.cur_path.c_str());
        finish_file("update_msg");
    }
    return result;
}

// For a file whose reading stops early. The two methods above save only at the end of the data, so
// without this call the file would keep messages already dropped or moved.
void PacketFileReader::close_loaded() {
    if (!st_.loaded) return;
    write_log(4, "reset_globals: unread block left, saving file: `%s'\n", st_.cur_path.c_str());
    finish_file("reset_globals");
}

}  // namespace qordep
