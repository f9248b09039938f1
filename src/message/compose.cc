// Composing new mail.
#include "message/compose.h"

#include "base/datetime.h"
#include "base/log.h"
#include "base/names.h"
#include "base/text.h"
#include "base/version.h"

namespace qordep {

namespace {

constexpr char kSoh = '\x01';

bool starts_with(const std::string& s, std::string_view prefix) {
    // compare clips the range to the length of s, so a string shorter than the prefix is unequal
    // and not out of range.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Takes a copy, so the record keeps its point; make_kludges writes points in FMPT and TOPT lines
// and not in INTL.
Addr without_point(Addr a) {
    a.point = 0;
    return a;
}

void insert_one(TextLines& text, const std::string& line, int n) {
    insert_lines(text, TextLines{line}, n, false);
}

}  // namespace

std::string msgid_address(const Addr& orig) {
    std::string text = addr_to_str(orig);
    if (!orig.domain.empty()) text += "@" + orig.domain;
    return text;
}

TextLines make_kludges(const MsgRec& rec, bool echo) {
    TextLines text;
    if (!echo) {
        text.push_back(strprintf("%cINTL %s %s\r", kSoh, addr_to_str(without_point(rec.dest)).c_str(),
                                 addr_to_str(without_point(rec.orig)).c_str()));
        if (rec.orig.point != 0) text.push_back(strprintf("%cFMPT %u\r", kSoh, unsigned(rec.orig.point)));
        if (rec.dest.point != 0) text.push_back(strprintf("%cTOPT %u\r", kSoh, unsigned(rec.dest.point)));
    }
    text.push_back(cut(strprintf("%cMSGID: %s %08x\r", kSoh, msgid_address(rec.orig).c_str(),
                                 unsigned(new_serial())),
                       kLineMax));
    text.push_back(strprintf("%cPID: %s %s\r", kSoh, kProgramName, version_text().c_str()));
    // This comes last because the place of the FLAGS line is found by counting the lines already
    // there. Netmail with both points has INTL, FMPT and TOPT in front, so FLAGS goes in at index
    // 3, before MSGID; echomail has none of them and gets it at index 0.
    if (rec.flags != 0) set_flags_kludge(text, flags_to_str(rec.flags));
    return text;
}

// One pass finds both the present FLAGS line and the place for a new one. It ends at the first
// node that is neither the AREA line nor a kludge, so a line in the body that looks like FLAGS is
// left alone.
void set_flags_kludge(TextLines& text, const std::string& words) {
    std::size_t counted = 0;  // the AREA line and the INTL, TOPT and FMPT lines
    std::size_t found = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string& node = text[i];
        // This test stands before the kludge test, which could otherwise end the scan at the AREA
        // line. It is counted, so a new FLAGS line goes below it.
        if (counted == 0 && starts_with(node, "AREA")) {
            ++counted;
            continue;
        }
        if (!is_kludge_line(node)) break;
        // The literal is in two pieces because a hex escape takes every hex digit that follows: in
        // one piece, the F would become part of the character code. The same holds for FMPT below.
        if (istarts_with(node, "\x01" "FLAGS ")) {
            found = i;
            break;
        }
        if (starts_with(node, "\x01INTL") || starts_with(node, "\x01TOPT") ||
            starts_with(node, "\x01" "FMPT"))
            ++counted;
    }
    std::size_t at = std::min(counted, text.size());
    if (found < text.size()) {
        // The FLAGS line found is removed by its node position, with the
        // nodes that continue it, so that a long or CR LF-ended kludge before
        // it cannot shift the deletion onto another line.
        std::size_t last = found;
        while (last + 1 < text.size() && !ends_logical_line(text[last])) ++last;
        // The end of the range is exclusive. For a FLAGS line at node 2 that ends in node 3, found
        // is 2 and last is 3, and both nodes go.
        text.erase(text.begin() + static_cast<std::ptrdiff_t>(found),
                   text.begin() + static_cast<std::ptrdiff_t>(last + 1));
        // The new line takes the place of the old one rather than the counted position.
        at = found;
    }
    // With empty words the work ends here, after the removal.
    if (words.empty()) return;
    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at),
                cut(strprintf("%cFLAGS %s\r", kSoh, words.c_str()), kLineMax));
}

// Each part of args is reset once used, so a second call with the same args does not add it again.
// The template and the lines go in before the AREA: line, which moves every node down by one and
// would shift the places tno and lno refer to.
TextLines compose_text(TextLines kludges, MsgArgs& args, const Addr& origin) {
    TextLines text = std::move(kludges);
    if (args.tpl) {
        insert_lines(text, *args.tpl, args.tno, false);
        args.tpl.reset();
    }
    if (args.lines) {
        insert_lines(text, *args.lines, args.lno, false);
        args.lines.reset();
    }
    if (args.echo) {
        // An empty echo tag adds no line but is used up all the same.
        if (!args.echo->empty()) text.insert(text.begin(), "AREA:" + upper(*args.echo) + "\r");
        args.echo.reset();
    }
    // Tear and Origin are both added at the end, so this order leaves the Origin line last.
    if (args.tear) {
        insert_one(text, "--- " + *args.tear + "\r", -1);
        args.tear.reset();
    }
    if (args.origin) {
        insert_one(text, " * Origin: " + *args.origin + " (" + addr_to_str(origin) + ")\r", -1);
        args.origin.reset();
    }
    return text;
}

