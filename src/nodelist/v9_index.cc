/*
 * Compiles nodelists into one sorted binary image and searches such an image. v9_build feeds the
 * lines of each file to a Compiler, which collects net and node records in memory; the nets are
 * then sorted, given file offsets and written, followed by the control file. v9_load_index checks
 * an image before use, and v9_lookup finds the net by binary search and leaves the node to
 * search_net. Both searches rely on the orders set up while building: nets by number and zone,
 * nodes by number within their net.
 */
#include "nodelist/v9_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/crc32.h"
#include "base/datetime.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "nodelist/line_reader.h"
#include "nodelist/ndl_format.h"
#include "nodelist/v9_format.h"

namespace qordep {

namespace {

// fgets with a buffer of 511 bytes.
constexpr std::size_t kLineLimit = 510;
// A node record keeps its hub index in one byte and 0 means no hub, which leaves 1 to 255.
constexpr std::size_t kMaxHubs = 255;

// The node position is kept as an index because the file offset depends on the final number of
// nets, known only after the last file.
struct Net {
    V9NetRec rec;
    std::size_t first = 0;  // index of the net's first node record
};

// The records being built over all files of one data line.
struct Compiler {
    std::vector<Net> nets;
    // Only the part belonging to the open net is ever reordered, so the first index of a closed
    // net stays valid.
    std::vector<V9NodeRec> nodes;
    std::vector<std::uint16_t> hubs;  // Hub lines of the current net
    std::uint8_t cur_hub = 0;
    std::uint16_t max_hubs = 0;
    std::uint16_t zone = 0, region = 0;
    bool open_net = false;

    // Closes the current net: its nodes are sorted and counted, and then one record per hub is
    // appended behind them. A net with its own line, hub 100 and node 101 gets the nodes 0, 100,
    // 101, a count of 3, and the hub record 100 after them. Calling it with no net open does
    // nothing.
    void finish_net() {
        if (!open_net) return;
        Net& n = nets.back();
        std::stable_sort(nodes.begin() + static_cast<std::ptrdiff_t>(n.first), nodes.end(),
                         [](const V9NodeRec& a, const V9NodeRec& b) { return a.node < b.node; });
        // Taken before the hub records are appended, since search_net may only search the sorted
        // part.
        n.rec.count = static_cast<std::uint16_t>(nodes.size() - n.first);
        for (std::size_t i = 0; i < hubs.size(); ++i)
            nodes.push_back({hubs[i], static_cast<std::uint8_t>(i + 1)});
        hubs.clear();
        open_net = false;
    }

    void new_net(std::uint16_t net) {
        // Must come before nodes.size() is read below: it still appends the hub records of the
        // previous net.
        finish_net();
        Net n;
        n.rec.net = net;
        n.rec.zone = zone;
        n.rec.region = region;
        n.first = nodes.size();
        nets.push_back(n);
        // The net's own line becomes node 0, so no net has an empty record list, which
        // v9_load_index would reject.
        nodes.push_back({0, 0});
        cur_hub = 0;
        open_net = true;
    }

    void node(std::uint16_t number) {
        // Only a damaged file has node lines before its first net.
        if (open_net) nodes.push_back({number, cur_hub});
    }

    // Nodes that follow belong to this hub until the next hub or net. The first hub of a net gets
    // index 1; from the 256th on, nodes are stored as being under no hub.
    void hub(std::uint16_t number) {
        if (!open_net) return;
        if (hubs.size() < kMaxHubs) {
            hubs.push_back(number);
            cur_hub = static_cast<std::uint8_t>(hubs.size());
            max_hubs = std::max<std::uint16_t>(max_hubs, cur_hub);
        } else {
            cur_hub = 0;
        }
    }

    void progress() {
        std::printf("Zone %-5u Region %-5u\r", unsigned(zone), unsigned(region));
        std::fflush(stdout);
    }

