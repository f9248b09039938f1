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

    std::string hdr_buf, txt_buf, idx_buf;
    try {
        if (!read_whole(h.txt_fd(), txt_buf)) return fail(JAM_ERR_READ);
    } catch (const std::bad_alloc&) {
        write_log(0, "jam_pack error: low memo allocating txt_buf\n");
        return fail(JAM_ERR_MEMORY);
    }
    try {
        if (!read_whole(h.hdr_fd(), hdr_buf) || !read_whole(h.idx_fd(), idx_buf))
            return fail(JAM_ERR_READ);
    } catch (const std::bad_alloc&) {
        write_log(0, "jam_pack error: low memo allocating hdr_buf\n");
        return fail(JAM_ERR_MEMORY);
    }
    if (hdr_buf.size() < HDRINFO_SIZE) return fail(JAM_ERR_READ);
    unpack_jam_hdrinfo(reinterpret_cast<const unsigned char*>(hdr_buf.data()), info);
    const std::uint32_t base = info.base_msg_num == 0 ? 1 : info.base_msg_num;

    const bool chat = cfg.settings.chat;
    const std::size_t records = idx_buf.size() / IDX_SIZE;
    std::size_t step = 1;
    if (chat) {
        std::string line = strprintf("\npacking JAM base (%s) ", upper(tag).c_str());
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        long room = 70 - static_cast<long>(line.size());
        if (room > 0) step = std::max<std::size_t>(1, records / static_cast<std::size_t>(room));
        else step = std::max<std::size_t>(1, records);
    }

    // Lastread pointers hold the numbers readers saw (index positions);
    // reply links hold the numbers stored in the headers. In a sound base
    // they are the same; after an interrupted pack only the second are.
    Renumbering by_slot, by_number;
    std::map<std::uint32_t, std::size_t> number_seen;  // stored number -> kept entry
    std::vector<Kept> kept;
    std::size_t hdr_total = 0, txt_total = 0;
    const auto* hdr_bytes = reinterpret_cast<const unsigned char*>(hdr_buf.data());
    try {
        for (std::size_t r = 0; r < records; ++r) {
            if (chat && (r + 1) % step == 0) {
                std::fputc('3', stdout);
                std::fflush(stdout);
            }
            JamIdx idx;
            unpack_jam_idx(reinterpret_cast<const unsigned char*>(idx_buf.data() + r * IDX_SIZE),
                           idx);
            if (idx.hdr_offset == kJamNone) continue;
            const std::uint64_t hoff = idx.hdr_offset;
            if (hoff < HDRINFO_SIZE || hoff + HDR_SIZE > hdr_buf.size())
                return fail(JAM_ERR_SEEK);
            Kept k{r, idx.user_crc, JamHdr{}, static_cast<std::size_t>(hoff + HDR_SIZE)};
            unpack_jam_hdr(hdr_bytes + hoff, k.hdr);
            if (!jam_signature_ok(k.hdr.signature)) return fail(JAM_ERR_SIGNATURE);
            if (k.hdr.revision != kJamRevision) return fail(JAM_ERR_REVISION);
            if (k.hdr.attribute & JAM_DELETED) continue;
            if (hoff + HDR_SIZE + k.hdr.subfield_len > hdr_buf.size() ||
                static_cast<std::uint64_t>(k.hdr.txt_offset) + k.hdr.txt_len > txt_buf.size())
                return fail(JAM_ERR_READ);
            if (k.hdr.msg_num != 0) {
                auto seen = number_seen.find(k.hdr.msg_num);
                if (seen != number_seen.end() &&
                    same_message(kept[seen->second], k, hdr_buf, txt_buf)) {
                    write_log(1, "jam_pack: message %u stored twice, one copy dropped\n",
                              static_cast<unsigned>(k.hdr.msg_num));
                    continue;
                }
                number_seen.emplace(k.hdr.msg_num, kept.size());
            }
            const auto number = static_cast<std::uint32_t>(kept.size() + 1);
            by_slot[static_cast<std::uint32_t>(base + r)] = number;
            by_number.emplace(k.hdr.msg_num != 0 ? k.hdr.msg_num
                                                 : static_cast<std::uint32_t>(base + r),
                              number);
            k.hdr_pos = hdr_total;
            k.txt_pos = txt_total;
            hdr_total += HDR_SIZE + k.hdr.subfield_len;
            txt_total += k.hdr.txt_len;
            kept.push_back(k);
        }
    } catch (const std::bad_alloc&) {
        write_log(0, "jam_pack error: low memo allocating idx\n");
        return fail(JAM_ERR_MEMORY);
    }
    if (HDRINFO_SIZE + hdr_total > kJamNone || txt_total > kJamNone) return fail(JAM_ERR_WRITE);

    std::string packed_txt, front_hdr, front_idx;
    try {
        packed_txt.reserve(txt_total);
        for (const Kept& k : kept) packed_txt.append(txt_buf, k.hdr.txt_offset, k.hdr.txt_len);
        front_hdr = packed_headers(kept, hdr_buf, by_number, 0);
        for (const Kept& k : kept)
            front_idx += idx_image(
                JamIdx{k.user_crc, static_cast<std::uint32_t>(HDRINFO_SIZE + k.hdr_pos)});
    } catch (const std::bad_alloc&) {
        write_log(0, "jam_pack error: low memo allocating idx\n");
        return fail(JAM_ERR_MEMORY);
    }

    JamHdrInfo packed_info = info;
    packed_info.active_msgs = static_cast<std::uint32_t>(kept.size());
    packed_info.mod_counter = 0;
    packed_info.base_msg_num = 1;
    unsigned char info_image[HDRINFO_SIZE];
    pack_jam_hdrinfo(packed_info, info_image);
    const std::string packed_info_image(reinterpret_cast<const char*>(info_image), HDRINFO_SIZE);

    const bool already_packed = idx_buf == front_idx && txt_buf == packed_txt &&
                                hdr_buf.compare(HDRINFO_SIZE, std::string::npos, front_hdr) == 0;
    if (!already_packed) {
        // First the packed copies behind everything in use, and the index
        // switched to them in one write; every record of a message not kept
        // is killed, so that nothing refers to the front any more.
        const std::size_t back_txt = std::max(txt_buf.size(), packed_txt.size());
        const std::size_t back_hdr = std::max(hdr_buf.size(), HDRINFO_SIZE + front_hdr.size());
        if (back_txt + packed_txt.size() > kJamNone || back_hdr + front_hdr.size() > kJamNone)
            return fail(JAM_ERR_WRITE);
        std::string back_idx;
        try {
            back_idx.reserve(records * IDX_SIZE);
            std::size_t next = 0;
            for (std::size_t r = 0; r < records; ++r) {
                if (next < kept.size() && kept[next].slot == r) {
                    back_idx += idx_image(JamIdx{
                        kept[next].user_crc,
                        static_cast<std::uint32_t>(back_hdr + kept[next].hdr_pos)});
                    ++next;
                } else {
                    back_idx += idx_image(kKilled);
                }
            }
        } catch (const std::bad_alloc&) {
            write_log(0, "jam_pack error: low memo allocating idx\n");
            return fail(JAM_ERR_MEMORY);
        }
        if (!write_at(h.txt_fd(), static_cast<std::int64_t>(back_txt), packed_txt))
            return write_failed(".jdt");
        if (!write_at(h.hdr_fd(), static_cast<std::int64_t>(back_hdr),
                      packed_headers(kept, hdr_buf, by_number,
                                     static_cast<std::uint32_t>(back_txt))))
            return write_failed(".jhr");
        if (!write_at(h.idx_fd(), 0, back_idx)) return write_failed(".jdx");

        // Then the same at the front, and the index records moved one by
        // one: each is written at its packed place before its old place is
        // killed, so a message is never without a record.
        if (!write_at(h.txt_fd(), 0, packed_txt)) return write_failed(".jdt");
        if (!write_at(h.hdr_fd(), HDRINFO_SIZE, front_hdr)) return write_failed(".jhr");
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto at = static_cast<std::int64_t>(i * IDX_SIZE);
            if (!write_at(h.idx_fd(), at, front_idx.substr(i * IDX_SIZE, IDX_SIZE)))
                return write_failed(".jdx");
            if (kept[i].slot != i &&
                !write_at(h.idx_fd(), static_cast<std::int64_t>(kept[i].slot * IDX_SIZE),
                          idx_image(kKilled)))
                return write_failed(".jdx");
        }
    }
    if (hdr_buf.compare(0, HDRINFO_SIZE, packed_info_image) != 0 &&
        !write_at(h.hdr_fd(), 0, packed_info_image))
        return write_failed(".jhr");

    // Only what nothing refers to any more is cut off.
    if (!cut_to(h.idx_fd(), front_idx.size())) {
        write_log(0, "jam_pack: error truncating *.jdx file\n");
        return fail(JAM_ERR_MEMORY);
    }
    if (!cut_to(h.hdr_fd(), HDRINFO_SIZE + front_hdr.size())) {
        write_log(0, "jam_pack: error truncating *.jhr file\n");
        std::fprintf(stderr, "%s.jhr: %s\n", base_path.c_str(), std::strerror(errno));
        return fail(JAM_ERR_MEMORY);
    }
    if (!cut_to(h.txt_fd(), packed_txt.size())) {
        write_log(0, "jam_pack: error truncating *.jdt file\n");
        return fail(JAM_ERR_MEMORY);
    }
    remap_lastread(base_path + ".jlr", by_slot);

    if (chat) {
        std::string line = strprintf("JAM area: %s.  Original size= %ld. Packed size= %ld.\n",
                                     tag.c_str(), static_cast<long>(old_txt_size),
                                     static_cast<long>(packed_txt.size()));
        std::fputs(" done.\n", stdout);
        std::fputs(line.c_str(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
        write_log(1, "%s", line.c_str());
    }
    return h.error == JAM_OK ? Status() : Status::failed(h.error);
}

}  // namespace qordep
