/*
 * Turns the id of a built-in macro into its text for the message in memory. message_macro_value is
 * one switch that reads the current record, the old record or the packet addresses, and asks the
 * aka callback where our own address is needed. Both engines share it: text_engine limits the INTL
 * text and decides when packet addresses are served. A caller has to tell nullopt, a packet macro
 * that is not served here, from an empty string, which is a value.
 */
#include "message/macro_values.h"

#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "config/aka.h"
#include "config/areas.h"
#include "config/config.h"
#include "message/attr_text.h"

namespace qordep {

namespace {

// INTL holds "destination origin": the first word and the rest.
std::string intl_first_word(std::string intl) {
    // Without a blank the search gives npos, and substr then returns the whole text.
    return intl.substr(0, intl.find_first_of(" \t"));
}
std::string intl_rest(const std::string& intl) {
    std::size_t blank = intl.find_first_of(" \t");
    // For "2:5020/1 2:5020/2" the cut starts at the blank, and trimming leaves "2:5020/2".
    return blank == std::string::npos ? std::string() : trimmed(std::string_view(intl).substr(blank));
}

// The packet addresses an engine serves; null where it serves none.
const PacketAddrs* served_packet(const MacroPlace& place, bool text_engine) {
    // The in-place engine needs only the pointer, the text engine also the known mark.
    if (!place.packet || (text_engine && !place.packet->known)) return nullptr;
    return place.packet;
}

}  // namespace

Addr area_aka(const Config& cfg, const std::string& tag, const Addr& dest) {
    const std::string* system = find_area_system(cfg, tag);
    Addr out;
    match_aka(cfg, system ? *system : std::string(), dest, out);
    return out;
}

std::optional<std::string> message_macro_value(const Config& cfg, MessageState& st,
                                               const MacroPlace& place, MacroId id,
                                               bool text_engine, const AkaFor& aka) {
    const MsgRec& m = st.msg;
    const MsgRec& o = st.old_msg;
    auto intl = [&](const MsgRec& r) { return text_engine ? cut(r.intl, 99) : r.intl; };
    switch (id) {
    case M_ATTRIBUTES: case M_OLDATTRIBUTES: return format_attrs(m);
    case M_FROM: return addr_to_str(m.orig);
    case M_FROMDOMAIN: return aka(cfg, m.orig).domain;
    case M_FROMNAME: return m.from;
    case M_INTLFROM: return intl_rest(intl(m));
    case M_INTLTO: return intl_first_word(intl(m));
    case M_LINECOUNT: return strprintf("%u", static_cast<unsigned>(m.line_count));
    case M_MSGIDFROM: return m.msgid;
    case M_MSGLENGTH:
        // Zero stands for not yet counted, so an empty text is counted again each time. The result
        // is kept in st, and code that changes st.text must set the cache back to 0 or the old
        // length is shown.
        if (st.msg.length_cache == 0)
            st.msg.length_cache = static_cast<std::int32_t>(text_length(st.text));
        return strprintf("%u", static_cast<unsigned>(st.msg.length_cache));
    case M_REPLYTO: return m.reply;
    case M_ROUTETO: return addr_to_str(m.route_to);
    case M_SUBJECT: return m.subject;
    case M_SYSTEM:
        // When the message was not read from the selected area, the main address is used and the
        // callback is not asked.
        return addr_to_str(place.current ? aka(cfg, m.dest) : cfg.settings.main_address);
    case M_TIME: return m.date;
    case M_TO: return addr_to_str(m.dest);
    case M_TODOMAIN: return aka(cfg, m.dest).domain;
    case M_TONAME: return m.to;
    case M_OLDFROM: return addr_to_str(o.orig);
    case M_OLDFROMDOMAIN: return aka(cfg, o.orig).domain;
    case M_OLDFROMNAME: return o.from;
    case M_OLDINTLFROM: return intl_rest(intl(o));
    case M_OLDINTLTO: return intl_first_word(intl(o));
    case M_OLDLINECOUNT: return strprintf("%u", static_cast<unsigned>(o.line_count));
    case M_OLDMSGIDFROM: return o.msgid;
    // Taken as stored and not counted here, since st.text is the text that belongs to the current
    // message.
    case M_OLDMSGLENGTH: return strprintf("%u", static_cast<unsigned>(o.length_cache));
    case M_OLDREPLYTO: return o.reply;
    case M_OLDROUTETO: return addr_to_str(o.route_to);
    case M_OLDSUBJECT: return o.subject;
    case M_OLDTIME: return o.date;
    case M_OLDTO: return addr_to_str(o.dest);
    case M_OLDTODOMAIN: return aka(cfg, o.dest).domain;
    case M_OLDTONAME: return o.to;
    case M_PKTFROM:
    case M_PKTTO: {
        const PacketAddrs* packet = served_packet(place, text_engine);
        if (!packet) return std::nullopt;
        return addr_to_str(id == M_PKTFROM ? packet->orig : packet->dest);
    }
    // Any other id yields an empty value and not nullopt.
    default: return std::string();
    }
}

}  // namespace qordep
