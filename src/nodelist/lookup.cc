/*
 * Answers whether an address is listed, and under which hub and region, from two kinds of index.
 * For NODELIST blocks, is_listed walks the index records until zone and net match, then goes
 * through node_at and lookup_at to that line of the nodelist text, where ndl_lookup reads on for
 * the node. For VERSION9 blocks, is_v9_listed leaves the search to v9_lookup. The other public
 * functions build on these two. On the NODELIST path the outcome travels in uplink: kNoUplink
 * means not listed, while 0 is a valid hit.
 */
#include "nodelist/lookup.h"

#include <cstdio>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "base/status.h"
#include "base/text.h"
#include "nodelist/line_reader.h"
#include "nodelist/ndl_format.h"
#include "nodelist/ndl_index.h"
#include "nodelist/nodelist_block.h"
#include "nodelist/nodelist_line.h"
#include "nodelist/v9_index.h"

namespace qordep {

namespace {

// ndl_build cuts lines at the same limit, so from an indexed offset on both see the same pieces.
constexpr std::size_t kLineLimit = 254;
constexpr std::size_t kNdlLineMax = 255;

const char* P(const std::string& s) { return s.c_str(); }

// The index files exist since the start-up check; one that vanished since
// ends the run, as a nodelist named in the control file does.
Result<std::string> open_index_file(const std::string& path) {
    std::optional<std::string> data;
    if (is_regular_file(path)) data = read_file(path);
    if (!data)
        return Status::fatal(strprintf("trying to open index file `%s'... failed.\n", P(path)));
    write_log(4, "trying to open index file `%s'... ok.\n", P(path));
    return *data;
}

// Scans the lines of one net from its Zone, Region or Host line on.
bool ndl_lookup(LineReader& in, int net, int node, std::uint16_t& uplink, std::string* found) {
    // Nodes that come before the first hub line of the net have no hub, hence the start at 0.
    uplink = 0;
    std::string line;
    NodelistLine nl;
    while (in.next(line, kLineLimit)) {
        // next returns true just for a non-empty piece, so the first character exists.
        if (line[0] == ';') continue;
        if (line.back() == '\n') line.pop_back();
        if (line.empty()) continue;
        const LineSplit split = split_nodelist_line(line, nl);
        if (split == LineSplit::NoComma) {
            write_log(3, "ndl_lookup: error parsing string `%s'\n", P(line));
            continue;
        }
        if (split == LineSplit::NotNumeric) continue;
        switch (nl.cls) {
        case 'Z':
        case 'R':
        case 's':
            // The first line read is the net's own and must not end the scan. A zone, region or
            // host line with another number does: looking in net 5020, the scan stops at the host
            // line of 5030.
            if (nl.number == net) continue;
            write_log(4, "ndl_lookup: next zone/region/net found, look-up failed\n");
            return false;
        case 'b':
            // The hub number stays in force for the lines after it. After hub 100, node 101 gets
            // uplink 100; the fall-through lets the hub itself be found too, with its own number
            // as uplink.
            uplink = static_cast<std::uint16_t>(nl.number);
            [[fallthrough]];
        case 'P':
        case 'l':
        case '\0':
            if (nl.number != node) continue;
            write_log(4, "ndl_lookup: uplink node # = %d\n", int(uplink));
            // The line feed went before the split; the carriage return of a CRLF file is dropped
            // here, so that the caller gets the bare entry.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (found) *found = cut(line, kNdlLineMax);
            return true;
        default:
            // Other classes, 'D' among them, are passed over even when the number matches, so such
            // a node reads as not found.
            continue;
        }
    }
    return false;
}

enum class NodeResult { Found, NotFound, Error };

// Looks the node up in the nodelist text at an index record.
Result<NodeResult> lookup_at(const NdlIdxRec& rec, const std::string& control, const NodelistDef& d,
                             const Addr& a, std::uint16_t& uplink, std::string* line) {
    // File numbers count from 1; a 0 would wrap the subtraction below.
    if (rec.file_number == 0) {
        write_log(4, "is_listed: seek error in *.inc file\n");
        return NodeResult::Error;
    }
    // File number 3 gives offset 34, and the control file must then hold at least 51 bytes.
    const std::uint64_t at = std::uint64_t(rec.file_number - 1) * kNdlIncRecSize;
    if (at + kNdlIncRecSize > control.size()) {
        write_log(4, "is_listed: read error in *.inc file\n");
        return NodeResult::Error;
    }
    const NdlIncRec inc =
        decode_ndl_inc(reinterpret_cast<const unsigned char*>(control.data() + at));
    const std::string path = d.directory + inc.name;
    write_log(4, "is_listed: got nodelist name: %s\n", P(path));
    LineReader in;
    if (inc.name.empty() || !in.open(path))
        return Status::fatal(strprintf("is_listed: error opening nodelist file `%s'\n", P(path)));
    if (!in.seek(rec.offset)) {
        write_log(4, "is_listed: seek error in nodelist file\n");
        return NodeResult::Error;
    }
    if (!ndl_lookup(in, a.net, a.node, uplink, line)) {
        // ndl_lookup leaves 0 or the last hub in uplink after a miss. is_listed takes a value
        // other than kNoUplink as a hit, so the mark has to be put back.
        uplink = kNoUplink;
        write_log(4, "is_listed: node %d not found in the current region/net (%d)\n", int(a.node),
                  int(a.net));
    } else {
        write_log(4, "is_listed: node found OK (uplink: /%hu)\n", uplink);
    }
    // This says that the net's lines were scanned; whether the node is among them shows in uplink
    // alone.
    return NodeResult::Found;
}

// Node 0 is the net's own line: listed without reading the text.
Result<NodeResult> node_at(const NdlIdxRec& rec, const std::string& control, const NodelistDef& d,
                           const Addr& a, std::uint16_t& uplink, std::string* line) {
    if (a.node == 0) {
        uplink = 0;
        return NodeResult::Found;
    }
    return lookup_at(rec, control, d, a, uplink, line);
}

}  // namespace

// Entries are tried in order until one sets uplink. Region follows the index records as they are
// scanned, so its value means something only when the result is true.
Result<bool> is_listed(const NodelistBlock& block, std::uint16_t main_zone, const Addr& a,
                       std::uint16_t& uplink, std::uint16_t& region, std::string* line) {
    const std::string text = addr_to_str(a);
    write_log(4, "is_listed: nodelist look-up for address: %s\n", P(text));
    write_log(4, "is_listed: current nodelist block name: %s\n", P(block.name));
    // An inactive block leaves uplink and region as the caller had them.
    if (!block.active) return false;
    uplink = kNoUplink;
    for (const NodelistDef& d : block.entries) {
        // Cleared for each entry, so that a region from the previous index is not reported for
        // this one.
        region = 0;
        const Result<std::string> control_file =
            open_index_file(ndl_control_path(d.directory, d.name));
        if (!control_file.ok()) return control_file.status();
        const std::string& control = control_file.value();
        const Result<std::string> index_file = open_index_file(ndl_index_path(d.directory, d.name));
        if (!index_file.ok()) return index_file.status();
        const std::string& index = index_file.value();
        // zone_matched holds from a matching zone record to the next zone record; first is true
        // until one record has been passed; stop ends the scan of this index.
        bool first = true, zone_matched = false, stop = false;
        for (std::size_t pos = 0; pos < index.size() && !stop; pos += kNdlIdxRecSize) {
            // A cut-off last record ends the look-up for the whole block, not just for this entry.
            if (index.size() - pos < kNdlIdxRecSize) return false;
            const NdlIdxRec rec =
                decode_ndl_idx(reinterpret_cast<const unsigned char*>(index.data() + pos));
            Result<NodeResult> r = NodeResult::NotFound;
            if (rec.kind == NDL_ZONE) {
                std::string msg = strprintf("is_listed: zone found: %d -- ", int(rec.number));
                // A net listed directly under its Zone line reports the zone
                // as its region, as the version-9 index does, never a region
                // of an earlier zone.
                region = rec.number;
                if (rec.number == a.zone) {
                    write_log_text(4, msg + "zone ok.\n");
                    zone_matched = true;
                    // The zone line also heads a net of its own number: 2:2/0 and the nodes
                    // directly below the line of zone 2 are found here, not through a host record.
                    if (a.net == rec.number) {
                        r = node_at(rec, control, d, a, uplink, line);
                        stop = true;
                    }
                } else {
                    write_log_text(4, msg + "wrong zone, go on scanning current idx.\n");
                    zone_matched = false;
                }
            } else if (rec.kind == NDL_REGION || rec.kind == NDL_HOST) {
                if (rec.kind == NDL_REGION) region = rec.number;
                bool test_net = zone_matched;
                if (first) {
                    // An index that opens with a region or host line names no zone, so the entry's
                    // own zone applies, or the main zone if that is 0. With entry zone 0 and main
                    // zone 2, address 2:5020/1 goes on to the net test and 1:5020/1 skips this
                    // index.
                    const std::uint16_t expect = d.zone != 0 ? d.zone : main_zone;
                    std::string msg = strprintf(
                        "is_listed: no zone at start, assuming the default (%d) -- ", int(expect));
                    if (a.zone != expect) {
                        write_log_text(4, msg + "wrong zone, go to next idx\n");
                        stop = true;
                        test_net = false;
                    } else {
                        write_log_text(4, msg + "zones match ok.\n");
                        zone_matched = true;
                        test_net = true;
                    }
                }
                if (test_net) {
                    std::string msg =
                        strprintf("is_listed: net/region found: %d -- ", int(rec.number));
                    if (rec.number == a.net) {
                        write_log_text(5, msg + "net or region found ok.\n");
                        r = node_at(rec, control, d, a, uplink, line);
                        // The matching net is the one place searched in this index. If the node is
                        // missing there, uplink is still kNoUplink and the next entry gets its
                        // turn.
                        stop = true;
                    } else {
                        write_log_text(5, msg + "wrong net, go on scanning current idx.\n");
                    }
                }
            }
            if (!r.ok()) return r.status();
            // A bad file number, a short control file or a failed seek ends the block's look-up as
            // not listed, whereas a missing file came back above as a fatal status.
            if (r.value() == NodeResult::Error) return false;
            if (!stop) first = false;
        }
        write_log(4, "is_listed: end of scanning current idx\n");
        if (uplink != kNoUplink) {
            write_log(4, "is_listed: node found, no need to go to next idx\n");
            break;
        }
    }
    write_log(4, "is_listed: done scanning all nodelists\n");
    return uplink != kNoUplink;
}

// The first entry that has the address ends the search, and the outputs are written only then. An
// index that cannot be loaded ends the search of the block without trying later entries.
bool is_v9_listed(const NodelistBlock& block, const Addr& a, std::uint16_t* zone,
                  std::uint16_t* region, std::uint16_t* hub) {
    if (!block.active) {
        write_log(4, "v9 nodelist `%s' is inactive, ignored\n", P(block.name));
        return false;
    }
    const std::string text = addr_to_str(a);
    for (const NodelistDef& d : block.entries) {
        const std::string path = v9_index_path(d.directory, d.name);
        const std::optional<std::string> image = v9_load_index(path);
        if (!image) {
            write_log(0, "is_v9_listed: error opening v9 nodelist:`%s'\n", P(path));
            return false;
        }
        write_log(4, "looking for %s in %s\n", P(text), P(path));
        V9Found found;
        const int rc = v9_lookup(&*image, a.zone, a.net, a.node, &found);
        if (rc == 0 || rc == 1) {
            write_log(4, "v9 search ok\n");
            if (zone) *zone = found.zone;
            if (region) *region = found.region;
            if (hub) *hub = found.hub;
            return true;
        }
        write_log(4, "v9 search failed\n");
    }
    return false;
}

Result<bool> ndl_find(const NodelistSet& set, const Addr& a, std::uint16_t& uplink,
                      std::uint16_t& region) {
    // The index's hub goes out as the uplink, so callers read both kinds of block alike.
    for (const NodelistBlock& b : set.version9)
        if (is_v9_listed(b, a, nullptr, &region, &uplink)) return true;
    for (const NodelistBlock& b : set.nodelist) {
        const Result<bool> listed = is_listed(b, set.main_zone, a, uplink, region);
        // A fatal status stops the search just as a hit does; a plain miss moves on to the next
        // block.
        if (!listed.ok() || listed.value()) return listed;
    }
    return false;
}

// Unlike ndl_find, this goes on when a block lists the address under another hub; one block that
// agrees is enough. For 2:5020/101 and hub 2:5020/100, some block must report uplink 100.
Result<bool> is_in_hub_segment(const NodelistSet& set, const Addr& a, const Addr& hub) {
    // Uplinks are bare node numbers, so without this test hub 100 of another net would match.
    if (a.zone != hub.zone || a.net != hub.net) return false;
    std::uint16_t up = 0, region = 0;
    for (const NodelistBlock& b : set.version9)
        if (is_v9_listed(b, a, nullptr, nullptr, &up) && up == hub.node) return true;
    for (const NodelistBlock& b : set.nodelist) {
        const Result<bool> listed = is_listed(b, set.main_zone, a, up, region);
        if (!listed.ok()) return listed;
        if (listed.value() && up == hub.node) return true;
    }
    return false;
}

namespace {

// A net is a region's own when its number equals the region and no hub stands above the address:
// 2:50/0 in region 50 passes. A zone's own net must match the zone number as well, as 2:2/0 does
// in zone 2 with region 2.
bool v9_own_net(const NodelistBlocks& version9, const Addr& a, bool zone_too) {
    for (const NodelistBlock& b : version9) {
        std::uint16_t zone = 0, region = 0, hub = 0;
        if (!is_v9_listed(b, a, &zone, &region, &hub)) continue;
        if (hub == 0 && region == a.net && (!zone_too || zone == a.net)) return true;
    }
    return false;
}

}  // namespace

bool is_v9_region_net(const NodelistBlocks& version9, const Addr& a) {
    return v9_own_net(version9, a, false);
}
// This adds a condition to the region test, so an address accepted here is accepted by
// is_v9_region_net too.
bool is_v9_zone_net(const NodelistBlocks& version9, const Addr& a) {
    return v9_own_net(version9, a, true);
}

}  // namespace qordep
