/*
 * Turns nodelist texts into the index that look-ups scan and the control file that tells whether
 * it is still current. ndl_build reads each file once for its lines, gathering index records and
 * statistics, and again for its checksum. Both outputs grow in memory and are written after the
 * last file, so an unreadable nodelist leaves the existing pair untouched.
 */
#include "nodelist/ndl_index.h"

#include <cstdio>

#include "base/crc32.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "nodelist/line_reader.h"
#include "nodelist/ndl_format.h"
#include "nodelist/nodelist_line.h"

namespace qordep {

namespace {

// fgets with a buffer of 255 bytes.
constexpr std::size_t kLineLimit = 254;

// Tallies of one nodelist file; they feed the printed statistics and do not affect the index.
struct Counts {
    int zones = 0, regions = 0, hosts = 0, hubs = 0, nodes = 0, pvt = 0, hold = 0, down = 0;
};

void say(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    write_log_text(4, text);
}

}  // namespace

std::string ndl_index_path(const std::string& dir, const std::string& name) {
    return dir + "nodeidx." + name;
}

std::string ndl_control_path(const std::string& dir, const std::string& name) {
    return dir + "nodeinc." + name;
}

bool ndl_build(const std::vector<std::string>& files, const std::string& dir,
               const std::string& name) {
    const std::string idx_path = ndl_index_path(dir, name);
    const std::string inc_path = ndl_control_path(dir, name);
    std::string idx, inc;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string path = dir + files[i];
        LineReader in;
        if (!in.open(path)) {
            write_log(0, "ndl_build: error opening nodelist file `%s'\n", path.c_str());
            return false;
        }
        Counts n;
        std::string line;
        NodelistLine nl;
        while (in.next(line, kLineLimit)) {
            if (line[0] == ';') continue;
            if (line.back() == '\n') line.pop_back();
            // An empty line of a CRLF file still holds its carriage return here, so a single
            // character counts as empty too.
            if (line.size() <= 1) continue;
            const LineSplit split = split_nodelist_line(line, nl);
            if (split == LineSplit::NoComma) {
                write_log(3, "ndl_build: error parsing string `%s'\n", line.c_str());
                continue;
            }
            if (split == LineSplit::NotNumeric) continue;
            // Stays negative for lines that are counted but not indexed: hubs and nodes are found
            // by reading on from their net's line.
            int kind = -1;
            switch (nl.cls) {
            case 'Z': ++n.zones; kind = NDL_ZONE; break;
            case 'R': ++n.regions; kind = NDL_REGION; break;
            case 's': ++n.hosts; kind = NDL_HOST; break;
            case 'b': ++n.hubs; break;
            case 'l': ++n.hold; break;
            case 'P': ++n.pvt; break;
            case 'D': ++n.down; break;
            case '\0': ++n.nodes; break;
            default: break;
            }
            if (kind < 0) continue;
            NdlIdxRec rec;
            rec.kind = static_cast<std::uint8_t>(kind);
            rec.number = static_cast<std::uint16_t>(nl.number);
            // The position in the files list, from 1, ties the record to its control record: the
            // third file gets 3, whose record starts at byte 34.
            rec.file_number = static_cast<std::uint8_t>(i + 1);
            // The offset of the line just read, so it has to be taken before the next call of
            // next.
            rec.offset = static_cast<std::uint32_t>(in.piece_offset());
            unsigned char buf[kNdlIdxRecSize];
            encode_ndl_idx(rec, buf);
            idx.append(reinterpret_cast<const char*>(buf), sizeof buf);
        }
        in.close();
        say(strprintf("%s:\n", files[i].c_str()));
        say(strprintf("         found %d zones, %d regions, %d hosts, %d hubs, %d nodes\n",
                      n.zones, n.regions, n.hosts, n.hubs, n.nodes));
        say(strprintf("         Pvt:%d Hold:%d Down:%d\n", n.pvt, n.hold, n.down));
        // Appended even for a file that gave no index records, since both the look-up and
        // index_is_current find control records by position.
        inc += encode_ndl_inc(files[i], crc32_file(path));
    }
    // The control file goes last: until it is in place the old one, which
    // no longer matches the nodelists, makes the next start rebuild.
    if (!write_file_atomic(idx_path, idx)) {
        write_log(0, "ndl_build: error creating index file `%s'\n", idx_path.c_str());
        return false;
    }
    if (!write_file_atomic(inc_path, inc)) {
        write_log(0, "ndl_build: error creating index file `%s'\n", inc_path.c_str());
        return false;
    }
    return true;
}

}  // namespace qordep
