#include "transport/arcmail_pack.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "config/addr_pattern.h"
#include "config/areas.h"
#include "config/config.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/path.h"
#include "base/text.h"
#include "message/compose.h"
#include "message/message_args.h"
#include "kinds/packet/packet_area.h"
#include "transport/archiver.h"
#include "outbound/busy_flags.h"
#include "config/archivers.h"
#include "outbound/outbound_names.h"

namespace qordep {

namespace {

constexpr std::size_t kPacketHeadBytes = 60;

std::uint16_t flavour_bit(char letter) {
    switch (letter) {
        case 'h': return FLAV_HOLD;
        case 'i': return FLAV_IMM;
        case 'c': return FLAV_CRASH;
        case 'd': return FLAV_DIR;
        default: return FLAV_NORMAL;
    }
}

char flow_flag_char(std::uint16_t flags) {
    if (flags & FLAG_KFS) return '^';
    if (flags & FLAG_TFS) return '#';
    return 0;
}

std::string flow_line(char flag, const std::string& path) {
    std::string line;
    if (flag) line += flag;
    return line + path + "\r\n";
}

void chat_line(const Config& cfg, const std::string& text) {
    if (!cfg.settings.chat) return;
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Status pkt_area_undefined(const PackRequest& req, const char* fn_name) {
    return Status::fatal(strprintf("%s PKT area undefined: `%s'\n", fn_name, req.pkt_area.c_str()));
}

Status area_not_found(const PackRequest& req, const char* fn_name) {
    return Status::fatal(strprintf("%s area not found: `%s'\n", fn_name, req.out_area.c_str()));
}

// The busy flag of one packet's node, held until the packet is handled,
// whichever way that ends.
class BusyFlag {
public:
    BusyFlag() = default;
    ~BusyFlag() {
        if (!path_.empty()) remove_bsy(path_);
    }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;
    bool take(const Config& cfg, const std::string& path) {
        if (!create_bsy(cfg, path)) return false;
        path_ = path;
        return true;
    }

private:
    std::string path_;
};

// Where one packet goes.
struct Target {
    bool filebox = false;
    int box_mode = 0;
    std::string bundle_dir;  // file box: the box directory
    std::string base;        // outbound: the node's base name
    std::string flow;        // outbound: the node's flow file
    std::string busy;        // outbound: the node's busy flag
};

Result<Target> make_target(const Config& cfg, const PackRequest& req, const AreaDef* bink,
                           const AreaDef* box, const Addr& dest, char letter) {
    Target t;
    if (box) {
        t.filebox = true;
        t.box_mode = packet_options(*box).box;
        t.bundle_dir = box->path;
        std::optional<std::string> sub = req.fbox_path
                                             ? req.fbox_path
                                             : box_subdir(cfg, packet_options(*box).box,
                                                          req.out_area, dest, flavour_bit(letter));
        if (sub) {
            std::string dir = t.bundle_dir + *sub;
            while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
            if (Status made = fix_path(dir); !made.ok()) return made;
            t.bundle_dir = dir + "/";
        }
        return t;
    }
    Result<std::string> base = outbound_base_name(cfg, dest, *bink);
    if (!base.ok()) return base.status();
    t.base = std::move(base).value();
    t.flow = outbound_flow_name(t.base, outbound_options(*bink).style, flavour_bit(letter));
    t.busy = outbound_busy_name(t.base, outbound_options(*bink).style);
    return t;
}

// The archiver failed to start a bundle: whatever it left (nothing, an
// empty or a partial archive) is no bundle. It goes first, then its flow
// lines, so that the mailer never sends it; a run broken between the two
// leaves a line naming no file, which the next packet for the node reuses.
// The packet stays for the next run.
void drop_unmade_bundle(const std::string& bundle, const Target& t, bool flow_made) {
    if (::unlink(bundle.c_str()) == 0)
        write_log(1, "PackPkt: unfinished bundle `%s' removed", bundle.c_str());
    else if (errno != ENOENT)
        write_log(0, "PackPkt error: unfinished bundle `%s' not removed: %s", bundle.c_str(),
                  std::strerror(errno));
    if (!t.filebox && unlist_from_flow_file(t.flow, bundle, flow_made) == 1)
        write_log(1, "PackPkt: `%s' taken out of `%s'", bundle.c_str(), t.flow.c_str());
}

// How one packet is packed: the archiver (none: the packet itself is
// attached), and the flow-file flag its line gets.
struct Packer {
    const Archiver* arc = nullptr;
    char flag = 0;
};

// The packer rule's archiver and the flag from its attributes: KFS for a
// bare packet in the outbound (a file box takes none), TFS for a bundle.
Result<Packer> choose_packer(const Config& cfg, PackingState& st, const std::string& attributes,
                             bool filebox) {
    Packer p;
    if (!st.packer.empty()) {
        p.arc = &read_compress_block(cfg.archivers, st.packer, st.ratio);
        const Result<std::uint16_t> flags = parse_attr_flags(attributes, FLAG_TFS);
        if (!flags.ok()) return flags.status();
        p.flag = flow_flag_char(flags.value());
    } else if (!filebox) {
        const Result<std::uint16_t> flags = parse_attr_flags(attributes, FLAG_KFS);
        if (!flags.ok()) return flags.status();
        p.flag = flow_flag_char(flags.value());
    }
    return p;
}

// A packet without an archiver is sent as it is: listed in the node's flow
// file.
void attach_packet(const Config& cfg, const std::string& flow, char flag,
                   const std::string& packet, const std::string& dest_text) {
    const int listed = list_in_flow_file(flow, flow_line(flag, packet));
    if (listed == 1) {
        const std::string text = "   Created pkt attach for " + dest_text;
        write_log_text(1, text);
        chat_line(cfg, text);
    } else if (listed < 0) {
        note_write_failure();
    }
}

// Where the bundles go: the file box, the packet area itself (nomove) or
// the node's outbound directory.
std::string bundle_dir(const PackRequest& req, const AreaDef& src, const Target& t) {
    if (t.filebox) return t.bundle_dir;
    if (req.nomove) return src.path;
    return dir_part(t.base);
}

// Lists a new bundle in the node's flow file before anything goes into it;
// `flow_made` tells whether the flow file is new. False when it could not
// be listed (logged): the packet waits for the next run.
bool list_new_bundle(const Config& cfg, const std::string& flow, char flag,
                     const std::string& bundle, const std::string& packet,
                     const std::string& dest_text, bool& flow_made) {
    const std::string text = "   Create arcmail attach for " + dest_text;
    write_log_text(1, text);
    chat_line(cfg, text);
    flow_made = !any_case_exists(flow);
    // A bundle that no flow file lists would never be sent: without its
    // entry the packet waits for the next run.
    if (list_in_flow_file(flow, flow_line(flag, bundle)) != 1) {
        write_log(0, "PackPkt error: no flow entry for `%s', packet `%s' left", bundle.c_str(),
                  packet.c_str());
        note_write_failure();
        return false;
    }
    return true;
}

// Runs the archiver that adds `packet` to `bundle`; once the bundle holds it
// on disk the packet goes. False when the archiver failed: a bundle it was
// to start is dropped with its flow line, and the packet stays.
bool add_to_bundle(DurableLedger& ledger, DurableMark read_at, const Archiver& arc,
                   const std::string& bundle, const std::string& packet, const Target& t,
                   bool flow_made) {
    // Linux archivers refuse to add to an existing empty file (a bundle the
    // mailer sent and truncated); it is started anew.
    struct stat bundle_st;
    const bool started = ::stat(bundle.c_str(), &bundle_st) == 0;
    if (started && S_ISREG(bundle_st.st_mode) && bundle_st.st_size == 0) ::unlink(bundle.c_str());
    const bool new_bundle = !started || bundle_st.st_size == 0;
    const ArchiverCommand cmd = make_pack_cmd(arc.add, bundle, packet);
    write_log(4, "PackPkt: executing: `%s %s'", cmd.program.c_str(), cmd.arg_text.c_str());
    const int rc = run_packer(cmd);
    const std::string text = "PackPkt: adding to archive: " + bundle;
    if (rc != 0) {
        write_log_text(0, text + strprintf(" - error: packer reported %d\n", rc));
        note_write_failure();
        if (new_bundle) drop_unmade_bundle(bundle, t, flow_made);
        return false;
    }
    write_log_text(2, text + " - ok\n");
    // The bundle holds the packet on disk before the packet goes.
    ledger.note_new(bundle);
    if (!ledger.flush_for_source(read_at, packet)) return true;
    if (::unlink(packet.c_str()) != 0) {
        // Packed, but left in place it would be packed (and sent) again.
        const int err = errno;
        std::perror(packet.c_str());
        write_log(0, "PackPkt error: packed pkt file `%s' not deleted: %s", packet.c_str(),
                  std::strerror(err));
        note_write_failure();
    }
    return true;
}

Status pack_one(DurableLedger& ledger, const Config& cfg, const PackRequest& req, const AreaDef& src, const AreaDef* bink,
                const AreaDef* box, const Block<AddressPackerDef>* block, const std::string& packet,
                BundleNamer& bundles) {
    const DurableMark read_at = ledger.mark();
    Addr dest;
    if (!read_packet_destination(packet, dest)) {
        write_log(0, "PackPkt: error reading pkt header, file `%s'", packet.c_str());
        return Status();
    }
    PackingState st;
    std::string attributes;
    if (block) find_packer_rule(cfg, *block, dest, st, attributes);
    const char letter = packer_flavor_char(attributes);
    Result<Target> target = make_target(cfg, req, bink, box, dest, letter);
    if (!target.ok()) return target.status();
    const Target& t = target.value();
    const std::string dest_text = addr_to_str(dest);

    // Everything that can end the run is settled before the node is marked
    // busy: a fatal error must not leave the flag behind.
    const Result<Packer> packer = choose_packer(cfg, st, attributes, t.filebox);
    if (!packer.ok()) return packer.status();
    const Archiver* arc = packer.value().arc;
    const char flag = packer.value().flag;

    BusyFlag busy;
    if (!t.filebox && !busy.take(cfg, t.busy)) {
        write_log(1, "Skipping busy system: %s", dest_text.c_str());
        return Status();
    }

    if (!arc) {
        if (!t.filebox) attach_packet(cfg, t.flow, flag, packet, dest_text);
        return Status();
    }

    const std::string dir = bundle_dir(req, src, t);
    std::string name;
    const int in_use = bundles.choose_bundle(cfg, dir, packet, t.flow, dest, name,
                                             t.filebox ? t.box_mode : 0, st);
    if (name.empty()) {
        write_log(0, "PackPkt error: extention list full, skipping `%s'", packet.c_str());
        return Status();
    }
    const std::string bundle = dir + name;
    bool flow_made = false;  // the flow file was made for this bundle's line
    if (!t.filebox && in_use == 0 &&
        !list_new_bundle(cfg, t.flow, flag, bundle, packet, dest_text, flow_made)) {
        bundles.drop_cache(dest, dir);
        return Status();
    }
    if (!add_to_bundle(ledger, read_at, *arc, bundle, packet, t, flow_made))
        bundles.drop_cache(dest, dir);
    return Status();
}

}  // namespace

int read_packet_destination(const std::string& packet, Addr& dest) {
    UniqueFd fd = open_fd(packet, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        write_log(3, "get_pkt_to: error opening  file: `%s'", packet.c_str());
        return 0;
    }
    unsigned char head[kPacketHeadBytes];
    const bool whole = read_all(fd.get(), head, sizeof head);
    fd.reset();
    if (!whole) {
        write_log(3, "get_pkt_to: error reading pkt file: `%s'", packet.c_str());
        return 0;
    }
    dest = Addr{};
    dest.zone = get_le16(head + 48);
    dest.net = get_le16(head + 22);
    dest.node = get_le16(head + 2);
    dest.point = get_le16(head + 52);
    return 1;
}

void find_packer_rule(const Config& cfg, const Block<AddressPackerDef>& block, const Addr& dest,
                      PackingState& st, std::string& attributes) {
    for (const AddressPackerDef& item : block.items) {
        if (!matches_addr_pattern(cfg, dest, item.pattern)) continue;
        st.packer = item.packer == "-" ? std::string() : cut(item.packer, 19);
        st.max_len = static_cast<std::uint32_t>(item.max_size);
        attributes = cut(item.attributes, 255);
        write_log(4, "read_aptag: arcname: `%s' flags: `%s' maxlen=%lu", st.packer.c_str(),
                  attributes.c_str(), static_cast<unsigned long>(st.max_len));
        return;
    }
}

char packer_flavor_char(const std::string& attributes) {
    std::string rest = attributes;
    std::string word;
    while (get_word(rest, word)) {
        if (iequals(word, "HOLD")) return 'h';
        if (iequals(word, "IMM")) return 'i';
        if (iequals(word, "CRASH")) return 'c';
        if (iequals(word, "DIR")) return 'd';
    }
    return 'f';
}

Result<std::uint16_t> parse_attr_flags(const std::string& attributes, std::uint16_t flags) {
    AttrSet set;
    set.flags = flags;
    std::string rest = attributes;
    std::string word;
    while (get_word(rest, word)) {
        if (Status parsed = parse_attr_word(word, set); !parsed.ok()) return parsed;
    }
    return set.flags;
}

Result<PackRequest> pack_request_from_args(const Config& cfg, const std::vector<std::string>& args,
                                           const char* fn_name) {
    auto arg = [&](std::size_t i) { return args[i].substr(0, args[i].find('\0')); };
    PackRequest req;
    req.pkt_area = arg(0);
    req.out_area = arg(1);
    if (!cfg.areas.list(AREA_PKT).find(req.pkt_area)) return pkt_area_undefined(req, fn_name);
    if (!find_bink_area(cfg, req.out_area)) {
        write_log(4, "packpkt: binkarea not found, try pkt fbox");
        const AreaDef* box = cfg.areas.list(AREA_PKT).find(req.out_area);
        if (!box) return area_not_found(req, fn_name);
        if (packet_options(*box).box == 0)
            return Status::fatal(
                strprintf("%s PKT area is not a filebox: `%s'\n", fn_name, req.out_area.c_str()));
    }
    std::string last;
    if (args.size() >= 3) {
        const std::string third = arg(2);
        if (cfg.address.addresspacker.find(third)) {
            req.block = third;
            if (args.size() == 4) last = arg(3);
        } else if (args.size() == 4) {
            return Status::fatal(
                strprintf("%s no such Data AddressPacker block: `%s'\n", fn_name, third.c_str()));
        } else {
            last = third;
        }
    }
    req.nomove = iequals(last, "nomove");
    return req;
}

Status pack_pkt(const Config& cfg, const PackRequest& req, const char* fn_name,
                BundleNamer& bundles, DurableLedger& ledger) {
    const AreaDef* src_ptr = cfg.areas.list(AREA_PKT).find(req.pkt_area);
    if (!src_ptr) return pkt_area_undefined(req, fn_name);
    const AreaDef src = *src_ptr;
    const AreaDef* bink = find_bink_area(cfg, req.out_area);
    const AreaDef* box = bink ? nullptr : cfg.areas.list(AREA_PKT).find(req.out_area);
    if (!bink && (!box || packet_options(*box).box == 0)) return area_not_found(req, fn_name);
    const Block<AddressPackerDef>* block =
        req.block.empty() ? nullptr : cfg.address.addresspacker.find(req.block);

    std::vector<std::string> packets;
    select_pkt(cfg, ledger, src.path, packets);
    for (const std::string& packet : packets) {
        check_signals();
        if (Status packed = pack_one(ledger, cfg, req, src, bink, box, block, packet, bundles);
            !packed.ok())
            return packed;
    }
    return Status();
}

}  // namespace qordep
