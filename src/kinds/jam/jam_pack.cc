// Packing a JAM base.
//
// Other programs keep the three files open, so they are changed in place,
// never replaced, and the base stays readable at every moment: the packed
// headers and texts are first written behind everything in use and the index
// switched to them; then the same bytes go to the front of the files, the
// index moves record by record to its packed places, and only the tails that
// nothing refers to any more are cut off. A pack that stops anywhere leaves a
// base in which every message is found, at most one of them twice while its
// index record moves; the next pack finishes the job and drops that copy.
#include "kinds/jam/jam_pack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <unistd.h>

#include "base/fd.h"
#include "base/process.h"
#include "config/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "kinds/jam/jam_base.h"
#include "kinds/jam/jam_format.h"

namespace qordep {

namespace {

bool read_whole(int fd, std::string& out) {
    std::int64_t len = file_length(fd);
    if (len < 0) return false;
    return pread_all(fd, out, static_cast<std::size_t>(len), 0);
}

bool write_at(int fd, std::int64_t offset, const std::string& data) {
    return pwrite_all(fd, data, offset);
}

bool cut_to(int fd, std::size_t size) {
    const auto want = static_cast<std::int64_t>(size);
    return file_length(fd) == want || set_file_size(fd, want) == 0;
}

using Renumbering = std::map<std::uint32_t, std::uint32_t>;

// Old message number -> new one; a number that is gone maps to the nearest
// kept message below it (0 when none), as a reader's pointer should.
std::uint32_t map_down(const Renumbering& renum, std::uint32_t old) {
    auto it = renum.upper_bound(old);
    if (it == renum.begin()) return 0;
    return std::prev(it)->second;
}

std::uint32_t map_exact(const Renumbering& renum, std::uint32_t old) {
    auto it = renum.find(old);
    return it == renum.end() ? 0 : it->second;
}

void remap_lastread(const std::string& path, const Renumbering& renum) {
    std::optional<std::string> found = find_name(path);
    if (!found) return;
    const UniqueFd file(open_fd(*found, O_RDWR));
    if (!file) return;
    const int fd = file.get();
    std::string data;
    if (read_whole(fd, data) && !data.empty()) {
        for (std::size_t off = 0; off + LASTREAD_SIZE <= data.size(); off += LASTREAD_SIZE) {
            auto* p = reinterpret_cast<unsigned char*>(data.data() + off);
            put_le32(p + 8, map_down(renum, get_le32(p + 8)));
            put_le32(p + 12, map_down(renum, get_le32(p + 12)));
        }
        write_at(fd, 0, data);
    }
}

Status fail(int code) {
    note_write_failure();
    return Status::failed(code);
}

Status write_failed(const char* ext) {
    write_log(0, "jam_pack: error writing *%s file\n", ext);
    return fail(JAM_ERR_WRITE);
}

std::string idx_image(const JamIdx& idx) {
    unsigned char rec[IDX_SIZE];
    pack_jam_idx(idx, rec);
    return std::string(reinterpret_cast<const char*>(rec), IDX_SIZE);
}

const JamIdx kKilled{kJamNone, kJamNone};

// One message that the pack keeps: where it was and where it goes.
struct Kept {
    std::size_t slot;          // of its index record before the pack
    std::uint32_t user_crc;
    JamHdr hdr;                // as stored
    std::size_t sub_offset;    // of its subfields in the old ".jhr"
    std::size_t hdr_pos = 0;   // of its packed header in the packed headers
    std::size_t txt_pos = 0;   // of its text in the packed texts
};

// A message stored twice, header for header apart from where its text lies,
// with the same subfields and text: the copy an interrupted pack left while
// it moved that message's index record.
bool same_message(const Kept& a, const Kept& b, const std::string& hdr_buf,
                  const std::string& txt_buf) {
    JamHdr x = a.hdr, y = b.hdr;
    x.txt_offset = y.txt_offset = 0;
    unsigned char ix[HDR_SIZE], iy[HDR_SIZE];
    pack_jam_hdr(x, ix);
    pack_jam_hdr(y, iy);
    return std::memcmp(ix, iy, HDR_SIZE) == 0 &&
           hdr_buf.compare(a.sub_offset, a.hdr.subfield_len, hdr_buf, b.sub_offset,
                           b.hdr.subfield_len) == 0 &&
           txt_buf.compare(a.hdr.txt_offset, a.hdr.txt_len, txt_buf, b.hdr.txt_offset,
                           b.hdr.txt_len) == 0;
}

// The packed headers with their subfields, each text placed at `txt_base`
// plus its packed position.
std::string packed_headers(const std::vector<Kept>& kept, const std::string& hdr_buf,
                           const Renumbering& by_number, std::uint32_t txt_base) {
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        JamHdr hdr = kept[i].hdr;
        hdr.msg_num = static_cast<std::uint32_t>(i + 1);
        hdr.txt_offset = txt_base + static_cast<std::uint32_t>(kept[i].txt_pos);
        // Reply links follow the new numbers; a link to a message that is
        // gone is cleared.
        hdr.reply_to = map_exact(by_number, hdr.reply_to);
        hdr.reply_1st = map_exact(by_number, hdr.reply_1st);
        hdr.reply_next = map_exact(by_number, hdr.reply_next);
        unsigned char image[HDR_SIZE];
        pack_jam_hdr(hdr, image);
        out.append(reinterpret_cast<const char*>(image), HDR_SIZE);
        out.append(hdr_buf, kept[i].sub_offset, hdr.subfield_len);
    }
    return out;
}

// One pack of a base, under its lock from the first read to the last cut.
struct PackRun {
    explicit PackRun(JamHandle& handle) : h(handle) {}
    JamHandle& h;
    std::string hdr_buf, txt_buf, idx_buf;  // the files as they were
    JamHdrInfo info;
    std::uint32_t base = 1;   // number of the first index record
    std::size_t records = 0;  // in the old index
    bool chat = false;
    std::size_t step = 1;     // a "3" on the progress line every `step` records
    // Lastread pointers hold the numbers readers saw (index positions);
    // reply links hold the numbers stored in the headers. In a sound base
    // they are the same; after an interrupted pack only the second are.
    Renumbering by_slot, by_number;
    std::vector<Kept> kept;
    std::size_t hdr_total = 0, txt_total = 0;
    std::string packed_txt, front_hdr, front_idx;  // the packed files (less the header info)
};

Status read_files(PackRun& p) {
    try {
        if (!read_whole(p.h.txt_fd(), p.txt_buf)) return fail(JAM_ERR_READ);
    } catch (const std::bad_alloc&) {
        write_log(0, "jam_pack error: low memo allocating txt_buf\n");
        return fail(JAM_ERR_MEMORY);
    }
    try {
        if (!read_whole(p.h.hdr_fd(), p.hdr_buf) || !read_whole(p.h.idx_fd(), p.idx_buf))
            return fail(JAM_ERR_READ);
    } catch (const std::bad_alloc&) {
        write_log(0, "jam_pack error: low memo allocating hdr_buf\n");
        return fail(JAM_ERR_MEMORY);
    }
    if (p.hdr_buf.size() < HDRINFO_SIZE) return fail(JAM_ERR_READ);
    unpack_jam_hdrinfo(reinterpret_cast<const unsigned char*>(p.hdr_buf.data()), p.info);
    p.base = p.info.base_msg_num == 0 ? 1 : p.info.base_msg_num;
    p.records = p.idx_buf.size() / IDX_SIZE;
    return Status();
}

void start_progress(PackRun& p, const std::string& tag) {
    std::string line = strprintf("\npacking JAM base (%s) ", upper(tag).c_str());
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    long room = 70 - static_cast<long>(line.size());
    if (room > 0) p.step = std::max<std::size_t>(1, p.records / static_cast<std::size_t>(room));
    else p.step = std::max<std::size_t>(1, p.records);
}

// Index record `r`: kept (appended to p.kept with its new number), passed
// over (none, deleted, or the second copy of a message), or a base that
// cannot be packed.
Status take_record(PackRun& p, std::size_t r, std::map<std::uint32_t, std::size_t>& number_seen) {
    JamIdx idx;
    unpack_jam_idx(reinterpret_cast<const unsigned char*>(p.idx_buf.data() + r * IDX_SIZE), idx);
    if (idx.hdr_offset == kJamNone) return Status();
    const std::uint64_t hoff = idx.hdr_offset;
    if (hoff < HDRINFO_SIZE || hoff + HDR_SIZE > p.hdr_buf.size()) return fail(JAM_ERR_SEEK);
    Kept k{r, idx.user_crc, JamHdr{}, static_cast<std::size_t>(hoff + HDR_SIZE)};
    unpack_jam_hdr(reinterpret_cast<const unsigned char*>(p.hdr_buf.data()) + hoff, k.hdr);
    if (!jam_signature_ok(k.hdr.signature)) return fail(JAM_ERR_SIGNATURE);
    if (k.hdr.revision != kJamRevision) return fail(JAM_ERR_REVISION);
    if (k.hdr.attribute & JAM_DELETED) return Status();
    if (hoff + HDR_SIZE + k.hdr.subfield_len > p.hdr_buf.size() ||
        static_cast<std::uint64_t>(k.hdr.txt_offset) + k.hdr.txt_len > p.txt_buf.size())
        return fail(JAM_ERR_READ);
    if (k.hdr.msg_num != 0) {
        auto seen = number_seen.find(k.hdr.msg_num);
        if (seen != number_seen.end() &&
            same_message(p.kept[seen->second], k, p.hdr_buf, p.txt_buf)) {
            write_log(1, "jam_pack: message %u stored twice, one copy dropped\n",
                      static_cast<unsigned>(k.hdr.msg_num));
            return Status();
        }
        number_seen.emplace(k.hdr.msg_num, p.kept.size());
    }
    const auto number = static_cast<std::uint32_t>(p.kept.size() + 1);
    p.by_slot[static_cast<std::uint32_t>(p.base + r)] = number;
    p.by_number.emplace(k.hdr.msg_num != 0 ? k.hdr.msg_num : static_cast<std::uint32_t>(p.base + r),
                        number);
    k.hdr_pos = p.hdr_total;
    k.txt_pos = p.txt_total;
    p.hdr_total += HDR_SIZE + k.hdr.subfield_len;
    p.txt_total += k.hdr.txt_len;
    p.kept.push_back(k);
    return Status();
}

// The messages kept, in index order, with their new numbers and places.
Status choose_kept(PackRun& p) {
    std::map<std::uint32_t, std::size_t> number_seen;  // stored number -> kept entry
    try {
        for (std::size_t r = 0; r < p.records; ++r) {
            if (p.chat && (r + 1) % p.step == 0) {
                std::fputc('3', stdout);
                std::fflush(stdout);
            }
            Status st = take_record(p, r, number_seen);
            if (!st.ok()) return st;
        }
    } catch (const std::bad_alloc&) {
        write_log(0, "jam_pack error: low memo allocating idx\n");
        return fail(JAM_ERR_MEMORY);
    }
    if (HDRINFO_SIZE + p.hdr_total > kJamNone || p.txt_total > kJamNone) return fail(JAM_ERR_WRITE);
    return Status();
}

// The packed texts, headers and index as they go to the front of the files.
Status build_front(PackRun& p) {
    try {
        p.packed_txt.reserve(p.txt_total);
        for (const Kept& k : p.kept)
            p.packed_txt.append(p.txt_buf, k.hdr.txt_offset, k.hdr.txt_len);
        p.front_hdr = packed_headers(p.kept, p.hdr_buf, p.by_number, 0);
        for (const Kept& k : p.kept)
            p.front_idx += idx_image(
                JamIdx{k.user_crc, static_cast<std::uint32_t>(HDRINFO_SIZE + k.hdr_pos)});
    } catch (const std::bad_alloc&) {
        write_log(0, "jam_pack error: low memo allocating idx\n");
        return fail(JAM_ERR_MEMORY);
    }
    return Status();
}

// First the packed copies behind everything in use, and the index switched
// to them in one write; every record of a message not kept is killed, so
// that nothing refers to the front any more.
Status write_behind(PackRun& p) {
    const std::size_t back_txt = std::max(p.txt_buf.size(), p.packed_txt.size());
    const std::size_t back_hdr = std::max(p.hdr_buf.size(), HDRINFO_SIZE + p.front_hdr.size());
    if (back_txt + p.packed_txt.size() > kJamNone || back_hdr + p.front_hdr.size() > kJamNone)
        return fail(JAM_ERR_WRITE);
    std::string back_idx;
    try {
        back_idx.reserve(p.records * IDX_SIZE);
        std::size_t next = 0;
        for (std::size_t r = 0; r < p.records; ++r) {
            if (next < p.kept.size() && p.kept[next].slot == r) {
                const Kept& k = p.kept[next];
                back_idx += idx_image(
                    JamIdx{k.user_crc, static_cast<std::uint32_t>(back_hdr + k.hdr_pos)});
                ++next;
            } else {
                back_idx += idx_image(kKilled);
            }
        }
    } catch (const std::bad_alloc&) {
        write_log(0, "jam_pack error: low memo allocating idx\n");
        return fail(JAM_ERR_MEMORY);
    }
    if (!write_at(p.h.txt_fd(), static_cast<std::int64_t>(back_txt), p.packed_txt))
        return write_failed(".jdt");
    if (!write_at(p.h.hdr_fd(), static_cast<std::int64_t>(back_hdr),
                  packed_headers(p.kept, p.hdr_buf, p.by_number,
                                 static_cast<std::uint32_t>(back_txt))))
        return write_failed(".jhr");
    if (!write_at(p.h.idx_fd(), 0, back_idx)) return write_failed(".jdx");
    return Status();
}

// Then the same at the front, and the index records moved one by one: each
// is written at its packed place before its old place is killed, so a
// message is never without a record.
Status write_front(PackRun& p) {
    if (!write_at(p.h.txt_fd(), 0, p.packed_txt)) return write_failed(".jdt");
    if (!write_at(p.h.hdr_fd(), HDRINFO_SIZE, p.front_hdr)) return write_failed(".jhr");
    for (std::size_t i = 0; i < p.kept.size(); ++i) {
        const auto at = static_cast<std::int64_t>(i * IDX_SIZE);
        if (!write_at(p.h.idx_fd(), at, p.front_idx.substr(i * IDX_SIZE, IDX_SIZE)))
            return write_failed(".jdx");
        if (p.kept[i].slot != i &&
            !write_at(p.h.idx_fd(), static_cast<std::int64_t>(p.kept[i].slot * IDX_SIZE),
                      idx_image(kKilled)))
            return write_failed(".jdx");
    }
    return Status();
}

// The header info of the packed base, when it is not already the one on disk.
Status write_packed_info(PackRun& p) {
    JamHdrInfo packed_info = p.info;
    packed_info.active_msgs = static_cast<std::uint32_t>(p.kept.size());
    packed_info.mod_counter = 0;
    packed_info.base_msg_num = 1;
    unsigned char info_image[HDRINFO_SIZE];
    pack_jam_hdrinfo(packed_info, info_image);
    const std::string packed_info_image(reinterpret_cast<const char*>(info_image), HDRINFO_SIZE);
    if (p.hdr_buf.compare(0, HDRINFO_SIZE, packed_info_image) != 0 &&
        !write_at(p.h.hdr_fd(), 0, packed_info_image))
        return write_failed(".jhr");
    return Status();
}

// Only what nothing refers to any more is cut off.
Status cut_tails(PackRun& p, const std::string& base_path) {
    if (!cut_to(p.h.idx_fd(), p.front_idx.size())) {
        write_log(0, "jam_pack: error truncating *.jdx file\n");
        return fail(JAM_ERR_MEMORY);
    }
    if (!cut_to(p.h.hdr_fd(), HDRINFO_SIZE + p.front_hdr.size())) {
        write_log(0, "jam_pack: error truncating *.jhr file\n");
        std::fprintf(stderr, "%s.jhr: %s\n", base_path.c_str(), std::strerror(errno));
        return fail(JAM_ERR_MEMORY);
    }
    if (!cut_to(p.h.txt_fd(), p.packed_txt.size())) {
        write_log(0, "jam_pack: error truncating *.jdt file\n");
        return fail(JAM_ERR_MEMORY);
    }
    return Status();
}

void report_packed(const PackRun& p, const std::string& tag, std::int64_t old_txt_size) {
    std::string line = strprintf("JAM area: %s.  Original size= %ld. Packed size= %ld.\n",
                                 tag.c_str(), static_cast<long>(old_txt_size),
                                 static_cast<long>(p.packed_txt.size()));
    std::fputs(" done.\n", stdout);
    std::fputs(line.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    write_log(1, "%s", line.c_str());
}

// The packed base written over the old one, in the order that keeps it
// readable at every moment.
Status write_packed(PackRun& p, const std::string& base_path) {
    const bool already_packed =
        p.idx_buf == p.front_idx && p.txt_buf == p.packed_txt &&
        p.hdr_buf.compare(HDRINFO_SIZE, std::string::npos, p.front_hdr) == 0;
    Status st;
    if (!already_packed) {
        st = write_behind(p);
        if (st.ok()) st = write_front(p);
    }
    if (st.ok()) st = write_packed_info(p);
    if (st.ok()) st = cut_tails(p, base_path);
    return st;
}

}  // namespace

Status jam_pack(const Config& cfg, const std::string& tag, const std::string& base_path) {
    JamHandle h;
    if (!open_jam(base_path, h)) return fail(h.error);
    JamHdrInfo info;
    if (pread_jam_hdrinfo(h.hdr_fd(), 0, info) != static_cast<long>(HDRINFO_SIZE))
        return fail(JAM_ERR_READ);
    // The lock is kept until the files are complete again: another program
    // must never add to a base while it is being packed.
    if (!jam_lock(h)) return fail(JAM_ERR_LOCK);
    struct Unlock {
        JamHandle& h;
        ~Unlock() { jam_unlock(h, false); }
    } unlock{h};

    const std::int64_t old_txt_size = file_length(h.txt_fd());
    if (old_txt_size == 0) {
        write_log(3, "jam_pack: nothing to do\n");
        return Status();
    }
    PackRun p(h);
    Status st = read_files(p);
    if (!st.ok()) return st;
    p.chat = cfg.settings.chat;
    if (p.chat) start_progress(p, tag);
    st = choose_kept(p);
    if (st.ok()) st = build_front(p);
    if (st.ok()) st = write_packed(p, base_path);
    if (!st.ok()) return st;
    remap_lastread(base_path + ".jlr", p.by_slot);
    if (p.chat) report_packed(p, tag, old_txt_size);
    return h.error == JAM_OK ? Status() : Status::failed(h.error);
}

}  // namespace qordep
