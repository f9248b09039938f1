#include "transport/do_outbound.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/process.h"
#include "config/config.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "packet/packet.h"
#include "outbound/busy_flags.h"
#include "kinds/outbound/intermediate.h"
#include "outbound/intermediate_format.h"
#include "outbound/outbound_names.h"

namespace qordep {

namespace {

void chat(const Config& cfg, const char* text) {
    if (!cfg.settings.chat) return;
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Sets a damaged outbound packet aside: its last three characters become
// "bad"; when that name is taken, a serial ".bad" name. Nothing is replaced.
void rename_grunged(const std::string& path) {
    std::string target = path.size() >= 3 ? path.substr(0, path.size() - 3) + "bad" : path + "bad";
    if (rename_noreplace_any_case(path, target) == 0) {
        write_log(0, "dobinkout: pkt file `%s' grunged, renaming to `%s'\n", path.c_str(),
                  target.c_str());
        return;
    }
    if (errno == EEXIST) {
        std::string other = rename_bad_pkt(path);
        if (!other.empty()) {
            write_log(0, "dobinkout: pkt file `%s' grunged, renaming to `%s'\n", path.c_str(),
                      other.c_str());
            return;
        }
    }
    write_log(0, "dobinkout: error renaming grunged pkt file `%s' to `%s'\n", path.c_str(),
              target.c_str());
}

enum class OutCheck { Ok, Missing, Damaged, Failed };

// Checks an existing outbound packet: type 2 and a terminator of two zero
// bytes. Only damage sets it aside; a packet that merely cannot be opened
// now stays in the mailer's queue.
OutCheck open_existing_out(const std::string& path, UniqueFd& out, off_t& size) {
    UniqueFd fd = open_fd(path, O_RDWR);
    if (!fd) {
        if (errno == ENOENT) return OutCheck::Missing;
        write_log(0, "dobinkout: error opening *.OUT file: `%s'\n", path.c_str());
        return OutCheck::Failed;
    }
    const std::int64_t len = file_length(fd.get());
    PktHdr hdr;
    if (len < 0) {
        write_log(0, "dobinkout: lseek error in `%s'\n", path.c_str());
        return OutCheck::Failed;
    }
    if (read_pkt_hdr(fd.get(), hdr) < static_cast<int>(PKT_HDR_SIZE)) {
        write_log(0, "dobinkout: error reading *.OUT file: `%s'\n", path.c_str());
        return OutCheck::Damaged;
    }
    if (hdr.pkt_type != 2) {
        write_log(0, "dobinkout: error: `%s' is no type 2 pkt file\n", path.c_str());
        return OutCheck::Damaged;
    }
    unsigned char tail[2] = {1, 1};
    if (len < static_cast<std::int64_t>(PKT_HDR_SIZE + 2) ||
        !pread_all(fd.get(), tail, 2, len - 2)) {
        write_log(0, "dobinkout: error reading *.OUT file: `%s'\n", path.c_str());
        return OutCheck::Damaged;
    }
    if (tail[0] != 0 || tail[1] != 0) {
        write_log(0, "dobinkout: error in `%s':  packet grunged\n", path.c_str());
        return OutCheck::Damaged;
    }
    size = static_cast<off_t>(len);
    out = std::move(fd);
    return OutCheck::Ok;
}

struct Target {
    std::string file;
    std::string flag;
};

// A node's file that another tool spelled in other case is that node's file:
// it is appended to, never given a twin (the busy flag is looked up the same
// way by create_bsy).
Target target_for(const Config& cfg, const AreaDef& area, const Addr& dest, char letter,
                  char kind) {
    const std::string base = outbound_base_name(cfg, dest, area);
    const bool brake = outbound_options(area).style == STYLE_BRAKE;
    Target t;
    t.flag = outbound_busy_name(base, outbound_options(area).style);
    switch (kind) {
        case 'p':
            t.file = brake ? base + "." + flavor_name_of_char(letter) + ".Mail"
                           : base + "." + letter + "ut";
            break;
        case 'f':
            t.file = brake ? base + "." + flavor_name_of_char(letter) + ".List"
                           : base + "." + letter + "lo";
            break;
        default:
            t.file = outbound_request_name(base, outbound_options(area).style);
            break;
    }
    t.file = creation_name(t.file);
    return t;
}

// The letter of an intermediate file as the writers spell it.
char letter_of(const std::string& name) { return ascii_lower(get_flavor_char(name)); }

void move_packets(DurableLedger& ledger, const Config& cfg, const AreaDef& area, const std::string& dir,
                  RunCounters& counters) {
    for (const DirEntry& e : find_files(dir + "/*.?ip")) {
        check_signals();
        const std::string path = dir + "/" + e.name;
        write_log(1, "Outbound handling: %s\n", path.c_str());
        std::optional<PktHdr> hdr = read_packet_header_file(path);
        if (!hdr) continue;
        PktAreaState st;
        st.hdr = *hdr;
        set_pkt_addrs_from_hdr(st);
        const Target t = target_for(cfg, area, st.pkt_dest, letter_of(e.name), 'p');
        if (create_bsy(cfg, t.flag)) {
            if (append_intermediate_packet(path, t.file, counters, ledger)) {
                write_log(1, " Packet from %s to %s  added to %s\n",
                          addr_to_str(st.pkt_orig).c_str(), addr_to_str(st.pkt_dest).c_str(),
                          t.file.c_str());
                chat(cfg, ".");
            }
            remove_bsy(t.flag);
        } else {
            write_log(1, "Skipping busy system: %s\n", addr_to_str(st.pkt_dest).c_str());
        }
        ++counters.msgs_read;
    }
}

// After a list was appended it must not be appended again: when it cannot
// be removed, it is cut back to its address. `read_at`: taken before it was
// read.
void drop_list(DurableLedger& ledger, const std::string& path, const char* delete_error,
               DurableMark read_at) {
    // The flow file that took its lines reaches the disk first.
    if (!ledger.flush_for_source(read_at, path)) return;
    if (::unlink(path.c_str()) == 0) return;
    write_log(0, delete_error, path.c_str());
    note_write_failure();
    if (::truncate(path.c_str(), static_cast<off_t>(OIP_LIST_HDR_SIZE)) != 0)
        write_log(0, delete_error, path.c_str());
}

void move_lists(DurableLedger& ledger, const Config& cfg, const AreaDef& area, const std::string& dir, bool requests,
                RunCounters& counters) {
    for (const DirEntry& e : find_files(dir + (requests ? "/*.ir" : "/*.?if"))) {
        check_signals();
        const std::string path = dir + "/" + e.name;
        write_log(1, "Outbound handling %s\n", path.c_str());
        Addr addr;
        std::string text;
        const DurableMark read_at = ledger.mark();
        if (!read_intermediate_list(path, addr, text)) continue;
        // The lines of a list all end in a line end: a line that its writer
        // could not finish (nor cut off again) is no file to send.
        const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        if (whole < text.size()) {
            write_log(0, "dobinkout: cut-off line at the end of `%s' left out\n", path.c_str());
            text.resize(whole);
        }
        const Target t = target_for(cfg, area, addr, letter_of(e.name), requests ? 'r' : 'f');
        if (create_bsy(cfg, t.flag)) {
            if (append_to_flow_file(text, t.file, counters, ledger)) {
                if (requests) {
                    write_log(1, " FREQ to : %s,   added to: %s\n", addr_to_str(addr).c_str(),
                              t.file.c_str());
                    for (char c : text)
                        if (c == '\r') chat(cfg, "R");
                    drop_list(ledger, path, "dobinkout: error deleting *.IR file: `%s'\n", read_at);
                } else {
                    write_log(1, " attach to : %s,   added to: %s\n", addr_to_str(addr).c_str(),
                              t.file.c_str());
                    const char mark[2] = {
                        !text.empty() && (text[0] == '#' || text[0] == '^') ? text[0] : 'A', 0};
                    chat(cfg, mark);
                    drop_list(ledger, path, "dobinkout: error deleting *.?IF file: `%s'\n", read_at);
                }
            }
            remove_bsy(t.flag);
        } else {
            write_log(1, "skipping busy system: %s\n", addr_to_str(addr).c_str());
        }
        ++counters.msgs_read;
    }
}

}  // namespace

const char* outbound_style_word(int style) {
    switch (style) {
        case STYLE_BINKLEY: return "Binkley";
        case STYLE_BRAKE: return "Brake";
        case STYLE_AMIGA4D: return "Amiga4D";
        default: return "Unknown";
    }
}

int append_intermediate_packet(const std::string& oip_path, const std::string& out_path,
                               RunCounters& counters, DurableLedger& ledger) {
    const DurableMark read_at = ledger.mark();
    if (!open_fd(oip_path, O_RDONLY)) {
        write_log(0, "dobinkout: error opening *.?IP file: `%s'\n", oip_path.c_str());
        note_write_failure();
        return 0;
    }
    std::optional<std::string> oip = read_file(oip_path);
    if (!oip || oip->size() < PKT_HDR_SIZE) {
        write_log(0, "dobinkout: error reading *.?IP file: `%s'\n", oip_path.c_str());
        note_write_failure();
        return 0;
    }
    // A message whose writing was cut off, and could not be cut back, may
    // end an intermediate packet: it never counted as written (its original
    // was kept), and it stays out.
    const std::size_t whole = whole_msgs_length(*oip, PKT_HDR_SIZE);
    if (PKT_HDR_SIZE + whole < oip->size())
        write_log(0, "dobinkout: cut-off message at the end of `%s' left out\n", oip_path.c_str());
    if (whole == 0) {
        // No message in it: nothing for the node.
        if (::unlink(oip_path.c_str()) != 0) {
            write_log(0, "dobinkout: error deleting *.?IP file: `%s'\n", oip_path.c_str());
            note_write_failure();
        }
        return 0;
    }
    std::string append = oip->substr(PKT_HDR_SIZE, whole);
    append.append(2, '\0');

    // The node's packet is replaced whole by its new content: whatever
    // fails or ends the run on the way, the mailer finds the old packet or
    // the new one, never half of it.
    UniqueFd fd;
    off_t size = 0;
    OutCheck check = open_existing_out(out_path, fd, size);
    if (check == OutCheck::Failed) {
        note_write_failure();
        return 0;
    }
    if (check == OutCheck::Damaged) rename_grunged(out_path);
    bool done_before = false;
    bool ok = true;
    if (check == OutCheck::Ok) {
        std::string packet(static_cast<std::size_t>(size), '\0');
        ok = pread_all(fd.get(), packet.data(), packet.size(), 0);
        fd.reset();
        if (!ok) {
            write_log(0, "dobinkout: error reading *.OUT file: `%s'\n", out_path.c_str());
            note_write_failure();
            return 0;
        }
        // The messages end the packet already: they were appended by a run
        // that could not remove the intermediate packet afterwards.
        done_before = packet.size() >= PKT_HDR_SIZE + append.size() &&
                      packet.compare(packet.size() - append.size(), append.size(), append) == 0;
        if (!done_before) {
            packet.resize(packet.size() - 2);
            ok = write_file_atomic(out_path, packet + append, 0666);
        }
    } else {
        ok = write_file_new(out_path, oip->substr(0, PKT_HDR_SIZE) + append, 0666);
        if (!ok && errno == EEXIST) {
            write_log(0, "dobinkout: can`t create new *.OUT file: `%s'\n", out_path.c_str());
            std::perror(out_path.c_str());
            note_write_failure();
            return 0;
        }
    }
    if (!ok) {
        std::perror(out_path.c_str());
        write_log(0, "dobinkout: error writing *.OUT file: `%s'\n", out_path.c_str());
        note_write_failure();
        return 0;
    }
    if (done_before)
        write_log(0, "dobinkout: `%s' was added to `%s' before, not again\n", oip_path.c_str(),
                  out_path.c_str());
    // The node's packet holds the messages on disk before their only other
    // copy goes.
    ledger.note_new(out_path);
    if (!ledger.flush_for_source(read_at, oip_path)) return 0;
    if (::unlink(oip_path.c_str()) != 0) {
        // Appended all the same: a later call finds its messages at the end
        // of the node's packet and does not append them twice.
        write_log(0, "dobinkout: error deleting *.?IP file: `%s'\n", oip_path.c_str());
        note_write_failure();
    }
    if (!done_before) ++counters.msgs_written;
    return 1;
}

int read_intermediate_list(const std::string& path, Addr& addr, std::string& text) {
    if (!open_fd(path, O_RDONLY)) {
        write_log(0, "get_attach_info: error opening *.?IF file: `%s'\n", path.c_str());
        return 0;
    }
    std::optional<std::string> data = read_file(path);
    if (!data) {
        write_log(0, "get_attach_info: error reading (fspec) *.FIF file: `%s'\n", path.c_str());
        return 0;
    }
    if (data->size() < OIP_LIST_HDR_SIZE) {
        write_log(0, "get_attach_info: error reading *.?IF file: `%s'\n", path.c_str());
        return 0;
    }
    addr = decode_list_hdr(reinterpret_cast<const unsigned char*>(data->data()));
    text = data->substr(OIP_LIST_HDR_SIZE);
    // The text ends at a zero byte, as it was read as a string.
    if (std::size_t z = text.find('\0'); z != std::string::npos) text.resize(z);
    return 1;
}

int append_to_flow_file(const std::string& text, const std::string& path, RunCounters& counters,
                        DurableLedger& ledger) {
    // Rewritten whole: a mailer never reads half a line, and a flow file
    // that did not exist does not appear empty (a poll) on the way.
    std::string flow;
    if (path_exists(path)) {
        std::optional<std::string> data = read_file(path);
        if (!data) {
            write_log(0, "dobinkFLO: error opening *.?LO file: `%s'\n", path.c_str());
            note_write_failure();
            return 0;
        }
        flow = std::move(*data);
    }
    // Lines that end the file already were added by a run that could not
    // remove the list afterwards: not twice.
    if (text.empty()) return 1;
    if (flow.size() >= text.size() &&
        flow.compare(flow.size() - text.size(), text.size(), text) == 0)
        return 1;
    if (!write_file_atomic(path, flow + text, 0666)) {
        write_log(0, "dobinkFLO: error writing *.?LO file: `%s'\n", path.c_str());
        note_write_failure();
        return 0;
    }
    ledger.note_new(path);
    ++counters.msgs_written;
    return 1;
}

Status move_intermediate_files(const Config& cfg, const std::string& tag, const std::string& caller,
                               RunCounters& counters, DurableLedger& ledger) {
    const AreaDef* area = find_bink_area(cfg, tag);
    if (!area)
        return Status::fatal(
            strprintf("%s binkarea undefined: `%s'\n", caller.c_str(), tag.c_str()));
    const std::string dir = qdx_dir(*area);
    if (!is_directory(dir)) return Status();
    move_packets(ledger, cfg, *area, dir, counters);
    move_lists(ledger, cfg, *area, dir, false, counters);
    move_lists(ledger, cfg, *area, dir, true, counters);
    return Status();
}

}  // namespace qordep