    // One line (line feed and carriage return may still be there).
    void line(const std::string& s) {
        if (s.empty()) return;
        std::size_t at;
        const char c = s[0];
        enum { ZONE, REGION, HUB, NODE, HOST, NONE } what = NONE;
        // Each `at` is the place right after the comma of the full keyword, 5 for "Zone," and 4
        // for "Hub,". Hub and Hold must be tested before the bare 'H', which takes the rest as
        // Host.
        if (c == 'Z') { what = ZONE; at = 5; }
        else if (c == 'R') { what = REGION; at = 7; }
        else if (c == 'H' && s.size() > 1 && s[1] == 'u') { what = HUB; at = 4; }
        else if (c == 'H' && s.size() > 2 && s[2] == 'l') { what = NODE; at = 5; }
        else if (c == 'H') { what = HOST; at = 5; }
        else if (c == 'P') { what = NODE; at = 4; }
        else if (c == 'D') { what = NODE; at = 5; }
        else if (c == ',') { what = NODE; at = 1; }
        else return;
        // Drops lines that end early or have no digit where the number should start, such as a
        // keyword of another length.
        if (at >= s.size() || !is_digit(s[at])) return;
        const auto number = static_cast<std::uint16_t>(parse_int(std::string_view(s).substr(at)));
        switch (what) {
        case ZONE:
            // Until a Region line follows, nets directly under the zone carry the zone number as
            // their region.
            zone = region = number;
            new_net(number);
            progress();
            break;
        case REGION:
            region = number;
            new_net(number);
            progress();
            break;
        case HOST: new_net(number); break;
        // The hub is registered first, so its own node record already carries its index and a
        // look-up of the hub names itself as hub.
        case HUB: hub(number); node(number); break;
        case NODE: node(number); break;
        case NONE: break;
        }
    }
};

bool v9_compile(Compiler& cc, const std::string& path, std::uint16_t def_zone,
                std::uint16_t def_region) {
    LineReader in;
    if (!in.open(path)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno ? errno : ENOENT));
        std::fflush(stderr);
        write_log(0, "v9 compile, can't open nodelist file `%s'\n", path.c_str());
        return false;
    }
    std::string s;
    bool have = false;
    // An empty line ends the skipping too, as s[0] is then the null character.
    while ((have = in.next(s, kLineLimit)) && s[0] == ';') {
    }
    if (!have || s.rfind("Zone,", 0) != 0) {
        // A file of comments only is treated as one without a Zone line.
        if (def_zone == kNoDefault || def_region == kNoDefault) {
            write_log(0, "no default zone/reg defined for nodelist `%s'\n", path.c_str());
            return false;
        }
        // The made-up lines take the same path as real ones: defaults 2 and 28 open the nets 2 and
        // 28 and replace the zone and region left over from the previous file.
        cc.line(strprintf("Zone,%u", unsigned(def_zone)));
        cc.line(strprintf("Region,%u", unsigned(def_region)));
    }
    if (have) {
        cc.line(s);
        while (in.next(s, kLineLimit)) cc.line(s);
    }
    // Closes the last net of this file and leaves a net 65535 holding just node 0, one for each
    // compiled file.
    cc.line(strprintf("Host,%hu", static_cast<unsigned short>(65535)));
    return true;
}

Status v9_fatal(const std::string& text) {
    write_log_text(0, text);
    return Status::fatal("\a" + text);
}

Status v9_write_inc(const std::string& dir, const std::string& ext,
                    const std::vector<std::string>& files, bool chat) {
    const std::string path = v9_control_path(dir, ext);
    if (chat) {
        std::printf("building v9 index `%s'...", path.c_str());
        std::fflush(stdout);
    }
    std::string inc;
    for (const std::string& f : files) {
        // One record per file, in the order of the list; the checksum is read from the file again,
        // after compiling.
        inc += encode_ndl_inc(f, crc32_file(dir + f));
        write_log(4, "v9: crc done\n");
    }
    if (!write_file_atomic(path, inc))
        return v9_fatal(strprintf("v9 error: can`t create v9 index file `%s'\n", path.c_str()));
    if (chat) {
        std::printf("  done\n");
        std::fflush(stdout);
    }
    return Status();
}

}  // namespace

