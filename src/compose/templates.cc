// Message templates: finding the template of the -h message argument and
// reading a template file into lines.
#include "compose/templates.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/status.h"
#include "base/text.h"
#include "config/config.h"
#include "config/macros.h"
#include "message/parse.h"

namespace qordep {

namespace {

// Where insertion at line -1 puts lines: before the first trailing kludge
// (SEEN-BY, PATH, Via, ...), else at the end.
std::size_t tail_start(const TextLines& lines, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string& node = lines[i];
        if ((is_kludge_line(node) || (i == 0 && node.compare(0, 5, "AREA:") == 0)) &&
            get_kludge_kind(node) == 2)
            return i;
    }
    return lines.size();
}

// Appends the nodes of one template line at the insertion point, which
// moves on behind them (or stops at a trailing kludge among them).
void add_template_line(TextLines& out, std::size_t& at, TextLines&& pieces) {
    out.insert(out.begin() + std::ptrdiff_t(at), std::make_move_iterator(pieces.begin()),
               std::make_move_iterator(pieces.end()));
    at = tail_start(out, at);
}

void drop_last_cr(TextLines& pieces) {
    if (!pieces.empty() && !pieces.back().empty() && pieces.back().back() == '\r')
        pieces.back().pop_back();
}

// The nodes of one template line, already expanded.
TextLines template_line_nodes(const Config& cfg, MacroSource& macros, const std::string& line,
                              const ArrayLookup& lookup) {
    const std::size_t first = line.find('%');
    const std::size_t last = line.rfind('%');
    if (first != std::string::npos && last > first + 1) {
        const bool doubled = line[first + 1] == '%';
        const std::size_t name_at = first + (doubled ? 2 : 1);
        const bool closing_ok = !doubled || (last >= name_at + 1 && line[last - 1] == '%');
        const std::size_t close_at = doubled ? last - 1 : last;
        if (closing_ok && close_at > name_at) {
            const std::string name = cut(line.substr(name_at, close_at - name_at), 127);
            if (!name.empty() && name.back() == '.') {
                TextLines out;
                TextLines prefix = string_to_lines(line.substr(0, first));
                drop_last_cr(prefix);
                TextLines items = array_text_lines(cfg, macros, lookup, name);
                drop_last_cr(items);
                TextLines suffix = string_to_lines(line.substr(last + 1));
                // Empty nodes add nothing to the text.
                for (TextLines* part : {&prefix, &items, &suffix})
                    for (std::string& node : *part)
                        if (!node.empty()) out.push_back(std::move(node));
                return out;
            }
        }
    }
    return string_to_lines(line);
}

}  // namespace

Result<TextLines> read_template(const Config& cfg, MacroSource& macros, const std::string& path,
                                const ArrayLookup& lookup) {
    errno = 0;
    std::optional<std::string> data = read_text_file(path);
    if (!data) {
        const int err = errno ? errno : ENOENT;
        return Status::fatal(strprintf("read_tpl: can`t open template file: `%s'\n%s: %s\n",
                                       path.c_str(), path.c_str(), std::strerror(err)));
    }
    TextLines out;
    std::size_t at = 0;
    std::size_t pos = 0;
    const std::string& s = *data;
    while (pos < s.size()) {
        std::size_t eol = s.find('\n', pos);
        // A last line without a line end is taken as a line too.
        const std::size_t end = eol == std::string::npos ? s.size() : eol;
        std::string line = s.substr(pos, end - pos);
        pos = eol == std::string::npos ? s.size() : eol + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // The whole line is expanded at once, so that a macro is never cut
        // in two; a line too long for the in-place engine takes the text
        // engine, which has no length limit.
        if (line.size() < kLineMax)
            expand_in_place(cfg, macros, line);
        else
            expand_text(cfg, macros, line);
        add_template_line(out, at, template_line_nodes(cfg, macros, line, lookup));
    }
    return out;
}

Result<TextLines> find_template(const Config& cfg, MacroSource& macros, const std::string& name,
                                const ArrayLookup& lookup) {
    const bool has_dot = file_part(name).find('.') != std::string::npos;
    const std::string& dir = cfg.settings.template_path;
    std::string last_tried;
    for (const char* ext : {".tpl", ".TPL"}) {
        const std::string suffix = has_dot ? std::string() : std::string(ext);
        for (const std::string& candidate : {dir + name + suffix, name}) {
            write_log(2, "change_text: searching tpl: `%s'\n", candidate.c_str());
            last_tried = candidate;
            if (std::optional<std::string> found = find_name(candidate);
                found && is_regular_file(*found))
                return read_template(cfg, macros, *found, lookup);
        }
        write_log(1, "change_text: template file not found: `%s'\n", name.c_str());
    }
    return read_template(cfg, macros, last_tried, lookup);
}

}  // namespace qordep
