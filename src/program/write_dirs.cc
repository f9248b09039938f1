/*
 * Turns a configuration into a list of rules, each a real directory, how far below or beside it
 * files may lie, and which kind of file it takes besides temporary ones. The constructor builds
 * the list once through add(); holds() then resolves the directory of a given file and tries the
 * rules in order until one matches. Both sides are resolved the same way, so plain string
 * comparison is enough.
 */
#include "program/write_dirs.h"

#include "base/path.h"
#include "base/text.h"
#include "config/config.h"
#include "kinds/outbound/intermediate.h"
#include "message/message.h"

namespace qordep {

namespace {

// "/out//" becomes "/out", while a lone "/" is kept.
std::string without_slash(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// `rest` is empty or goes on below a directory.
bool ends_or_goes_below(const std::string& rest) { return rest.empty() || rest[0] == '/'; }

}  // namespace

WriteDirs::WriteDirs(const Config& cfg) {
    for (const AreaDef& a : cfg.areas.list(AREA_MSG)) add(a.path, Reach::Exact, RunFileKind::Marked);
    for (const int kind : {AREA_SQUISH, AREA_JAM, AREA_TEXT})
        for (const AreaDef& a : cfg.areas.list(kind)) add(dir_part(a.path), Reach::Exact);
    for (const AreaDef& a : cfg.areas.list(AREA_PKT)) add(a.path, Reach::Below);
    for (const AreaDef& a : cfg.areas.list(AREA_OUTBOUND)) {
        add(a.path, Reach::Below, RunFileKind::Flag);
        // The zone directories lie beside the outbound, under its own name:
        // the directory above it is resolved, not the outbound itself.
        const std::string out = without_slash(a.path);
        const std::string above = real_dir(dir_part(out));
        if (!above.empty())
            rules_.push_back({(above == "/" ? "" : above) + "/" + file_part(out), Reach::ZoneSibling,
                              RunFileKind::Flag});
        add(qdx_dir(a), Reach::Exact);
    }
    for (const NodelistBlocks* blocks : {&cfg.nodelists.nodelist, &cfg.nodelists.version9})
        for (const NodelistBlock& b : *blocks)
            for (const NodelistDef& d : b.entries) add(d.directory, Reach::Exact);
    add(cfg.settings.timestamp_path ? *cfg.settings.timestamp_path : std::string(), Reach::Exact);
}

void WriteDirs::add(const std::string& dir, Reach reach, RunFileKind other) {
    const std::string real = real_dir(dir);
    // The root is stored as an empty string, so that what remains of "/tmp" after it still begins
    // with "/". A directory that does not resolve must add no rule, since its empty name would
    // read as the root.
    if (!real.empty()) rules_.push_back({real == "/" ? std::string() : real, reach, other});
}

bool WriteDirs::holds(const std::string& path, RunFileKind kind, std::string& resolved) const {
    const std::string name = file_part(path);
    if (name.empty() || name == "." || name == ".." || path.find('/') == std::string::npos)
        return false;
    // Only the directory is resolved, never the file itself: a link in the last place keeps its
    // own name.
    std::string dir = real_dir(dir_part(path));
    if (dir.empty()) return false;
    if (dir == "/") dir.clear();
    for (const Rule& r : rules_) {
        if (kind != RunFileKind::Temp && kind != r.other) continue;
        if (dir.compare(0, r.real.size(), r.real) != 0) continue;
        // The prefix test alone would let "/var/outer" pass for "/var/out"; the remainder "er"
        // fails each reach test below.
        const std::string rest = dir.substr(r.real.size());
        bool in = false;
        switch (r.reach) {
            case Reach::Exact:
                in = rest.empty();
                break;
            case Reach::Below:
                in = ends_or_goes_below(rest);
                break;
            case Reach::ZoneSibling: {
                // For the rule "/var/out", the directory "/var/out.02a/x" leaves ".02a/x": three
                // hex digits, then "/x", so it matches. ".qdx" has no hex digit after the dot and
                // fails.
                std::size_t digits = 0;
                while (1 + digits < rest.size() && is_hex(rest[1 + digits])) ++digits;
                in = !rest.empty() && rest[0] == '.' && digits >= 3 &&
                     ends_or_goes_below(rest.substr(1 + digits));
                break;
            }
        }
        if (in) {
            resolved = dir + "/" + name;
            return true;
        }
    }
    return false;
}

}  // namespace qordep
