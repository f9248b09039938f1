// Stored *.MSG messages built byte by byte: the 190-byte header, the text and
// its final zero byte.
#pragma once

#include <cstdint>
#include <string>

#include "support/bytes.h"

namespace qordep::test {

struct MsgFile {
    std::string from{}, to{}, subject{}, date{};
    std::uint16_t times_read = 0, cost = 0;
    std::uint16_t dest_zone = 0, dest_net = 0, dest_node = 0, dest_point = 0;
    std::uint16_t orig_zone = 0, orig_net = 0, orig_node = 0, orig_point = 0;
    std::uint16_t reply_to = 0, attr = 0, next_reply = 0;
    std::string text{};  // stored after the header, followed by one zero byte
    // false: a text as long as its field fills it with no zero byte, as
    // some writers store it (else it is cut one short of the width).
    bool fields_end_in_zero = true;

    void set_dest(NetAddr a) {
        dest_zone = std::uint16_t(a.zone);
        dest_net = std::uint16_t(a.net);
        dest_node = std::uint16_t(a.node);
        dest_point = std::uint16_t(a.point);
    }
    void set_orig(NetAddr a) {
        orig_zone = std::uint16_t(a.zone);
        orig_net = std::uint16_t(a.net);
        orig_node = std::uint16_t(a.node);
        orig_point = std::uint16_t(a.point);
    }
};

inline std::string msg_file_bytes(const MsgFile& m) {
    auto field = [&](const std::string& s, std::size_t width) {
        if (m.fields_end_in_zero) return fixed(s, width);
        std::string f = s.substr(0, width);
        f.resize(width, '\0');
        return f;
    };
    std::string out = field(m.from, 36) + field(m.to, 36) + field(m.subject, 72) + field(m.date, 20);
    for (std::uint16_t w : {m.times_read, m.dest_node, m.orig_node, m.cost, m.orig_net, m.dest_net,
                            m.dest_zone, m.orig_zone, m.dest_point, m.orig_point, m.reply_to,
                            m.attr, m.next_reply})
        out += le16(w);
    return out + m.text + '\0';
}

// The usual case: written on "01 Jan 24  12:00:00", nothing else set.
inline std::string msg_file(const std::string& from, const std::string& to,
                            const std::string& subject, NetAddr dest, NetAddr orig, unsigned attr,
                            const std::string& text) {
    MsgFile m;
    m.from = from;
    m.to = to;
    m.subject = subject;
    m.date = "01 Jan 24  12:00:00";
    m.set_dest(dest);
    m.set_orig(orig);
    m.attr = std::uint16_t(attr);
    m.text = text;
    return msg_file_bytes(m);
}

}  // namespace qordep::test
