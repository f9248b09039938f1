// Message arguments.
#include "compose/message_args_parser.h"

#include <optional>

#include "config/config.h"
#include "config/address_blocks.h"
#include "config/aka.h"
#include "config/attribute_blocks.h"
#include "base/datetime.h"
#include "base/log.h"
#include "base/status.h"
#include "base/text.h"
#include "config/text_blocks.h"
#include "message/compose.h"
#include "packet/header_strings.h"
#include "compose/templates.h"

namespace qordep {

namespace {

// Longest values kept, in characters; longer ones are cut, not refused.
constexpr std::size_t kNameMax = 35;
constexpr std::size_t kSubjectMax = 71;
constexpr std::size_t kShortMax = 63;
constexpr std::size_t kAttrMax = 127;
constexpr std::size_t kArrayNameMax = 127;

// The values index kOptions, so both lists must keep the same order. The position of OPT_H matters
// too: find_option accepts no number after the options that stand before it.
enum Option { OPT_T, OPT_F, OPT_S, OPT_A, OPT_H, OPT_L, OPT_E, OPT_D, OPT_O, OPT_R, OPT_U, OPT_P };
constexpr const char* kOptions[] = {"-t", "-f", "-s", "-a", "-h", "-l",
                                    "-e", "-d", "-o", "-r", "-u", "-p"};
constexpr int kOptionCount = int(sizeof kOptions / sizeof kOptions[0]);

// What one call keeps from one argument string to the next.
struct Pending {
    // Numbers used when the option carries none, so a plain "-h" selects 1.
    int tno = 1;
    int lno = 1;
    bool had_template = false;
    bool had_lines = false;
};

// -t and -f: the address and the name of one side of the message.
Status apply_party(const Config& cfg, bool is_from, const std::string& value, bool direct,
                   MsgArgs& args, const std::string& caller) {
    if (value.empty()) return Status();
    Addr& addr = is_from ? args.orig : args.dest;
    std::string& name = is_from ? args.from : args.to;
    if (direct) {
        std::string rest = cut(value, 255);
        std::string word;
        std::string who = rest;
        Addr pattern;
        // Works on a copy, because the first word may turn out to be no address. "1:23/45 John"
        // merges the address and leaves "John" as the name; "John Doe" becomes the name as a
        // whole; an address alone leaves the name as it was.
        std::string probe = rest;
        if (get_word(probe, word) && str_to_addr_mask(word, pattern)) {
            merge_address(pattern, addr);
            who = probe;
        }
        if (!who.empty()) name = cut(who, kNameMax);
        return Status();
    }
    // The value is tried as a Name, Address, AddressName and System block in that order, and the
    // first hit wins. An empty block of the first three kinds counts as not found, so the search
    // goes on to the next kind.
    if (const auto* b = cfg.text.name.find(value); b && !b->items.empty()) {
        name = cut(b->items.front().pattern, kNameMax);
        return Status();
    }
    if (const auto* b = cfg.address.address.find(value); b && !b->items.empty()) {
        merge_address(b->items.front().pattern, addr);
        return Status();
    }
    if (const auto* b = cfg.address.addressname.find(value); b && !b->items.empty()) {
        const AddressNameDef& item = b->items.front();
        name = cut(item.name, kNameMax);
        // An origin is replaced as a whole, while a destination is merged into the address already
        // there.
        if (is_from)
            addr = item.pattern;
        else
            merge_address(item.pattern, addr);
        return Status();
    }
    if (cfg.address.system.find(value) != nullptr) {
        Addr aka;
        // Chooses by the destination as it stands at this moment, so a "-t" has to come before a
        // "-f" that names a system if it is to influence the choice.
        match_aka(cfg, value, args.dest, aka);
        merge_address(aka, addr);
        return Status();
    }
    return Status::fatal(strprintf("%s block undefinded : `%s'\n", caller.c_str(), value.c_str()));
}

Status apply_subject(const Config& cfg, const std::string& value, bool direct, MsgArgs& args,
                     const std::string& caller) {
    // The cut comes before the block search, so a block name is limited to the same length as a
    // subject.
    std::string subject = cut(value, kSubjectMax);
    write_log(6, "get_new_msgarg: subj: `%s'\n", subject.c_str());
    if (!direct) {
        const auto* b = cfg.text.subject.find(subject);
        if (b == nullptr || b->items.empty())
            return Status::fatal(
                strprintf("%s no such <Data Subject> : `%s'\n", caller.c_str(), subject.c_str()));
        subject = cut(b->items.front().pattern, kSubjectMax);
        write_log(6, "get_new_msgarg: subj from block: `%s'\n", subject.c_str());
    }
    args.subject = subject;
    return Status();
}

void apply_date(const std::string& value, MsgArgs& args) {
    // A "-d" without a value means the current time.
    if (value.empty()) {
        args.date = std::time(nullptr);
        return;
    }
    std::time_t t = fts_date_to_unix(value);
    // A result of 0 counts as unreadable, which is why the second format is tried only then.
    if (t == 0) t = seadog_date_to_unix(value);
    if (t == 0) write_log(0, "incorrect date format `%s', ignored\n", value.c_str());
    args.date = t;
}

void apply_pkthdr(const std::string& value, MsgArgs& args, const ArrayLookup& lookup) {
    // Without a look-up function, or when it does not find the array, the packet header stays as
    // the caller set it.
    if (!lookup) return;
    std::optional<std::vector<std::string>> elements = lookup(script_array_name(value));
    if (!elements) return;
    std::string image;
    // The conversion names no function in its messages here.
    if (pkthdr_strings_to_image(*elements, "", image)) args.pkthdr = std::move(image);
}

}  // namespace

Status parse_attrs(const Config& cfg, const std::string& text, AttrSet& set, bool direct,
                   const std::string& caller) {
    auto apply = [&](const std::string& word, bool invert) {
        bool clear = !word.empty() && word[0] == '!';
        const std::string name = clear ? word.substr(1) : word;
        // The two negations cancel out: a word "!X" inside a block that is called as "!Name" is
        // set again, while a plain "X" there is cleared.
        if (invert) clear = !clear;
        if (!apply_attr_name(name, clear, set)) return unknown_attr(name);
        return Status();
    };
    if (direct) {
        for (const std::string& word : split_words(text)) {
            // Recognized in a direct string only, and applied in sequence: words after it build on
            // the cleared set, and those before it lose their effect.
            if (iequals(word, "clear")) {
                clear_attrs(set);
            } else if (Status applied = apply(word, false); !applied.ok()) {
                return applied;
            }
        }
        return Status();
    }
    const bool invert = !text.empty() && text[0] == '!';
    const std::string name = invert ? text.substr(1) : text;
    const auto* block = cfg.attribute.attribute.find(name);
    if (block == nullptr)
        return Status::fatal(
            strprintf("%s block undefined : `%s'\n", caller.c_str(), name.c_str()));
    for (const AttributeSet& line : block->items)
        for (const std::string& word : line.words)
            if (Status applied = apply(word, invert); !applied.ok()) return applied;
    return Status();
}

namespace {

// The option row `word` names, or -1. "-h<n>" and "-l<n>" also give the
// template and the line number, noted in `pending`.
int find_option(const std::string& word, Pending& pending) {
    int option = -1;
    for (int row = 0; row < kOptionCount && option < 0; ++row) {
        if (iequals(word, kOptions[row])) {
            option = row;
            break;
        }
        // Reached when the word is not exactly this option. Here the option must be a prefix with
        // a number behind it: "-h3" passes and gives 3, while "-hx" matches no row and ends up as
        // an incorrect argument.
        if (row < OPT_H || !istarts_with(word, kOptions[row])) continue;
        const std::string suffix = word.substr(2);
        write_log(6, "get_new_msgarg: got lineno for -t or -l : `%s'\n", suffix.c_str());
        if (!is_number(suffix)) continue;
        const int number = parse_int(suffix);
        if (row == OPT_H) {
            pending.tno = number;
            write_log(6, "get_new_msgarg: got tno : %d\n", number);
        } else {
            pending.lno = number;
            write_log(6, "get_new_msgarg: got lno : %d\n", number);
        }
        option = row;
    }
    return option;
}

// Applies one option with its value (`direct`: given after "@", else the
// name of a block) to `args`. A template and a line list count once a call.
Status apply_option(const Config& cfg, MacroSource& macros, int option, std::string& value,
                    bool direct, MsgArgs& args, Pending& pending, const std::string& caller,
                    const ArrayLookup& lookup) {
    Status applied;
    switch (option) {
    case OPT_T:
    case OPT_F:
        applied = apply_party(cfg, option == OPT_F, value, direct, args, caller);
        break;
    case OPT_S:
        applied = apply_subject(cfg, value, direct, args, caller);
        break;
    case OPT_A:
        // An empty value leaves the attributes alone instead of searching for a block without a
        // name.
        if (value.empty()) break;
        value = cut(value, kAttrMax);
        write_log(6, "get_new_msgarg: attr: `%s'\n", value.c_str());
        applied = parse_attrs(cfg, value, args.attr, direct, caller);
        break;
    case OPT_H:
        // The first "-h" of a call wins. The mark is set before the look-up, and a later "-h" is
        // skipped without searching for its template.
        if (pending.had_template) break;
        pending.had_template = true;
        if (Result<TextLines> tpl = find_template(cfg, macros, value, lookup); tpl.ok())
            args.tpl = std::move(tpl).value();
        else
            applied = tpl.status();
        if (applied.ok()) args.tno = pending.tno;
        break;
    case OPT_L:
        if (pending.had_lines) break;
        pending.had_lines = true;
        // Without "@" the value is not used and the option sets just the line number: "-l4"
        // changes where lines go, "-l2 @text" also supplies them.
        if (direct) {
            // A trailing dot marks the value as the name of a script array whose elements become
            // the lines; any other value is itself the text.
            if (!value.empty() && value.back() == '.')
                args.lines = array_text_lines(cfg, macros, lookup, cut(value, kArrayNameMax));
            else
                args.lines = string_to_lines(value);
        }
        args.lno = pending.lno;
        break;
    case OPT_E:
        // Stays unset for an empty value, because compose_new_mail takes the mere presence of an
        // echo as the sign of echomail.
        if (!value.empty()) args.echo = cut(value, kShortMax);
        break;
    case OPT_D:
        apply_date(value, args);
        break;
    case OPT_O:
        // Stored even when empty, unlike the echo and the route, so a script can replace a default
        // with nothing.
        args.origin = cut(value, kShortMax);
        break;
    case OPT_R:
        args.tear = cut(value, kShortMax);
        break;
    case OPT_U:
        if (value.empty()) break;
        write_log(4, "try to set route `%s'\n", value.c_str());
        args.route = cut(value, kShortMax);
        break;
    case OPT_P:
        apply_pkthdr(value, args, lookup);
        break;
    }
    return applied;
}

}  // namespace

Status parse_message_args(const Config& cfg, MacroSource& macros,
                          const std::vector<std::string>& strings, const std::string& caller,
                          MsgArgs& args, const ArrayLookup& lookup) {
    // Lives for one call, so the limits on templates and line lists start afresh with the next.
    Pending pending;
    for (const std::string& argument : strings) {
        std::string value = argument;
        std::string word;
        get_word(value, word);
        // After the option word is taken off, a leading "@" decides how the rest is read: "-s
        // @Hello" sets the subject Hello, "-s Hello" searches for a Subject block of that name.
        const bool direct = !value.empty() && value[0] == '@';
        if (direct) {
            value.erase(0, 1);
            trim_blanks(value);
            write_log(6, "direct data");
        } else {
            write_log(6, "block search");
        }

        const int option = find_option(word, pending);
        // Quotes come off after the "@" test, so an "@" inside the quotes does not make the value
        // direct.
        unquote(value);
        if (option < 0)
            return Status::fatal(
                strprintf("%s incorrect argument : `%s'\n", caller.c_str(), argument.c_str()));
        Status applied =
            apply_option(cfg, macros, option, value, direct, args, pending, caller, lookup);
        // Arguments handled before the failing one remain applied in `args`.
        if (!applied.ok()) return applied;
    }
    return Status();
}

}  // namespace qordep
