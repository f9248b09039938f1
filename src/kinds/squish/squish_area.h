// Squish areas behind the area dispatch: the selected area owns its open
// base, the kind owns what it keeps between adds.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "area/area.h"
#include "base/file_id.h"
#include "base/open_bases.h"
#include "base/status.h"
#include "kinds/squish/squish_base.h"

namespace qordep {

struct Config;

extern const KindTraits kSquishTraits;

// A Squish area selected for a scan.
class SquishArea final : public Area {
public:
    explicit SquishArea(DurableLedger& ledger) : ledger_(ledger) {}
    SquishAreaState& state() { return st_; }

    ReadOutcome next(const Config& cfg, LocalTime stamp, const std::string& caller) override;
    Result<bool> update(const Config& cfg, const MessageState& m,
                        const CurMsgState& at) override;
    bool kill(const CurMsgState& at) override;
    void rewind() override;
    void close() override;
    // The index was loaded when the area was opened; a message added later
    // arrives no earlier than the clock read before, in the two-second steps
    // of a Squish date.
    LocalTime stamp_limit() const override {
        return opened_at_ ? stamp_limit_at(opened_at_) : kNoStampLimit;
    }
    LocalTime stamp_limit_at(std::time_t look) const override;
    bool look_again(std::time_t look) override;
    void opening_at(std::time_t now) { opened_at_ = now; }

private:
    DurableLedger& ledger_;
    SquishAreaState st_;
    std::time_t opened_at_ = 0;
};

class SquishKind final : public AreaKind {
public:
    const KindTraits& traits() const override { return kSquishTraits; }
    std::unique_ptr<Area> open(const Config& cfg, const std::string& tag, const std::string& path,
                               const TimeStamps& stamps) override;
    AddResult add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                  Area* selected) override;
    void close_targets() override { targets_.clear(); }
    // Packs the base of area `tag` (Renumber); ok when packed, else failed
    // with the Squish error code.
    Status pack(const Config& cfg, const std::string& tag, const std::string& base_path);
    void renumber(const Config& cfg, const AreaDef& def, const char* fname, bool single) override;

private:
    // A target base kept open between adds.
    struct Target {
        UniqueFd sqd, sqi;     // dropped in reverse: the .sqi is closed first
        std::string names[2];  // .sqd and .sqi as opened
        FileId ids[2];         // the files those names led to then
    };
    static std::unique_ptr<Target> open_target(const std::string& tag, const std::string& path);

    OpenBases<Target> targets_{2};
    SquishFreeHints free_hints_;  // of every base the run changes
};

std::unique_ptr<AreaKind> make_squish_kind();
// Defines an area of the kind from the words after its keyword; every
// error is fatal with its own text. A missing base is made; when that fails
// the status of the failure comes back (printed and logged).
Result<AreaDef> define_squish_area(const Config& cfg, std::string& words,
                                   const std::string& position);

}  // namespace qordep
