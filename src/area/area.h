// What every kind of message area provides: a factory (AreaKind) that opens
// an area of its kind for a scan and adds messages to any area of its kind,
// and the opened area (Area) that reads, writes back and kills its messages.
// An Area owns its descriptors and its state; nothing of it lives elsewhere.
//
// A new kind is one folder under kinds/ holding its traits, its AreaKind and
// Area subclasses and its formats, plus one row in the program's kind table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "area/timestamps.h"
#include "base/durable.h"
#include "base/status.h"
#include "config/areas.h"  // KindTraits, AreaDef
#include "message/message.h"

namespace qordep {

struct Config;

// A message to be added. `packet_header` is the -p header image or null.
struct NewMessage {
    const MsgRec& rec;
    const TextLines& text;
    const std::string* packet_header = nullptr;
};

// What an add wrote: the number in the base (1 for kinds without numbers)
// and the path of the base or file written. number 0: nothing was added.
// `written` lists the files whose mail must reach the disk before a source
// of it goes, the dispatcher notes them in the run's ledger as the add
// returns; an add that failed lists what it left written, never what it
// took back. A status that is not ok: the area can take no mail at all (the
// kind printed and logged why), and the run ends.
struct AddResult {
    std::uint32_t number = 0;
    std::string path{};
    std::vector<DurableWrite> written{};
    Status status{};
    bool ok() const { return number != 0; }
};

// What a kind read: the message and where it stands in the area.
struct ReadMessage {
    MsgRec msg;
    TextLines text;
    std::int32_t msgnum = 0;       // its place in the scan, from 1
    std::int32_t base_number = 0;  // its number in the base (kinds without
                                   //   numbers: its place in the scan)
    LocalTime time = 0;            // its time as compared with the area's time
                                   //   stamp (0: the kind keeps no dates)
};

// What a read found: the next message; or none, at the end of the area (the
// kind logged its end line) or when the area cannot be read on (a status that
// is not ok; logged, the run ends).
struct ReadOutcome {
    std::optional<ReadMessage> message;
    Status status;
    // Where the kind keeps dates: the area's time stamp raised to the date of
    // the message it read (or failed to read); 0: the stamp stays.
    LocalTime newest = 0;
};

// The current message and where the scan stands are handed in read-only; a
// kind keeps no pointer to either beyond the call and tells the dispatcher
// what it read.
class Area {
public:
    virtual ~Area() = default;  // releases descriptors only; close() did the work

    // Reads the next message; `stamp` is the area's time stamp as it stands.
    virtual ReadOutcome next(const Config& cfg, LocalTime stamp, const std::string& caller) = 0;
    // The kind's part of writing the current message back. False: the write
    // failed (logged by the kind); a status that is not ok: the area can take
    // no mail at all (logged), and the run ends.
    virtual Result<bool> update(const Config& cfg, const MessageState& m,
                                const CurMsgState& at) = 0;
    // Removes the current message. False when it could not be removed.
    virtual bool kill(const CurMsgState& at) = 0;
    virtual void rewind() {}
    // The highest time stamp that passes over no mail this scan has not
    // seen: mail written after the scan last looked at the area carries a
    // time above it, whatever second it falls in.
    virtual LocalTime stamp_limit() const { return kNoStampLimit; }
    // That limit for a look taken at `look` (a reading of stamp_clock_now()).
    virtual LocalTime stamp_limit_at(std::time_t look) const {
        (void)look;
        return kNoStampLimit;
    }
    // Looks at the area again, `look` read just before: true, and the limit
    // is that of this look, when nothing was added since the scan last
    // looked; false (the limit stays) when something may have been.
    virtual bool look_again(std::time_t look) {
        (void)look;
        return true;
    }
    // Ends the scan: what the kind keeps (a packet's unread rest, Squish's
    // killed index records) goes to disk; failures are logged and noted.
    virtual void close() {}
    // The addresses of the packet being read, in the areas of kinds that read
    // packets; null elsewhere.
    virtual const PacketAddrs* packet_addrs() const { return nullptr; }
    // The file that holds the current message alone, for kinds that keep one
    // message a file; nullopt elsewhere.
    virtual std::optional<std::string> message_file() const { return std::nullopt; }
};

class AreaKind {
public:
    virtual ~AreaKind() = default;
    virtual const KindTraits& traits() const = 0;
    // The run's ledger, handed over by the dispatcher before any other call:
    // what the kind's areas write back is noted there, and their sources ask
    // it before they change. What an add writes it reports instead.
    void attach_ledger(DurableLedger& ledger) { ledger_ = &ledger; }
    DurableLedger& ledger() const { return *ledger_; }
    // Opens the area `tag` at `path` for a scan; a kind that keeps dates
    // reads only what is newer than the area's time stamp in `stamps` (while
    // a time-stamp file is open). Null when it cannot be opened (the kind
    // logged why).
    virtual std::unique_ptr<Area> open(const Config& cfg, const std::string& tag,
                                       const std::string& path, const TimeStamps& stamps) = 0;
    // Adds a message to the area `tag`. `selected` is the selected area when
    // it is of this kind (the kind decides whether it is the same base and
    // uses its open files), else null. A descriptor lent in the result's
    // `written` stays open past the return, until the kind or the selected
    // area is called again.
    virtual AddResult add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                          Area* selected) = 0;
    // Closes what the kind keeps open between adds (every Scan and the
    // clean-up).
    virtual void close_targets() {}
    // Drops what the kind remembers for the run (next message numbers ...)
    // where the clean-up and ReReadConfig let go of the configuration.
    virtual void forget_run_caches() {}
    // Renumber of the area `def`, which is not selected: `fname` is the
    // script function's name for the log, `single` whether one area was
    // named. Kinds without numbers do nothing.
    virtual void renumber(const Config& cfg, const AreaDef& def, const char* fname, bool single) {
        (void)cfg, (void)def, (void)fname, (void)single;
    }

private:
    DurableLedger* ledger_ = nullptr;
};

}  // namespace qordep