TextLines copy_bounce_text(const TextLines& text) {
    TextLines out;
    for (const std::string& node : text) {
        // Via lines count as kludges too, hence the exception for them.
        if (is_kludge_line(node) && !is_via_line(node)) continue;
        std::string copy = node;
        // In both kinds of line the second character is the one that marks it: "--- x" becomes
        // "-+- x", and " * Origin: x" becomes " + Origin: x".
        if ((is_tearline(copy) || is_origin_line(copy)) && copy.size() >= 2) copy[1] = '+';
        out.push_back(std::move(copy));
    }
    return out;
}

MsgRec build_msg_record(const MsgRec& tpl, const MsgArgs& args) {
    MsgRec rec = tpl;
    rec.to = args.to;
    rec.from = args.from;
    rec.subject = args.subject;
    rec.dest = args.dest;
    rec.orig = args.orig;
    rec.attr = args.attr.attr;
    rec.flags = args.attr.flags;
    rec.status = args.attr.status;
    // A date of 0 means none was given: the template's time and date both stay. Otherwise the two
    // are set together, so that they agree.
    if (args.date != 0) {
        rec.time = args.date;
        rec.date = unix_to_fts_date(args.date);
    }
    return rec;
}

// The tables are tried in a fixed order, attributes, FLAGS, status, and a name known to more than
// one sets the bit of the first. All bits set is the mark for an unknown name, 16 bits wide in the
// first two lookups and 32 in the last.
bool apply_attr_name(const std::string& name, bool clear, AttrSet& set) {
    if (std::uint16_t bit = attr_from_name(name); bit != 0xffff) {
        set.attr = clear ? std::uint16_t(set.attr & ~bit) : std::uint16_t(set.attr | bit);
        return true;
    }
    if (std::uint16_t bit = flag_from_name(name); bit != 0xffff) {
        set.flags = clear ? std::uint16_t(set.flags & ~bit) : std::uint16_t(set.flags | bit);
        return true;
    }
    if (std::uint32_t bit = iflag_from_name(name); bit != 0xffffffffu) {
        // Intl stays: it tells where the message's INTL line came from.
        if (clear) {
            // Clearing ST_INTL changes nothing but still returns true, so the name is not reported
            // as unknown.
            if (bit != ST_INTL) set.status &= ~bit;
        } else {
            set.status |= bit;
        }
        return true;
    }
    return false;
}

Status unknown_attr(const std::string& name) {
    return Status::fatal(strprintf("SetAttribute error: incorrect `%s'\n", name.c_str()));
}

Status parse_attr_word(const std::string& word, AttrSet& set) {
    const bool clear = !word.empty() && word[0] == '!';
    const std::string name = clear ? word.substr(1) : word;
    if (!apply_attr_name(name, clear, set)) return unknown_attr(name);
    return Status();
}

void renew_msgid_origin(const MsgRec& rec, TextLines& text) {
    for (std::string& node : text) {
        if (istarts_with(node, "\x01MSGID")) {
            // The MSGID node is rebuilt whole and nothing of its old text survives, whereas an
            // Origin line keeps its text and changes only the address.
            node = cut(strprintf("%cMSGID: %s %08x\r", kSoh, msgid_address(rec.orig).c_str(),
                                 unsigned(new_serial())),
                       kLineMax);
        } else if (is_origin_line(node)) {
            replace_origin(node, rec.orig);
        }
    }
}

void replace_origin(std::string& line, const Addr& addr) {
    // The last parentheses count, so a pair within the origin text, as in "Foo (bar) (2:5020/1)",
    // is passed over.
    const std::size_t open = line.rfind('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return;
    // Words before the address stay: in "(Net 2:5020/1)" the search stops at the 2, and "(Net "
    // remains part of head.
    std::size_t digit = open + 1;
    while (digit < close && !is_digit(line[digit])) ++digit;
    if (digit >= close) return;
    Addr old;
    if (!str_to_addr(line.substr(digit, close - digit), old)) {
        write_log(4, "replace_origin: error parsing origin address:`%s'\n", line.c_str());
        return;
    }
    std::string head = line.substr(0, digit);
    // The tail runs from the closing parenthesis to the end of the line and so carries the line
    // end along.
    const std::string tail = addr_to_str(addr) + line.substr(close);
    // A node holds at most 255 characters: what gives way is the text in
    // front of the parentheses, never the address or the line end.
    if (head.size() + tail.size() > kLineMax) {
        // With a limit of 255, a head of 240 and a tail of 20 the excess is 5, and the five
        // characters just before the blanks in front of "(" are erased. If fewer than that stand
        // there, the last line of the function cuts the rest from the front.
        const std::size_t excess = head.size() + tail.size() - kLineMax;
        std::size_t keep_from = open;  // the "(" and the blanks before it stay
        while (keep_from > 0 && head[keep_from - 1] == ' ') --keep_from;
        const std::size_t drop = std::min(excess, keep_from);
        head.erase(keep_from - drop, drop);
    }
    line = head + tail;
    if (line.size() > kLineMax) line.erase(0, line.size() - kLineMax);
}

void merge_address(const Addr& source, Addr& target) {
    if (!is_wildcard(source.zone)) target.zone = source.zone;
    if (!is_wildcard(source.net)) target.net = source.net;
    if (!is_wildcard(source.node)) target.node = source.node;
    if (!is_wildcard(source.point)) target.point = source.point;
    // The domain is copied even when it is empty, which then clears the target's domain.
    target.domain = source.domain;
}

}  // namespace qordep
