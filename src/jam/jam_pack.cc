// Packing a JAM base.
#include "jam/jam_pack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <unistd.h>

#include "core/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "jam/jam_base.h"
#include "jam/jam_format.h"

namespace qordep {

namespace {

// Rewrites a JAM base so that it holds just its live messages, numbered from 1 without gaps.
// jam_pack locks the base, reads its three files into memory and walks the index in order,
// building new images of header, text and index. The walk also fills a map from old to new
// numbers, which then serves the reply links and the lastread pointers, each with its own lookup
// rule. The files are written only when all images are complete, so a record that fails a check
// ends the pack with the base unchanged.
bool read_whole(int fd, std::string& out) {
    std::int64_t len = file_length(fd);
    if (len < 0) return false;
    out.assign(static_cast<std::size_t>(len), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t r = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// Overwrites from offset 0, resuming after short writes and interrupted calls. It does not shorten
// the file: when the data is smaller than before, the caller must cut the old tail off afterwards.
bool write_whole(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t r = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// Old message number -> new one; a number that is gone maps to the nearest
// kept message below it (0 when none), as a reader's pointer should.
std::uint32_t map_down(const std::map<std::uint32_t, std::uint32_t>& renum, std::uint32_t old) {
    // With the map {1->1, 3->2}, old 2 finds key 3, steps back to key 1 and gives 1; old 9 finds
    // the end and gives 2. Old 0 finds the first key, has nothing below it and gives 0.
    auto it = renum.upper_bound(old);
    if (it == renum.begin()) return 0;
    return std::prev(it)->second;
}

// Unlike map_down, a number that is gone gives 0 here, since a reply link must not end up at an
// unrelated neighbour.
std::uint32_t map_exact(const std::map<std::uint32_t, std::uint32_t>& renum, std::uint32_t old) {
    auto it = renum.find(old);
    return it == renum.end() ? 0 : it->second;
}

// Rewrites the two message numbers at bytes 8 and 12 of each lastread record and keeps the other
// bytes. The length stays the same, so no cut is needed. A missing or empty file is left alone, as
// is a tail shorter than one record.
void remap_lastread(const std::string& path,
                    const std::map<std::uint32_t, std::uint32_t>& renum) {
    std::optional<std::string> found = find_name(path);
    if (!found) return;
    int fd = open_fd(*found, O_RDWR);
    if (fd < 0) return;
    std::string data;
    if (read_whole(fd, data) && !data.empty()) {
        for (std::size_t off = 0; off + LASTREAD_SIZE <= data.size(); off += LASTREAD_SIZE) {
            auto* p = reinterpret_cast<unsigned char*>(data.data() + off);
            put_le32(p + 8, map_down(renum, get_le32(p + 8)));
            put_le32(p + 12, map_down(renum, get_le32(p + 12)));
        }
        write_whole(fd, data);
    }
    ::close(fd);
}

// Returns 0 so that jam_pack can set the error code and leave in one statement.
int fail(int code) {
    jam_error() = code;
    return 0;
}

}  // namespace

// Returns 1 on success, also when there was nothing to pack, and 0 on failure with the reason in
// jam_error().
int jam_pack(const std::string& tag, const std::string& base_path) {
    jam_error() = JAM_OK;
    JamHandle h;
    if (!open_jam(base_path, h)) return 0;
    JamHdrInfo info;
    if (pread_jam_hdrinfo(h.hdr_fd, 0, info) != static_cast<long>(HDRINFO_SIZE))
        return fail(JAM_ERR_READ);
    // A stored first number of 0 counts as 1, so index slot 0 is then message 1.
    const std::uint32_t base = info.base_msg_num == 0 ? 1 : info.base_msg_num;
    // The lock is kept until the files are complete again: another program
    // must never see a half-written base.
    if (!jam_lock(h)) return 0;
    // Releases the lock on every return below. It is declared after h and so destroyed before it,
    // while the handle still exists.
    struct Unlock {
        JamHandle& h;
        ~Unlock() { jam_unlock(h, false); }
    } unlock{h};

    // An empty text file ends the pack as a success before anything is read or rewritten. A
    // negative length goes on to read_whole, which reports the failure.
    const std::int64_t old_txt_size = file_length(h.txt_fd);
    if (old_txt_size == 0) {
        write_log(3, "jam_pack: nothing to do\n");
        return 1;
    }

    std::string hdr_buf, txt_buf, idx_buf;
    std::string new_hdr, new_txt, new_idx;
    try {
        if (!read_whole(h.txt_fd, txt_buf) || !read_whole(h.hdr_fd, hdr_buf) ||
            !read_whole(h.idx_fd, idx_buf))
            return fail(JAM_ERR_READ);
        new_hdr.reserve(hdr_buf.size());
        new_txt.reserve(txt_buf.size());
        new_idx.reserve(idx_buf.size());
    } catch (const std::bad_alloc&) {
        write_log(0, "jam_pack error: low memo allocating txt_buf\n");
        return fail(JAM_ERR_MEMORY);
    }
    if (hdr_buf.size() < HDRINFO_SIZE) return fail(JAM_ERR_READ);
    // Unpacked again from the copy read under the lock, because this structure is what gets
    // written back.
    unpack_jam_hdrinfo(reinterpret_cast<const unsigned char*>(hdr_buf.data()), info);

    const bool chat = settings().chat;
    const std::size_t records = idx_buf.size() / IDX_SIZE;
    std::size_t step = 1;
    if (chat) {
        std::string line = strprintf("\npacking JAM base (%s) ", upper(tag).c_str());
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        long room = 70 - static_cast<long>(line.size());
        // Spreads the progress marks over the rest of a 70-column line: 400 records with 40
        // columns free give a step of 10. The minimum of 1 keeps the modulo in the loop from
        // dividing by zero.
        if (room > 0) step = std::max<std::size_t>(1, records / static_cast<std::size_t>(room));
        else step = std::max<std::size_t>(1, records);
    }

    std::map<std::uint32_t, std::uint32_t> renum;
    struct Kept {
        std::size_t hdr_pos;  // of the packed header in new_hdr
    };
    std::vector<Kept> kept;
    std::uint32_t count = 0;
    const auto* hdr_bytes = reinterpret_cast<const unsigned char*>(hdr_buf.data());
    for (std::size_t r = 0; r < records; ++r) {
        if (chat && (r + 1) % step == 0) {
            std::fputc('3', stdout);
            std::fflush(stdout);
        }
        JamIdx idx;
        unpack_jam_idx(reinterpret_cast<const unsigned char*>(idx_buf.data() + r * IDX_SIZE), idx);
        // A skipped slot still uses up its old number, because r moves on while count does not.
        if (idx.hdr_offset == kJamNone) continue;
        // Held in 64 bits so that the sums in the range checks cannot wrap around.
        const std::uint64_t hoff = idx.hdr_offset;
        if (hoff < HDRINFO_SIZE || hoff + HDR_SIZE > hdr_buf.size()) return fail(JAM_ERR_SEEK);
        JamHdr hdr;
        unpack_jam_hdr(hdr_bytes + hoff, hdr);
        if (!jam_signature_ok(hdr.signature)) return fail(JAM_ERR_SIGNATURE);
        if (hdr.revision != kJamRevision) return fail(JAM_ERR_REVISION);
        if (hdr.attribute & JAM_DELETED) continue;
        // Checked only for messages that are kept, and before the copies below rely on these
        // lengths.
        if (hoff + HDR_SIZE + hdr.subfield_len > hdr_buf.size() ||
            static_cast<std::uint64_t>(hdr.txt_offset) + hdr.txt_len > txt_buf.size())
            return fail(JAM_ERR_READ);
        ++count;
        // The old number comes from the slot, not from the header. With base 1 and slot 1 deleted,
        // slots 0 and 2 give 1->1 and 3->2.
        renum[static_cast<std::uint32_t>(base + r)] = count;
        try {
            // Saved first, because the header field is overwritten with the new position before
            // the text is copied.
            const std::size_t old_txt_offset = hdr.txt_offset;
            hdr.msg_num = count;
            hdr.txt_offset = static_cast<std::uint32_t>(new_txt.size());
            new_txt.append(txt_buf, old_txt_offset, hdr.txt_len);
            // new_hdr does not yet contain the header info block, so its size is added here: the
            // first kept header lands at HDRINFO_SIZE exactly.
            JamIdx out{idx.user_crc,
                       static_cast<std::uint32_t>(HDRINFO_SIZE + new_hdr.size())};
            unsigned char rec[IDX_SIZE];
            pack_jam_idx(out, rec);
            new_idx.append(reinterpret_cast<const char*>(rec), IDX_SIZE);
            kept.push_back({new_hdr.size()});
            unsigned char image[HDR_SIZE];
            pack_jam_hdr(hdr, image);
            new_hdr.append(reinterpret_cast<const char*>(image), HDR_SIZE);
            new_hdr.append(hdr_buf, static_cast<std::size_t>(hoff + HDR_SIZE), hdr.subfield_len);
        } catch (const std::bad_alloc&) {
            write_log(0, "jam_pack error: low memo allocating idx\n");
            return fail(JAM_ERR_MEMORY);
        }
    }
    // Reply links follow the new numbers; a link to a message that is gone
    // is cleared.
    for (const Kept& k : kept) {
        auto* p = reinterpret_cast<unsigned char*>(new_hdr.data() + k.hdr_pos);
        for (std::size_t field : {24, 28, 32})
            put_le32(p + field, map_exact(renum, get_le32(p + field)));
    }

    info.active_msgs = count;
    info.mod_counter = 0;
    // Matches the numbers given above: message n now stands in index slot n - 1.
    info.base_msg_num = 1;
    unsigned char info_image[HDRINFO_SIZE];
    pack_jam_hdrinfo(info, info_image);
    // Must come after the link pass, because hdr_pos counts from the start of new_hdr without this
    // block.
    new_hdr.insert(0, reinterpret_cast<const char*>(info_image), HDRINFO_SIZE);

    // Each file is written whole in place and only then cut to its new
    // length, so a failed write never leaves a file truncated and empty.
    if (!write_whole(h.hdr_fd, new_hdr)) return fail(JAM_ERR_WRITE);
    if (set_file_size(h.hdr_fd, static_cast<std::int64_t>(new_hdr.size())) != 0) {
        write_log(0, "jam_pack: error truncating *.jhr file\n");
        std::fprintf(stderr, "%s.jhr: %s\n", base_path.c_str(), std::strerror(errno));
        return fail(JAM_ERR_MEMORY);
    }
    if (!write_whole(h.idx_fd, new_idx)) return fail(JAM_ERR_WRITE);
    if (set_file_size(h.idx_fd, static_cast<std::int64_t>(new_idx.size())) != 0) {
        write_log(0, "jam_pack: error truncating *.jdx file\n");
        return fail(JAM_ERR_MEMORY);
    }
    if (!write_whole(h.txt_fd, new_txt)) return fail(JAM_ERR_WRITE);
    if (set_file_size(h.txt_fd, static_cast<std::int64_t>(new_txt.size())) != 0) {
        write_log(0, "jam_pack: error truncating *.jdt file\n");
        return fail(JAM_ERR_MEMORY);
    }
    // Done last, so the pointers move to the new numbers only once all three files hold them.
    remap_lastread(base_path + ".jlr", renum);

    if (chat) {
        std::string line = strprintf("JAM area: %s.  Original size= %ld. Packed size= %ld.\n",
                                     tag.c_str(), static_cast<long>(old_txt_size),
                                     static_cast<long>(new_txt.size()));
        std::fputs(" done.\n", stdout);
        std::fputs(line.c_str(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
        write_log(1, "%s", line.c_str());
    }
    return jam_error() == JAM_OK ? 1 : 0;
}

}  // namespace qordep
