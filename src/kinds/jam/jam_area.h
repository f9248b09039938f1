// JAM areas behind the area dispatch: the selected area owns its open base,
// the kind owns the bases it keeps open between adds.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "area/area.h"
#include "base/open_bases.h"
#include "base/status.h"
#include "kinds/jam/jam_base.h"

namespace qordep {

struct Config;

extern const KindTraits kJamTraits;

// A JAM area selected for a scan.
class JamArea final : public Area {
public:
    JamArea(std::string tag, DurableLedger& ledger) : tag_(std::move(tag)), ledger_(ledger) {}
    JamHandle& handle() { return h_; }
    const std::string& tag() const { return tag_; }

    ReadOutcome next(const Config& cfg, LocalTime stamp, const std::string& caller) override;
    Result<bool> update(const Config& cfg, const MessageState& m,
                        const CurMsgState& at) override;
    bool kill(const CurMsgState& at) override;
    void rewind() override;
    // Reading sees what the files held when their lengths were last asked;
    // a message added later is dated no earlier than the clock read first.
    LocalTime stamp_limit() const override {
        return h_.looked_at ? stamp_limit_at(h_.looked_at) : kNoStampLimit;
    }
    LocalTime stamp_limit_at(std::time_t look) const override { return to_local_value(look) - 1; }
    bool look_again(std::time_t look) override;

private:
    std::string tag_;
    DurableLedger& ledger_;
    JamHandle h_;
};

class JamKind final : public AreaKind {
public:
    const KindTraits& traits() const override { return kJamTraits; }
    std::unique_ptr<Area> open(const Config& cfg, const std::string& tag, const std::string& path,
                               const TimeStamps& stamps) override;
    AddResult add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                  Area* selected) override;
    void close_targets() override { targets_.clear(); }
    void renumber(const Config& cfg, const AreaDef& def, const char* fname, bool single) override;

private:
    static std::unique_ptr<JamHandle> open_target(const std::string& base_path);

    OpenBases<JamHandle> targets_{3};
};

std::unique_ptr<AreaKind> make_jam_kind();
// Defines an area of the kind from the words after its keyword; every
// error is fatal with its own text. A missing base is made; when that fails
// the status of the failure comes back (printed and logged).
Result<AreaDef> define_jam_area(const Config& cfg, std::string& words,
                                const std::string& position);

}  // namespace qordep
