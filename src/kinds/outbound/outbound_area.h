// Outbound areas read like message areas: Scan collects the node packets and
// flow files of the outbound, ReadMsg gives each packed message, and each
// flow-file line as a pseudo message that stands for its file attach, every
// file read under its node's busy flag. A changed message leaves its file
// for the intermediate directory; the file is rewritten with what was kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "area/area.h"
#include "base/address.h"
#include "kinds/outbound/intermediate.h"
#include "outbound/outbound_names.h"
#include "message/message.h"
#include "packet/packet.h"

namespace qordep {

struct Config;

// Collects the outbound files of the area at `path` (the outbound area whose
// path equals it without regard to case decides style and options), sorted
// by name within each directory; the state's index goes to the start. The
// style of the area.
int list_outbound_files(const Config& cfg, const std::string& path, PktAreaState& st);
// Appends the non-empty files matching `mask` that pass is_bink_name in
// `style`.
void list_outbound_dir(const std::string& mask, int style, std::vector<std::string>& files);
// True for a flow file: extension "List", or "?LO" (any case). A path
// without a dot is fatal.
bool is_flow_file(const std::string& path);
// The destination that an outbound file's path names in `style`.
void outbound_file_address(const Config& cfg, const std::string& path, int style, Addr& out);
// The flavour bit that an outbound file's name gives: the letter after the
// last dot, or for Brake names the flavour word before ".Mail" or ".List".
std::uint16_t flavour_of_outbound_file(const std::string& path, int style);

// Loads a flow file of the outbound area `tag` in `style`; false on failure
// (logged).
bool load_flow_file(const Config& cfg, const std::string& tag, const std::string& path, int style,
                    PktAreaState& st);
// The pseudo message of the next flow-file line into `rec` and `text`;
// `line` gets the whole line without its prefix. Lines that name no file to
// send (empty, or marked "~" or "!" by a mailer) are kept as they are and
// passed over; false when no line is left.
bool next_flow_line(PktAreaState& st, TextLines& text, MsgRec& rec, std::string& line);

extern const KindTraits kOutboundTraits;

class OutboundKind;

// An outbound area opened for a scan: its files, the one loaded under its
// busy flag, and the flow-file line of the current pseudo message.
class OutboundArea final : public Area, private PacketFileReader {
public:
    OutboundArea(const Config& cfg, OutboundKind& kind, std::string tag, const std::string& path);

    ReadOutcome next(const Config& cfg, LocalTime stamp, const std::string& caller) override;
    Result<bool> update(const Config& cfg, const MessageState& m,
                        const CurMsgState& at) override;
    bool kill(const CurMsgState& at) override;
    void close() override;
    // Known from the selection on: zero until a file is loaded.
    const PacketAddrs* packet_addrs() const override { return &addrs_; }

private:
    bool finish_file(const char* who) override;
    Result<bool> write_changed(const Config& cfg, const MsgRec& msg,
                               const TextLines& text) override;
    bool load_file(const Config& cfg, const std::string& caller);

    OutboundKind& kind_;
    std::string tag_;
    int style_ = STYLE_BINKLEY;
    bool flow_ = false;  // the loaded file is a flow file
    std::string bsy_;    // the busy flag of the loaded file
    std::string line_;   // the whole line of the current pseudo message
};

// The outbound kind: adds go to the intermediate files of the area, which
// the kind keeps for the run.
class OutboundKind final : public AreaKind {
public:
    const KindTraits& traits() const override { return kOutboundTraits; }
    std::unique_ptr<Area> open(const Config& cfg, const std::string& tag, const std::string& path,
                               const TimeStamps& stamps) override;
    AddResult add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                  Area* selected) override;

    // The intermediate files of the run are forgotten where the clean-up and
    // ReReadConfig let go of the configuration.
    void forget_run_caches() override { names_.clear(); }
    IntermediateNames& intermediate_names() { return names_; }

private:
    IntermediateNames names_;
};

std::unique_ptr<AreaKind> make_outbound_kind();
// Defines an area of the kind from the words after its keyword; every
// error is fatal with its own text.
Result<AreaDef> define_outbound_area(const Config& cfg, std::string& words,
                                     const std::string& position);

}  // namespace qordep
