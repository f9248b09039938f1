// *.MSG areas: a directory of numbered message files, their selection for a
// scan, reading, writing, the next free number, kills with the LASTREAD
// repair, and renumbering.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "area/area.h"
#include "area/msg_numbers.h"
#include "base/datetime.h"
#include "base/marked_file.h"
#include "kinds/msg/msg_format.h"
#include "message/message.h"

namespace qordep {

struct Config;

struct FidoFileEntry {
    std::string name;      // as on disk, without the directory
    LocalTime mtime = 0;   // last-write time (no later than the last status
                           //   change) as a local time value
    std::int32_t number = 0;
    bool unfinished = false;  // still being written by another process
};

// The one-entry memos of reading header dates: messages written in one go
// share their dates, so a scan converts each date once.
struct DateMemo {
    std::string time_of;  // the date fts_time was last asked about
    std::time_t time = 0;
    bool have_normalised = false;
    std::string normalised_from, normalised;
};

// The message number of a file name: digits then ".msg" (any case); -1 for
// any other name and for numbers beyond the range of a message number.
std::int32_t fido_file_number(const std::string& name);

// A full header and a text ending in NUL: a message as every writer leaves
// it once done, for the open file `fd` of `size` bytes.
bool whole_fido_msg(int fd, std::uint64_t size);
// Reads header and text; false (with a message on standard error for files
// that cannot be opened) when the file cannot be read or is shorter than a header.
bool read_fido_msg(const std::string& path, FidoHdr& hdr, TextLines& text, DateMemo& dates);
void fido_hdr_to_msg(MsgRec& msg, const FidoHdr& hdr, DateMemo& dates);
void msg_to_fido_hdr(const MsgRec& msg, FidoHdr& hdr);
// The bytes of a message file.
std::string fido_msg_bytes(const FidoHdr& hdr, const TextLines& text);
// Creates the file exclusively; false when it exists or cannot be written.
bool write_fido_msg(const std::string& path, const FidoHdr& hdr, const TextLines& text);
// The new message's number and file name; number 0 when none was written.
// `dirs`: the directories the run writes marked files into (base/marked_file.h).
// The new file is listed in the result's `written`, its descriptor with it.
AddResult create_fido_msg(const Config& cfg, const std::string& tag, const FidoHdr& hdr,
                          const TextLines& text, MsgNumbers& numbers, MarkedDirs& dirs);
// `ours`: as `dirs` of create_fido_msg, or null.
void renumber_fido_area(const Config& cfg, const std::string& tag,
                        const MarkedDirs* ours = nullptr);

extern const KindTraits kMsgTraits;
std::unique_ptr<AreaKind> make_msg_kind();
// Defines an area of the kind from the words after its keyword; every
// error is fatal with its own text.
Result<AreaDef> define_msg_area(const Config& cfg, std::string& words,
                                const std::string& position);

// (In a namespace of their own: qordep::MsgArea is an area's configuration.)
namespace msg {

// A *.MSG area selected for a scan: the numbered files newer than its time
// stamp, read in the order of their numbers.
class MsgArea final : public Area {
public:
    // `marked_dirs`: the directories this run writes marked files into.
    MsgArea(std::string dir, const MarkedDirs* marked_dirs, DurableLedger& ledger)
        : dir_(std::move(dir)), marked_dirs_(marked_dirs), ledger_(ledger) {}
    // Lists the directory; the area's time stamp chooses the files.
    void select(LocalTime since);

    ReadOutcome next(const Config& cfg, LocalTime stamp, const std::string& caller) override;
    Result<bool> update(const Config& cfg, const MessageState& m,
                        const CurMsgState& at) override;
    bool kill(const CurMsgState& at) override;
    void rewind() override { position_ = 0; }
    // A file written after the listing has a last-write time no earlier than
    // the clock read just before it.
    LocalTime stamp_limit() const override {
        return listed_at_ ? stamp_limit_at(listed_at_) : kNoStampLimit;
    }
    LocalTime stamp_limit_at(std::time_t look) const override { return to_local_value(look) - 1; }
    bool look_again(std::time_t look) override;
    // The file of the message last read (the directory alone when none was).
    std::optional<std::string> message_file() const override { return dir_ + current_file(); }

private:
    // The file name (without the directory) of the message last read, or
    // empty when none was.
    std::string current_file() const;
    // The path of the message last read; empty when none was.
    std::string current_path() const;

    std::string dir_;
    const MarkedDirs* marked_dirs_;
    DurableLedger& ledger_;
    FidoHdr header_;  // of the current message, as read
    std::vector<FidoFileEntry> selection_;  // sorted by number
    int position_ = 0;  // index of the next entry to read
    std::time_t listed_at_ = 0;  // the clock just before the listing
    // Every numbered file of the area when it was selected, less those killed
    // since: a kill moves lastread pointers to the next lower message that
    // still exists, whether or not this scan read it.
    std::set<std::int32_t> numbers_;
    // The area's LASTREAD file as found by the first kill of the selection.
    bool lastread_known_ = false;
    std::optional<std::string> lastread_;
    DateMemo dates_;
};

}  // namespace msg

}  // namespace qordep
