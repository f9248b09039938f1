// Macro expansion.
//
// Values taken from a message (names, subject, addresses, kludges) come from
// whoever wrote that message. They are inserted literally: every character of
// such a value is marked, and a marked character is never part of a macro
// name in a later scan, so remote text cannot pull environment variables or
// script globals into mail, file names or the log. Values of MACRO entries,
// script globals and the environment are scanned again as usual.
#include "config/macros.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "base/process.h"
#include "config/config.h"
#include "base/datetime.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"

namespace qordep {

namespace {

constexpr std::size_t kMax = 255;     // in-place engine: longest result
constexpr std::size_t kNameMax = 19;  // MACRO entry names

const char* const kMacroNames[] = {
    "ATTRIBUTES", "FROM", "FROMDOMAIN", "FROMNAME", "INTLFROM", "INTLTO", "LINECOUNT",
    "LOCALDATE", "LOCALTIME", "MSGIDFROM", "MSGLENGTH", "NODELIST", "PROGRAM", "REPLYTO",
    "ROUTETO", "SUBJECT", "SYSOP", "SYSTEM", "SYSTEMTIME", "TIME", "TO", "TODOMAIN", "TONAME",
    "TZ", "OLDATTRIBUTES", "OLDFROM", "OLDFROMDOMAIN", "OLDFROMNAME", "OLDINTLFROM",
    "OLDINTLTO", "OLDLINECOUNT", "OLDMSGIDFROM", "OLDMSGLENGTH", "OLDREPLYTO", "OLDROUTETO",
    "OLDSUBJECT", "OLDTIME", "OLDTO", "OLDTODOMAIN", "OLDTONAME", "PKTFROM", "PKTTO",
};
constexpr int kMacroCount = static_cast<int>(sizeof kMacroNames / sizeof kMacroNames[0]);
static_assert(kMacroCount == 42);

int find_builtin(const std::string& name) {
    for (int id = 0; id < kMacroCount; ++id)
        if (iequals(name, kMacroNames[id])) return id;
    return -1;
}

// Names without a built-in value: MACRO entries give them.
bool resolved_by_entries(int id) { return id == M_NODELIST || id == M_SYSOP; }

bool served_without_message(int id, bool text_engine) {
    switch (id) {
    case M_PROGRAM: case M_LOCALDATE: case M_LOCALTIME: case M_SYSTEM: case M_SYSTEMTIME:
    case M_TZ:
        return true;
    case M_PKTFROM: case M_PKTTO: case M_SYSOP:
        return text_engine;
    default:
        return false;
    }
}


const UserMacro* find_user_macro(const Config& cfg, const std::string& name) {
    for (const UserMacro& m : cfg.macros)
        if (iequals(m.name, name)) return &m;
    return nullptr;
}

// The run's own values here; the message's from the source.
std::optional<std::string> builtin_value(const Config& cfg, MacroSource& src, int id,
                                         bool text_engine) {
    switch (id) {
    case M_LOCALDATE: {
        std::tm tm = local_tm(std::time(nullptr));
        return strprintf("%02d/%02d/%d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
    }
    case M_LOCALTIME: {
        std::tm tm = local_tm(std::time(nullptr));
        return strprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    case M_PROGRAM: return strprintf("%s %s", kProgramName, version_text().c_str());
    case M_SYSTEM:
        if (!src.has_message()) return addr_to_str(cfg.settings.main_address);
        break;
    case M_SYSTEMTIME: return systime_stamp();
    case M_TZ: return strprintf("%+d", tz_offset());
    default: break;
    }
    return src.builtin_value(cfg, static_cast<MacroId>(id), text_engine);
}

// A script global; the in-place engine takes at most its bound.
bool global_value(const MacroSource& src, const std::string& name, std::string& value,
                  bool in_place) {
    std::optional<std::string> v = src.global_value(name);
    if (!v) return false;
    value = in_place ? cut(*v, kMax) : std::move(*v);
    return true;
}

// The in-place engine's look-up of built-in names and MACRO entries.
// `literal` tells that the value came from the message or the run itself.
bool inplace_value(const Config& cfg, MacroSource& src, const std::string& name,
                   std::string& value, bool& literal) {
    literal = false;
    write_log(4, "macro to expand: `%s'", name.c_str());
    int id = find_builtin(name);
    bool found = false;
    if (id >= 0 && !src.has_message() && !served_without_message(id, false)) {
        write_log(4, "expanding macro: no active message in memory");
        value.clear();
        return false;
    }
    if (id >= 0 && !resolved_by_entries(id)) {
        std::optional<std::string> v = builtin_value(cfg, src, id, false);
        value = v ? cut(*v, kMax) : std::string();
        literal = true;
        found = true;
    } else if (const UserMacro* m = find_user_macro(cfg, name)) {
        value = m->value;
        found = true;
    }
    if (!found) {
        write_log(0, "macro not yet implemented: `%s'", name.c_str());
        return false;
    }
    write_log(4, "expanded macro: `%s'", value.c_str());
    return true;
}

// The text engine's look-up of built-in names and MACRO entries.
bool text_value(const Config& cfg, MacroSource& src, const std::string& name, std::string& value,
                bool& literal) {
    literal = false;
    int id = find_builtin(name);
    // Without a message the text engine serves only its run values (SYSOP
    // among them): any other name, MACRO entries too, is no macro here.
    if (!src.has_message() && (id < 0 || !served_without_message(id, true))) {
        write_log(4, "expanding macro: no active message in memory");
        return false;
    }
    if (id >= 0 && !resolved_by_entries(id)) {
        if (std::optional<std::string> v = builtin_value(cfg, src, id, true)) {
            value = std::move(*v);
            literal = true;
            return true;
        }
    }
    if (const UserMacro* m = find_user_macro(cfg, name)) {
        value = m->value;
        return true;
    }
    write_log(0, "macro not yet implemented: `%s'", name.c_str());
    return false;
}

bool env_value(const std::string& name, std::string& value) {
    if (name.find('\0') != std::string::npos) return false;
    const char* v = std::getenv(name.c_str());
    // The TZ that start-up set for speed was never the user's.
    if (!v || (name == "TZ" && tz_is_pinned())) return false;
    value = v;
    return true;
}

// A text with one mark per character: 1 for characters that must never be
// read as part of a macro.
struct Marked {
    std::string text;
    std::string mark;

    std::size_t size() const { return text.size(); }
    void append(const Marked& from, std::size_t pos, std::size_t len) {
        text.append(from.text, pos, len);
        mark.append(from.mark, pos, len);
    }
    void append(const std::string& s, bool literal) {
        text += s;
        mark.append(s.size(), literal ? '\1' : '\0');
    }
    Marked substr(std::size_t pos, std::size_t len = std::string::npos) const {
        return Marked{text.substr(pos, len), mark.substr(pos, len)};
    }
};

Marked plain(const std::string& s) { return Marked{s, std::string(s.size(), '\0')}; }

// Finds, from `from` on, the first delimiter pair whose delimiters and name
// hold no marked character. Marked text ends an open delimiter: a name never
// reaches across it. `next_mark` caches the next marked position (npos: none
// left) so that a long text is searched once.
class PairFinder {
public:
    PairFinder(const Marked& w, std::string_view delim) : w_(w), d_(delim) {}

    bool find(std::size_t from, std::size_t& open, std::size_t& close) {
        std::size_t pos = from;
        for (;;) {
            std::size_t i = find_unmarked(pos);
            if (i == std::string::npos) return false;
            std::size_t j = w_.text.find(d_, i + d_.size());
            std::size_t k = next_mark(i + d_.size());
            if (j != std::string::npos && (k == std::string::npos || j + d_.size() <= k)) {
                open = i;
                close = j;
                return true;
            }
            if (k == std::string::npos) return false;
            pos = k;
        }
    }

private:
    std::size_t next_mark(std::size_t pos) {
        if (!cache_valid_ || (cached_ != std::string::npos && cached_ < pos)) {
            cached_ = w_.mark.find('\1', pos);
            cache_valid_ = true;
        }
        return cached_;
    }
    std::size_t find_unmarked(std::size_t pos) {
        for (std::size_t i = w_.text.find(d_, pos); i != std::string::npos;
             i = w_.text.find(d_, i + 1)) {
            std::size_t k = next_mark(i);
            if (k == std::string::npos || k >= i + d_.size()) return i;
        }
        return std::string::npos;
    }

    const Marked& w_;
    std::string_view d_;
    std::size_t cached_ = std::string::npos;
    bool cache_valid_ = false;
};

// Appends within the in-place engine's bound. False, with the append cut to
// fill the result, when it does not fit below the bound.
bool append_bounded(Marked& result, const Marked& from, std::size_t pos, std::size_t len) {
    std::size_t room = kMax - result.size();
    if (len < room) {
        result.append(from, pos, len);
        return true;
    }
    result.append(from, pos, room);
    return false;
}

// One sweep of the text engine.
bool expand_delimited(const Config& cfg, MacroSource& src, Marked& w, std::string_view delim) {
    Marked out;
    out.text.reserve(w.size());
    out.mark.reserve(w.size());
    bool replaced = false;
    std::size_t pos = 0;
    std::size_t open = 0;
    std::size_t close = 0;
    PairFinder finder(w, delim);
    const std::size_t dl = delim.size();
    while (finder.find(pos, open, close)) {
        out.append(w, pos, open - pos);
        std::string name = w.text.substr(open + dl, close - open - dl);
        std::string value;
        bool literal = false;
        bool found = false;
        if (!name.empty()) {
            if (dl == 1 && env_value(name, value)) {
                found = true;
            } else if (text_value(cfg, src, name, value, literal)) {
                found = true;
            } else if (global_value(src, name, value, false)) {
                found = true;
            }
        }
        if (found) {
            out.append(value, literal);
            replaced = true;
        } else {
            out.append(w, open, close + dl - open);
        }
        pos = close + dl;
    }
    out.append(w, pos, w.size() - pos);
    w = std::move(out);
    return replaced;
}

}  // namespace

bool get_macro_value(const Config& cfg, MacroSource& source, const std::string& name,
                     std::string& value) {
    bool literal = false;
    return inplace_value(cfg, source, name, value, literal);
}

bool expand_macro(const Config& cfg, MacroSource& source, const std::string& name,
                  std::string& value) {
    bool literal = false;
    return text_value(cfg, source, name, value, literal);
}

void expand_in_place(const Config& cfg, MacroSource& source, std::string& s) {
    if (s.size() > kMax) return;
    // Most arguments (every Move's area tag) hold no macro: without a '%'
    // both passes would hand the text back as it is. Only a text of the full
    // bound still goes through them, for the "too long" line they log.
    if (s.size() < kMax && s.find('%') == std::string::npos) return;
    const std::string original = s;
    auto too_long = [&](const Marked& result) {
        write_log(3, "expanded string for `%s' too long, truncated", original.c_str());
        s = result.text;
    };

    // Pass 1: %%NAME%%; values are not scanned in this pass.
    Marked work = plain(s);
    Marked result;
    {
        std::size_t pos = 0;
        std::size_t open = 0;
        std::size_t close = 0;
        PairFinder finder(work, "%%");
        for (;;) {
            if (!finder.find(pos, open, close)) {
                if (!append_bounded(result, work, pos, work.size() - pos)) return too_long(result);
                break;
            }
            std::string name = work.text.substr(open + 2, close - open - 2);
            std::string value;
            bool literal = false;
            bool found = inplace_value(cfg, source, name, value, literal) ||
                         global_value(source, name, value, true);
            if (found) {
                if (!append_bounded(result, work, pos, open - pos)) return too_long(result);
                Marked v;
                v.append(value, literal);
                if (!append_bounded(result, v, 0, v.size())) return too_long(result);
            } else {
                write_log(3, "no such macro: `%s'", name.c_str());
                if (!append_bounded(result, work, pos, close + 2 - pos)) return too_long(result);
            }
            pos = close + 2;
            if (pos >= work.size()) break;
        }
    }

    // Pass 2: %NAME%, environment first; a value is scanned again from the
    // start, and a counter of replacements behind the same prefix stops a
    // value that keeps bringing itself back.
    work = std::move(result);
    result = Marked();
    int same = 0;
    std::size_t remembered = std::string::npos;
    for (;;) {
        std::size_t open = 0;
        std::size_t close = 0;
        PairFinder finder(work, "%");
        if (!finder.find(0, open, close)) {
            if (!append_bounded(result, work, 0, work.size())) return too_long(result);
            break;
        }
        std::string name = work.text.substr(open + 1, close - open - 1);
        bool found = false;
        bool literal = false;
        std::string value;
        if (open == remembered) {
            ++same;
        } else {
            same = 0;
        }
        if (same > 256) {
            same = 0;
            write_log(2, "recursion level exceeded for a macro in `%s'", original.c_str());
        } else {
            remembered = open;
            if (!name.empty()) {
                std::string key = upper(name);
                if (env_value(key, value)) {
                    value = cut(value, kMax);
                    found = true;
                } else {
                    write_log(3, "no such env: `%s'", key.c_str());
                    found = inplace_value(cfg, source, key, value, literal) ||
                            global_value(source, key, value, true);
                    if (!found) write_log(3, "no such macro: `%s'", key.c_str());
                }
            }
        }
        if (found) {
            Marked rebuilt = work.substr(0, open);
            rebuilt.append(value, literal);
            rebuilt.append(work, close + 1, work.size() - close - 1);
            if (result.size() + rebuilt.size() >= kMax) {
                append_bounded(result, rebuilt, 0, rebuilt.size());
                return too_long(result);
            }
            work = std::move(rebuilt);
        } else {
            if (!append_bounded(result, work, 0, close + 1)) return too_long(result);
            work = work.substr(close + 1);
            remembered = std::string::npos;
        }
    }
    s = result.text;
}

void expand_text(const Config& cfg, MacroSource& source, std::string& s) {
    if (s.empty()) return;
    Marked work = plain(s);
    int replaced_sweeps = 0;
    for (std::string_view delim : {std::string_view("%"), std::string_view("%%")}) {
        while (expand_delimited(cfg, source, work, delim)) {
            bool again = replaced_sweeps <= 9;
            ++replaced_sweeps;
            if (!again) break;
        }
    }
    s = std::move(work.text);
}

void def_data_macro(Config& cfg, std::string& /*tag*/, const std::string& line,
                    const std::string& position) {
    if (line.empty()) return;
    std::size_t end = line.find_first_of(" \t");
    std::string name = line.substr(0, end);
    std::string value;
    if (end != std::string::npos) {
        std::size_t start = line.find_first_not_of(" \t", end);
        if (start != std::string::npos) value = line.substr(start);
    }
    // A longer name could never be found again once cut: refuse it.
    if (value.empty() || name.size() > kNameMax) {
        write_log(0, "%s error in line `%s'", position.c_str(), line.c_str());
        fatal(strprintf("\a%s error in line `%s'", position.c_str(), line.c_str()));
    }
    value = cut(value, kMax);
    for (UserMacro& m : cfg.macros) {
        if (iequals(m.name, name)) {
            m.value = value;
            return;
        }
    }
    cfg.macros.push_back(UserMacro{name, value});
}

}  // namespace qordep
