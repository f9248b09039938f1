// Packet areas (PKTAREA): a directory of type 2+ packets read message by
// message like any other area, written back with the kept messages and the
// unread rest, and added to packet by packet per destination, with size
// limits per destination (PKTLENGTH) and optional per-node sub-directories
// (file boxes). Also the whole-packet operations behind the script functions
// ReadPkt, GetPktHdr, SetPktHdr, CopyPkt, MovePkt, KillPkt and SetFboxPath.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/area.h"
#include "base/address.h"
#include "base/run_counters.h"
#include "message/message.h"
#include "packet/packet.h"

namespace qordep {

struct Config;

// Packet names: eight hexadecimal digits and ".pkt" (any case when found,
// written in lower case).
bool is_pkt_name(const std::string& name);
// Appends the packets of a packet-area directory (or, for a box area, those
// of its box sub-directories) to `files`, sorted by name.
// Consumed packets that an earlier run left there are settled first; the
// run's own, which `ledger` still settles, are left alone.
void select_pkt(const Config& cfg, DurableLedger& ledger, const std::string& dir,
                std::vector<std::string>& files);

std::optional<std::string> box_subdir(const Config& cfg, int box, const std::string& tag,
                                      const Addr& dest, std::uint16_t flavour);
// The PKTLENGTH limit for `dest` of the packet area whose path is
// `area_path`; 0 for none.
std::uint32_t packet_size_limit(const Config& cfg, const Addr& dest, const std::string& area_path);

extern const KindTraits kPacketTraits;

class AreaDispatcher;
class PacketKind;

// A packet area opened for a scan: the packets found, the one loaded, and
// the whole-packet operations behind the script functions.
class PacketArea final : public Area, private PacketFileReader {
public:
    PacketArea(const Config& cfg, PacketKind& kind, std::string tag, const std::string& path);

    ReadOutcome next(const Config& cfg, LocalTime stamp, const std::string& caller) override;
    Result<bool> update(const Config& cfg, const MessageState& m,
                        const CurMsgState& at) override;
    bool kill(const CurMsgState& at) override;
    void close() override;
    const PacketAddrs* packet_addrs() const override { return &addrs_; }

    // The packet being read, when loaded; the writer never appends to it.
    const PktAreaState& state() const { return st_; }

    // ReadPkt moves on to the next packet: false when none is left. Then,
    // once the current message was let go of, open_next_packet rewrites the
    // loaded packet and reads the next one's header; false when it cannot
    // be opened.
    bool advance_packet();
    bool open_next_packet();
    // GetPktHdr: the header of the packet being read; nullopt before one is
    // open.
    std::optional<std::vector<std::string>> header_strings() const;
    // SetPktHdr.
    void set_header(const std::vector<std::string>& strings, const std::string& caller);
    // CopyPkt and MovePkt: writes the loaded packet's header, kept part
    // (unless `rest_only`) and unread rest as a new packet into the packet
    // area `tag`; false on failure.
    bool copy_rest(const Config& cfg, const std::string& tag, bool rest_only);
    // KillPkt and MovePkt: ends the packet that holds the current message
    // right after it. False when the packet could not be rewritten (logged;
    // it stays as it was).
    bool drop_rest();

private:
    bool finish_file(const char* who) override;
    Result<bool> write_changed(const Config& cfg, const MsgRec& msg,
                               const TextLines& text) override;
    PktLoad load_packet();

    PacketKind& kind_;
    std::string tag_;
};

// The packet kind: adds to packet areas packet by packet per destination,
// and keeps for the run the packets it wrote and the file box of
// SetFboxPath (kept across ReReadConfig).
class PacketKind final : public AreaKind {
public:
    const KindTraits& traits() const override { return kPacketTraits; }
    std::unique_ptr<Area> open(const Config& cfg, const std::string& tag, const std::string& path,
                               const TimeStamps& stamps) override;
    AddResult add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                  Area* selected) override;

    // The file-box path (SetFboxPath): while set, every packet area writes
    // into that sub-directory of its path.
    void set_fbox_path(std::optional<std::string> path) { fbox_ = std::move(path); }
    const std::optional<std::string>& fbox_path() const { return fbox_; }

    // Forgets the packets written so far: later messages go into new ones
    // (a packet area selected, PackPKT and the clean-up).
    void forget_written_packets() { written_.clear(); }

    // The sub-directory (without "/") of the packet area `tag` for packets
    // to `dest` with flavour `flavour`; nullopt for none.
    std::optional<std::string> box_subdir_for(const Config& cfg, const std::string& tag,
                                              const Addr& dest, std::uint16_t flavour) const;

    // Appends a message (the state's header and packed-message part filled)
    // to the packet of the area for the state's destination and origin,
    // never to `reading` (the packet being read, or null). The path written,
    // or nullopt on failure (logged). What must reach the disk is listed in
    // `written`, also when a failure came after the message was appended.
    std::optional<std::string> write_message(const Config& cfg, const std::string& tag,
                                             const PktAreaState& st, const TextLines& text,
                                             std::uint16_t flavour, const PktAreaState* reading,
                                             std::vector<DurableWrite>& written);

private:
    struct Written {
        Addr dest, orig;
        std::string name;  // "%08x.pkt"
        std::string dir;   // the directory the packet lies in, ending in "/"
        std::uint32_t length = 0;
    };
    struct OutPkt;
    bool choose_out_pkt(const Config& cfg, const std::string& tag, const PktAreaState& st,
                        std::size_t msg_size, std::uint16_t flavour, const PktAreaState* reading,
                        OutPkt& out);
    void forget_out_pkt(const std::string& dir, const std::string& name);

    std::vector<Written> written_;
    std::optional<std::string> fbox_;
};

std::unique_ptr<AreaKind> make_packet_kind();
// Defines an area of the kind from the words after its keyword; every
// error is fatal with its own text.
Result<AreaDef> define_packet_area(const Config& cfg, std::string& words,
                                   const std::string& position);
// The packet kind among `areas`' kinds; null when the run has none.
PacketKind* packet_kind(AreaDispatcher& areas);

}  // namespace qordep