std::string v9_index_path(const std::string& dir, const std::string& ext) {
    return dir + "ver9idx." + ext;
}

std::string v9_control_path(const std::string& dir, const std::string& ext) {
    return dir + "ver9inc." + ext;
}

Result<bool> v9_build(const std::vector<std::string>& files, const std::string& dir,
                      const std::string& ext, std::uint16_t default_zone,
                      std::uint16_t default_region, bool chat) {
    Compiler cc;
    for (const std::string& f : files) {
        const std::string path = dir + f;
        std::printf("compiling:`%s'\n", path.c_str());
        std::fflush(stdout);
        // Leaves before anything is written, so an existing index pair stays as it was.
        if (!v9_compile(cc, path, default_zone, default_region)) return false;
    }
    // The last net is still open here, and without this it would have neither a count nor hub
    // records.
    cc.finish_net();
    // v9_lookup needs this order for its binary search. Being stable, the sort keeps records of
    // equal net and zone in file order, so the file listed first is searched first.
    std::stable_sort(cc.nets.begin(), cc.nets.end(), [](const Net& a, const Net& b) {
        if (a.rec.net != b.rec.net) return a.rec.net < b.rec.net;
        return a.rec.zone < b.rec.zone;
    });
    std::printf("%d nets, %d nodes       \n", static_cast<int>(cc.nets.size()),
                static_cast<int>(cc.nodes.size()));
    const std::string path = v9_index_path(dir, ext);
    const std::size_t node_base = kV9HeaderSize + kV9NetRecSize * cc.nets.size();
    std::string image(node_base + kV9NodeRecSize * cc.nodes.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(image.data());
    V9Header h;
    h.net_count = static_cast<std::uint32_t>(cc.nets.size());
    // Includes the hub records, because v9_load_index computes the expected file size from it.
    h.node_count = static_cast<std::uint32_t>(cc.nodes.size());
    h.hubs = cc.max_hubs;
    h.build_time = narrow_time32(std::time(nullptr));
    encode_v9_header(h, out);
    for (std::size_t i = 0; i < cc.nets.size(); ++i) {
        V9NetRec r = cc.nets[i].rec;
        // With 3 nets the nodes start at 68 + 3 * 12 = 104, so a net whose first node has index 5
        // gets offset 104 + 5 * 4 = 124.
        r.offset = static_cast<std::uint32_t>(node_base + kV9NodeRecSize * cc.nets[i].first);
        encode_v9_net(r, out + kV9HeaderSize + kV9NetRecSize * i);
    }
    for (std::size_t i = 0; i < cc.nodes.size(); ++i)
        encode_v9_node(cc.nodes[i], out + node_base + kV9NodeRecSize * i);
    std::printf("writing %s\n", path.c_str());
    std::fflush(stdout);
    if (!write_file_atomic(path, image))
        return v9_fatal(
            strprintf("v9_build: error writing version 9 index file `%s'\n", path.c_str()));
    std::printf("size: header %d nets %ld nodes %ld\n", static_cast<int>(kV9HeaderSize),
                static_cast<long>(kV9NetRecSize * cc.nets.size()),
                static_cast<long>(kV9NodeRecSize * cc.nodes.size()));
    std::fflush(stdout);
    write_log(4, "done making v9 nodelist\n");
    const Status inc = v9_write_inc(dir, ext, files, chat);
    if (!inc.ok()) return inc;
    return true;
}

std::optional<std::string> v9_load_index(const std::string& path) {
    if (!is_regular_file(path)) return std::nullopt;
    std::optional<std::string> image = read_file(path);
    if (!image || image->size() < kV9HeaderSize) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(image->data());
    const V9Header h = decode_v9_header(p);
    if (h.magic != kV9Magic || h.version != kV9Version) return std::nullopt;
    const std::uint64_t size = image->size();
    // Computed in 64 bits, since a large count from a damaged header times 12 would wrap in 32
    // bits and could pass the size test.
    const std::uint64_t node_base = kV9HeaderSize + std::uint64_t(kV9NetRecSize) * h.net_count;
    if (node_base + std::uint64_t(kV9NodeRecSize) * h.node_count != size) return std::nullopt;
    // Every net must point at whole node records inside the file, so that
    // the searches never leave the image.
    for (std::uint64_t i = 0; i < h.net_count; ++i) {
        const V9NetRec r = decode_v9_net(p + kV9HeaderSize + kV9NetRecSize * i);
        // The lower bound is tested first, as the unsigned subtraction would wrap for a smaller
        // offset.
        if (r.offset < node_base || (r.offset - node_base) % kV9NodeRecSize != 0) return std::nullopt;
        if (r.count == 0 || r.offset + std::uint64_t(kV9NodeRecSize) * r.count > size)
            return std::nullopt;
    }
    return image;
}

namespace {

// The node among the counted records of one net; -2 when absent.
int search_net(const unsigned char* p, std::uint64_t size, const V9NetRec& r, std::uint16_t node,
               V9Found* found) {
    // Searches the half-open range lo to hi, which holds only the counted records; the hub records
    // behind them are not in this order.
    std::size_t lo = 0, hi = r.count;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const V9NodeRec n = decode_v9_node(p + r.offset + kV9NodeRecSize * mid);
        if (n.node < node) lo = mid + 1;
        else if (n.node > node) hi = mid;
        else {
            if (found) {
                found->zone = r.zone;
                found->region = r.region;
                found->hub = 0;
                if (n.hub != 0) {
                    // Hub indexes start at 1 right behind the counted records: with a count of 3,
                    // hub 2 is record 3 + 2 - 1 = 4 of the net.
                    const std::uint64_t at =
                        r.offset + std::uint64_t(kV9NodeRecSize) * (r.count + n.hub - 1u);
                    // A damaged hub index names no hub rather than a stray byte.
                    if (at + kV9NodeRecSize <= size) found->hub = decode_v9_node(p + at).node;
                }
            }
            return 0;
        }
    }
    return -2;
}

}  // namespace

