#include "transport/do_outbound.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app.h"
#include "core/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text.h"
#include "msgbase/pkt.h"
#include "transport/busy.h"
#include "transport/oip.h"
#include "transport/oip_format.h"
#include "transport/outbound_names.h"

namespace qordep {

namespace {

bool pwrite_all(int fd, const std::string& data, off_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                             offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void chat(const char* text) {
    if (!settings().chat) return;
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
OutCheck open_existing_out(const std::string& path, int& fd, off_t& size) {
    fd = open_fd(path, O_RDWR);
    if (fd < 0) {
        if (errno == ENOENT) return OutCheck::Missing;
        write_log(0, "dobinkout: error opening *.OUT file: `%s'\n", path.c_str());
        return OutCheck::Failed;
    }
    const std::int64_t len = file_length(fd);
    PktHdr hdr;
    if (len < 0) {
        write_log(0, "dobinkout: lseek error in `%s'\n", path.c_str());
        ::close(fd);
        return OutCheck::Failed;
    }
    if (read_pkt_hdr(fd, hdr) < static_cast<int>(PKT_HDR_SIZE)) {
        write_log(0, "dobinkout: error reading *.OUT file: `%s'\n", path.c_str());
        ::close(fd);
        return OutCheck::Damaged;
    }
    if (hdr.pkt_type != 2) {
        write_log(0, "dobinkout: error: `%s' is no type 2 pkt file\n", path.c_str());
        ::close(fd);
        return OutCheck::Damaged;
    }
    unsigned char tail[2] = {1, 1};
    if (len < static_cast<std::int64_t>(PKT_HDR_SIZE + 2) ||
        ::pread(fd, tail, 2, static_cast<off_t>(len - 2)) != 2) {
        write_log(0, "dobinkout: error reading *.OUT file: `%s'\n", path.c_str());
        ::close(fd);
        return OutCheck::Damaged;
    }
    if (tail[0] != 0 || tail[1] != 0) {
        write_log(0, "dobinkout: error in `%s':  packet grunged\n", path.c_str());
        ::close(fd);
        return OutCheck::Damaged;
    }
    size = static_cast<off_t>(len);
    return OutCheck::Ok;
}

struct Target {
    std::string file;
    std::string flag;
};

// A node's file that another tool spelled in other case is that node's file:
// it is appended to, never given a twin (the busy flag is looked up the same
// way by create_bsy).
Target target_for(const BinkArea& area, const Addr& dest, char letter, char kind) {
    const std::string base = outbound_base_name(dest, area);
    const bool brake = area.style == STYLE_BRAKE;
    Target t;
    t.flag = outbound_busy_name(base, area.style);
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
            t.file = outbound_request_name(base, area.style);
            break;
    }
    t.file = creation_name(t.file);
    return t;
}

// The letter of an intermediate file as the writers spell it.
char letter_of(const std::string& name) { return ascii_lower(get_flavor_char(name)); }

void move_packets(const BinkArea& area, const std::string& dir) {
    for (const DirEntry& e : find_files(dir + "/*.?ip")) {
        check_signals();
        const std::string path = dir + "/" + e.name;
        write_log(1, "Outbound handling: %s\n", path.c_str());
        std::optional<PktHdr> hdr = do_read_pkt(path);
        if (!hdr) continue;
        PktAreaState st;
        st.hdr = *hdr;
        set_pkt_addrs_from_hdr(st);
        const Target t = target_for(area, st.pkt_dest, letter_of(e.name), 'p');
        if (create_bsy(t.flag)) {
            if (dobinkout(path, t.file)) {
                write_log(1, " Packet from %s to %s  added to %s\n",
                          addr_to_str(st.pkt_orig).c_str(), addr_to_str(st.pkt_dest).c_str(),
                          t.file.c_str());
                chat(".");
            }
            remove_bsy(t.flag);
        } else {
            write_log(1, "Skipping busy system: %s\n", addr_to_str(st.pkt_dest).c_str());
        }
        ++app().msgs_read;
    }
}

// After a list was appended it must not be appended again: when it cannot
// be removed, it is cut back to its address.
void drop_list(const std::string& path, const char* delete_error) {
    if (::unlink(path.c_str()) == 0) return;
    write_log(0, delete_error, path.c_str());
    if (::truncate(path.c_str(), static_cast<off_t>(OIP_LIST_HDR_SIZE)) != 0)
        write_log(0, delete_error, path.c_str());
}

void move_lists(const BinkArea& area, const std::string& dir, bool requests) {
    for (const DirEntry& e : find_files(dir + (requests ? "/*.ir" : "/*.?if"))) {
        check_signals();
        const std::string path = dir + "/" + e.name;
        write_log(1, "Outbound handling %s\n", path.c_str());
        Addr addr;
        std::string text;
        if (!get_attach_info(path, addr, text)) continue;
        const Target t = target_for(area, addr, letter_of(e.name), requests ? 'r' : 'f');
        if (create_bsy(t.flag)) {
            if (dobinkFLO(text, t.file)) {
                if (requests) {
                    write_log(1, " FREQ to : %s,   added to: %s\n", addr_to_str(addr).c_str(),
                              t.file.c_str());
                    for (char c : text)
                        if (c == '\r') chat("R");
                    drop_list(path, "dobinkout: error deleting *.IR file: `%s'\n");
                } else {
                    write_log(1, " attach to : %s,   added to: %s\n", addr_to_str(addr).c_str(),
                              t.file.c_str());
                    const char mark[2] = {
                        !text.empty() && (text[0] == '#' || text[0] == '^') ? text[0] : 'A', 0};
                    chat(mark);
                    drop_list(path, "dobinkout: error deleting *.?IF file: `%s'\n");
                }
            }
            remove_bsy(t.flag);
        } else {
            write_log(1, "skipping busy system: %s\n", addr_to_str(addr).c_str());
        }
        ++app().msgs_read;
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

int dobinkout(const std::string& oip_path, const std::string& out_path) {
    int in = open_fd(oip_path, O_RDONLY);
    if (in < 0) {
        write_log(0, "dobinkout: error opening *.?IP file: `%s'\n", oip_path.c_str());
        return 0;
    }
    ::close(in);
    std::optional<std::string> oip = read_file(oip_path);
    if (!oip || oip->size() < PKT_HDR_SIZE) {
        write_log(0, "dobinkout: error reading *.?IP file: `%s'\n", oip_path.c_str());
        return 0;
    }
    std::string append = oip->substr(PKT_HDR_SIZE);
    append.append(2, '\0');

    int fd = -1;
    off_t size = 0;
    OutCheck check = open_existing_out(out_path, fd, size);
    if (check == OutCheck::Failed) return 0;
    if (check == OutCheck::Damaged) rename_grunged(out_path);
    if (check == OutCheck::Ok) {
        // The new messages replace the terminator.
        if (!pwrite_all(fd, append, size - 2)) {
            write_log(0, "dobinkout: error writing *.OUT file: `%s'\n", out_path.c_str());
            // Back to the packet as it was, so that it is not grunged.
            set_file_size(fd, size);
            pwrite_all(fd, std::string(2, '\0'), size - 2);
            ::close(fd);
            return 0;
        }
        if (::close(fd) != 0) {
            write_log(0, "dobinkout: error writing *.OUT file: `%s'\n", out_path.c_str());
            return 0;
        }
    } else {
        fd = open_fd(out_path, O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            write_log(0, "dobinkout: can`t create new *.OUT file: `%s'\n", out_path.c_str());
            std::perror(out_path.c_str());
            return 0;
        }
        bool ok = write_all(fd, oip->substr(0, PKT_HDR_SIZE));
        if (!ok || !write_all(fd, append) || ::close(fd) != 0) {
            if (ok) ::close(fd);
            write_log(0, "dobinkout: error writing *.OUT file: `%s'\n", out_path.c_str());
            ::unlink(out_path.c_str());
            return 0;
        }
    }
    if (::unlink(oip_path.c_str()) != 0)
        write_log(0, "dobinkout: error deleting *.?IP file: `%s'\n", oip_path.c_str());
    ++app().msgs_written;
    return 1;
}

int get_attach_info(const std::string& path, Addr& addr, std::string& text) {
    int fd = open_fd(path, O_RDONLY);
    if (fd < 0) {
        write_log(0, "get_attach_info: error opening *.?IF file: `%s'\n", path.c_str());
        return 0;
    }
    ::close(fd);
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

int dobinkFLO(const std::string& text, const std::string& path) {
    int fd = open_fd(path, O_RDWR | O_APPEND | O_CREAT, 0666);
    if (fd < 0) {
        write_log(0, "dobinkFLO: error opening *.?LO file: `%s'\n", path.c_str());
        return 0;
    }
    const std::int64_t size = file_length(fd);
    if (size < 0 || !write_all(fd, text)) {
        write_log(0, "dobinkFLO: error writing *.?LO file: `%s'\n", path.c_str());
        // No half line for the mailer, and no lines twice after a retry.
        if (size >= 0) set_file_size(fd, size);
        ::close(fd);
        return 0;
    }
    ++app().msgs_written;
    ::close(fd);
    return 1;
}

void make_outbound(const std::string& tag, const std::string& caller) {
    const BinkArea* area = find_bink_area(tag);
    if (!area) fatal(strprintf("%s binkarea undefined: `%s'\n", caller.c_str(), tag.c_str()));
    const std::string dir = qdx_dir(*area);
    if (!is_directory(dir)) return;
    move_packets(*area, dir);
    move_lists(*area, dir, false);
    move_lists(*area, dir, true);
}

}  // namespace qordep
