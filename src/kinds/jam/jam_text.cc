// Message text <-> JAM subfields.
#include "kinds/jam/jam_text.h"

#include <cstdio>

#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/text.h"

namespace qordep {

namespace {

constexpr char kSoh = '\x01';

// The domain follows an "@" only when there is one, so an address without a domain does not end in
// a bare "@".
std::string address_text(const Addr& a) {
    std::string s = addr_to_str(a);
    if (!a.domain.empty()) s += "@" + a.domain;
    return s;
}

// The text up to its first NUL byte.
std::string_view c_string(std::string_view s) { return s.substr(0, s.find('\0')); }

// A kludge name matches only as a whole word: REPLYADDR is not REPLY.
bool name_matches(const std::string& text, const char* name) {
    // Every kludge of every message is tried against each name: the first
    // letter rules out most at once.
    if (text.empty() || ascii_upper(text[0]) != ascii_upper(name[0])) return false;
    std::size_t n = std::char_traits<char>::length(name);
    if (text.size() < n || !iequals(std::string_view(text).substr(0, n), name)) return false;
    // A name with nothing after it counts too, and this return keeps the read of text[n] below
    // inside the string.
    if (text.size() == n) return true;
    char next = text[n];
    return next == ':' || next == ' ' || next == '\t';
}

// Drops the first word and the blanks after it.
void drop_name(std::string& text) {
    // The word ends at the first blank, so the colon goes with the name: "PID: abc 1" becomes "abc
    // 1".
    std::size_t i = 0;
    while (i < text.size() && !is_blank(text[i])) ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    text.erase(0, i);
}

}  // namespace

void add_sfield(std::uint16_t id, std::string_view value, std::string& buffer) {
    std::string_view data = c_string(value);
    if (id <= 6 || id == 9)
        data = data.substr(0, 100);
    else if (id == JAMSFLD_FTSKLUDGE)
        data = data.substr(0, 255);
    // Id, a zero word and the length, little-endian. The length is that of the value after the
    // cuts above, since a reader steps to the next subfield by it: "Bob" is stored with length 3.
    unsigned char head[SUBFIELD_HDR_SIZE];
    put_le16(head, id);
    put_le16(head + 2, 0);
    put_le32(head + 4, static_cast<std::uint32_t>(data.size()));
    buffer.append(reinterpret_cast<const char*>(head), sizeof head);
    buffer += data;
}

std::optional<std::uint16_t> kludge_to_subfield_id(std::string& text) {
    struct Row {
        const char* name;
        int id;  // -1: dropped
    };
    static const Row rows[] = {
        {"FLAGS", JAMSFLD_FLAGS}, {"FMPT", -1}, {"INTL", -1}, {"TOPT", -1},
        {"MSGID", JAMSFLD_MSGID}, {"PATH", JAMSFLD_PATH2D}, {"PID", JAMSFLD_PID},
        {"REPLY", JAMSFLD_REPLYID}, {"SEEN-BY", JAMSFLD_SEENBY2D},
    };
    for (const Row& row : rows) {
        if (!name_matches(text, row.name)) continue;
        // `text` is still whole here; text_to_jam skips such a line.
        if (row.id < 0) return std::nullopt;
        drop_name(text);
        return static_cast<std::uint16_t>(row.id);
    }
    // An unknown kludge keeps its name in `text`, because the id alone would not tell a reader
    // which kludge it was.
    return JAMSFLD_FTSKLUDGE;
}

void flags_to_jam_attr(std::string& words, std::uint32_t& attribute) {
    std::string kept;
    for (const std::string& word : split_words(words)) {
        std::uint16_t bit = flag_from_name(word);
        // Both a word that gives 0xffff and a flag without a JAM counterpart end up as 0 here and
        // stay in the text, so no word is lost.
        std::uint32_t jam = bit == 0xffff ? 0 : flag_bits_to_jam(bit);
        if (jam) {
            attribute |= jam;
            continue;
        }
        if (!kept.empty()) kept += ' ';
        kept += word;
    }
    words = kept;
}

void jam_attr_to_flags(std::uint32_t attribute, std::uint16_t& flags) {
    flags = static_cast<std::uint16_t>(flags | jam_attr_to_flag_bits(attribute));
}

// Bits are only added to hdr.attribute, so those the caller set before the call stay. The two
// buffers are emptied first and nothing of their old content survives.
void text_to_jam(const TextLines& text, const MsgRec& rec, JamHdr& hdr, JamIdx& idx,
                 std::string& subfields, std::string& body) {
    subfields.clear();
    body.clear();
    const std::string_view to = std::string_view(rec.to).substr(0, 35);
    add_sfield(JAMSFLD_OADDRESS, address_text(rec.orig), subfields);
    add_sfield(JAMSFLD_DADDRESS, address_text(rec.dest), subfields);
    add_sfield(JAMSFLD_SENDERNAME, std::string_view(rec.from).substr(0, 35), subfields);
    add_sfield(JAMSFLD_RECVRNAME, to, subfields);
    // The CRC covers the same bytes as the subfield just added, at most 35 and none from a NUL on,
    // so that the index agrees with the stored name.
    idx.user_crc = jam_crc(std::string(c_string(to)));
    add_sfield(JAMSFLD_SUBJECT, std::string_view(rec.subject).substr(0, 71), subfields);
    // These values stay when the text has no MSGID or REPLY kludge.
    hdr.msgid_crc = kJamNone;
    hdr.reply_crc = kJamNone;

    for (const std::string& node : text) {
        if (!is_kludge_line(node)) {
            body += node;
            continue;
        }
        if (node.size() == kLineMax && node.back() != '\r')
            write_log(4, "text_to_jam: long kludge found: `%s'\n", node.c_str());
        std::string line = node;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // SEEN-BY lines carry no ^A, so they are taken whole; from other kludges the first byte is
        // dropped, and "\001PATH: 5020/1" becomes "PATH: 5020/1".
        std::string value = line.compare(0, 7, "SEEN-BY") == 0 ? line : line.substr(1);
        std::optional<std::uint16_t> id = kludge_to_subfield_id(value);
        if (!id) continue;
        // This must come before add_sfield, so that only the words without a JAM bit are stored.
        // The subfield is added even when no word is left; decode_jam_message then gets the flags
        // back from the attribute.
        if (*id == JAMSFLD_FLAGS) flags_to_jam_attr(value, hdr.attribute);
        if (*id == JAMSFLD_MSGID || *id == JAMSFLD_REPLYID) {
            // The id is stored as written (ids are case-sensitive); only the
            // CRC is taken over the lower-cased text, after the same cut.
            std::string stored = cut(c_string(value), 100);
            (*id == JAMSFLD_MSGID ? hdr.msgid_crc : hdr.reply_crc) = jam_crc(stored);
        }
        add_sfield(*id, value, subfields);
    }
    hdr.subfield_len = static_cast<std::uint32_t>(subfields.size());
    hdr.txt_len = static_cast<std::uint32_t>(body.size());
}

void decode_jam_message(const JamHdr& hdr, const std::string& subfields, const std::string& text,
                        MsgRec& rec, TextLines& lines) {
    rec.dest = Addr{};
    rec.orig = Addr{};
    rec.from.clear();
    rec.to.clear();
    rec.subject.clear();
    const bool netmail = (hdr.attribute & JAM_TYPENET) != 0;
    // `head` gathers kludges that each start with ^A and have no line end; `tail` starts as the
    // message text and gets lines ending in CR behind it.
    std::string head, tail(c_string(text));
    std::string intl_dest, intl_orig;
    bool saw_flags = false;

    const std::size_t area = subfields.size();
    std::size_t pos = 0;
    // A subfield is read only when its whole data lies inside the area; a
    // length that runs past it means the rest is damaged.
    while (area - pos >= SUBFIELD_HDR_SIZE) {
        const auto* p = reinterpret_cast<const unsigned char*>(subfields.data() + pos);
        std::uint16_t id = get_le16(p);
        std::uint64_t datlen = get_le32(p + 4);
        // The loop condition keeps this subtraction from wrapping. With 20 bytes left and an
        // 8-byte subfield header, a length of 12 is accepted and 13 ends the loop.
        if (datlen > area - pos - SUBFIELD_HDR_SIZE) break;
        // At most 255 bytes of a value are used, but `pos` moves on by the full length: after 300
        // bytes of data the next subfield is still found.
        std::string value(c_string(std::string_view(subfields).substr(
            pos + SUBFIELD_HDR_SIZE, std::min<std::uint64_t>(datlen, 255))));
        pos += SUBFIELD_HDR_SIZE + static_cast<std::size_t>(datlen);

        switch (id) {
        case JAMSFLD_DADDRESS:
        case JAMSFLD_OADDRESS: {
            const bool dest = id == JAMSFLD_DADDRESS;
            Addr a;
            if (str_to_addr(value, a)) {
                // The point goes into a kludge of its own, and the INTL address is kept without
                // it: for a netmail to 2:5020/1.7, TOPT gets 7 and intl_dest the address with
                // point 0.
                if (netmail && a.point)
                    head += strprintf("\001%s %d", dest ? "TOPT" : "FMPT", a.point);
                Addr bare = a;
                bare.point = 0;
                (dest ? intl_dest : intl_orig) = addr_to_str(bare);
            } else {
                a = Addr{};
                unsigned short net = 0, node = 0;
                // One number is enough: "5020" gives net 5020, node 0. A value with no leading
                // number leaves the address all zero. The INTL part is cleared in either case,
                // which suppresses the INTL line below.
                if (std::sscanf(value.c_str(), "%hu/%hu", &net, &node) >= 1) {
                    a.net = net;
                    a.node = node;
                }
                (dest ? intl_dest : intl_orig).clear();
            }
            (dest ? rec.dest : rec.orig) = a;
            break;
        }
        case JAMSFLD_SENDERNAME: rec.from.assign(value, 0, 35); break;
        case JAMSFLD_RECVRNAME: rec.to.assign(value, 0, 35); break;
        // Both ids fill the subject, so the later one in the area wins.
        case JAMSFLD_SUBJECT:
        case JAMSFLD_ENCLFILE: rec.subject.assign(value, 0, 71); break;
        case JAMSFLD_MSGID: head += "\001MSGID: " + value; break;
        case JAMSFLD_REPLYID: head += "\001REPLY: " + value; break;
        case JAMSFLD_PID: head += "\001PID: " + value; break;
        // Via lines go behind the text, other kludges in front of it.
        case JAMSFLD_FTSKLUDGE:
            if (istarts_with(value, "Via "))
                tail += "\001" + value + "\r";
            else
                head += "\001" + value;
            break;
        case JAMSFLD_SEENBY2D: tail += "SEEN-BY: " + value + "\r"; break;
        case JAMSFLD_PATH2D: tail += "\001PATH: " + value + "\r"; break;
        case JAMSFLD_FLAGS: {
            saw_flags = true;
            // Words kept in the subfield and bits held in the attribute are joined into one line,
            // undoing the split made by flags_to_jam_attr.
            std::uint16_t flags = flags_from_str(value);
            jam_attr_to_flags(hdr.attribute, flags);
            if (flags) head += "\001FLAGS " + flags_to_str(flags);
            break;
        }
        default: break;
        }
    }
    // Bits such as DIR or IMM set by another program without a FLAGS subfield
    // still show as a FLAGS line, so that a write-back keeps them.
    if (!saw_flags) {
        std::uint16_t flags = 0;
        jam_attr_to_flags(hdr.attribute, flags);
        if (flags) head += "\001FLAGS " + flags_to_str(flags);
    }
    // Built only after the loop, since the two address subfields may come in either order and INTL
    // needs both. It is put before the kludges already gathered.
    if (netmail && !intl_dest.empty() && !intl_orig.empty())
        head = "\001INTL " + intl_dest + " " + intl_orig + head;

    lines = ctrl_to_lines(head);
    append_text_lines(lines, std::string_view(tail).substr(0, tail.find('\0')));
}

}  // namespace qordep