int v9_lookup(const std::string* image, std::uint16_t zone, std::uint16_t net,
              std::uint16_t node, V9Found* found) {
    if (!image || image->size() < kV9HeaderSize || net == 0) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(image->data());
    const V9Header h = decode_v9_header(p);
    if (h.magic != kV9Magic || h.version != kV9Version) return -1;
    const std::uint64_t size = image->size();
    // Keeps net_at inside the image for each index below net_count.
    if (kV9HeaderSize + std::uint64_t(kV9NetRecSize) * h.net_count > size) return -1;
    auto net_at = [&](std::size_t i) { return decode_v9_net(p + kV9HeaderSize + kV9NetRecSize * i); };
    // The first record of the net (and, with a zone, of that zone).
    std::size_t lo = 0, hi = h.net_count;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const V9NetRec r = net_at(mid);
        // For zone 0 the zone is left out of the comparison, so the search stops at the net's
        // record with the lowest zone.
        const bool less = r.net < net || (r.net == net && zone != 0 && r.zone < zone);
        if (less) lo = mid + 1;
        else hi = mid;
    }
    auto matches = [&](const V9NetRec& r) { return r.net == net && (zone == 0 || r.zone == zone); };
    if (lo >= h.net_count || !matches(net_at(lo))) return -1;
    int several = 0;
    // Equal net numbers lie side by side after the sort, so looking at the next record is enough.
    if (zone == 0 && lo + 1 < h.net_count && net_at(lo + 1).net == net) several = 1;
    // Several records of one key (a net listed by two files, or the closing
    // net of every file) are all searched before the node counts as absent.
    for (std::size_t i = lo; i < h.net_count; ++i) {
        const V9NetRec r = net_at(i);
        if (!matches(r)) break;
        if (r.offset + std::uint64_t(kV9NodeRecSize) * r.count > size) return -1;
        // The first hit ends the search. For net 5020 in zones 2 and 3, asked with zone 0, a node
        // present in both is reported from zone 2 with result 1.
        if (search_net(p, size, r, node, found) == 0) return several;
    }
    return -2;
}

}  // namespace qordep
