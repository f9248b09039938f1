// Squish bases built byte by byte from the published layout, independent of
// the loaders and storers under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/temp_dir.h"

namespace qordep::test {

// The defaults describe an empty base: a chain offset of 0 means no frame, since offset 0 holds
// the header itself, and end_frame 256 is the first byte behind that header.
struct BaseFields {
    std::uint32_t num_msg = 0, high_msg = 0, skip_msg = 0, uid = 1;
    std::uint32_t begin_frame = 0, last_frame = 0, first_free = 0, last_free = 0;
    std::uint32_t end_frame = 256, max_msg = 0;
};

// Bytes not set here stay zero, such as the name from 24 on and the 16-bit value at 128, so a test
// that needs them patches the returned string. The 256 at offset 0 is this header's own length,
// the 28 at offset 130 that of a frame header.
inline std::string base_header(const BaseFields& f) {
    std::string s(256, '\0');
    le16(s, 0, 256);
    le32(s, 4, f.num_msg);
    le32(s, 8, f.high_msg);
    le32(s, 12, f.skip_msg);
    le32(s, 20, f.uid);
    le32(s, 104, f.begin_frame);
    le32(s, 108, f.last_frame);
    le32(s, 112, f.first_free);
    le32(s, 116, f.last_free);
    le32(s, 120, f.end_frame);
    le32(s, 124, f.max_msg);
    le16(s, 130, 28);
    return s;
}

// The default type 0 is a message frame; add_free sets 1.
struct FrameFields {
    std::uint32_t id = 0xAFAE4453u, next = 0, prev = 0, frame_length = 0, msg_length = 0, clen = 0;
    std::uint16_t type = 0;
};

inline std::string frame_header(const FrameFields& f) {
    std::string s(28, '\0');
    le32(s, 0, f.id);
    le32(s, 4, f.next);
    le32(s, 8, f.prev);
    le32(s, 12, f.frame_length);
    le32(s, 16, f.msg_length);
    le32(s, 20, f.clen);
    le16(s, 24, f.type);
    return s;
}

struct XmsgFields {
    std::uint32_t attr = 0;
    std::string from = "Sender", to = "Receiver", subject = "Subject";
    std::uint16_t orig[4] = {2, 5020, 10, 0};
    std::uint16_t dest[4] = {2, 5020, 20, 0};
    std::uint32_t date_written = 0, date_arrived = 0;
    std::uint32_t umsgid = 1;
    std::string date = "01 Jan 24  12:00:00";
};

// Each replace covers exactly as many bytes as its text, so the size stays 238 and the rest of a
// field stays zero. To keep a closing zero, from and to may have 35 bytes, subject 71 and date 19;
// a longer text runs past its field.
inline std::string xmsg_bytes(const XmsgFields& f) {
    std::string s(238, '\0');
    le32(s, 0, f.attr);
    s.replace(4, f.from.size(), f.from);
    s.replace(40, f.to.size(), f.to);
    s.replace(76, f.subject.size(), f.subject);
    for (int i = 0; i < 4; ++i) le16(s, 148 + 2 * i, f.orig[i]);
    for (int i = 0; i < 4; ++i) le16(s, 156 + 2 * i, f.dest[i]);
    le32(s, 164, f.date_written);
    le32(s, 168, f.date_arrived);
    le32(s, 214, f.umsgid);
    s.replace(218, f.date.size(), f.date);
    return s;
}

// A .sqd built frame by frame, and its .sqi.
struct SqBuilder {
    BaseFields base;
    std::string data = std::string(256, '\0');
    std::string index;

    // Appends a message frame with `room` bytes of room (0: as used) and
    // links it at the end of the message chain; returns its offset.
    std::uint32_t add_message(const XmsgFields& x, const std::string& ctrl, const std::string& text,
                              std::uint32_t room = 0, bool indexed = true) {
        // With an empty ctrl and the text "a" this gives 238 + 1 + 2 = 241 bytes, and clen is 1
        // because it counts the closing zero.
        std::string used = xmsg_bytes(x) + ctrl + '\0' + text + '\0';
        FrameFields f;
        f.msg_length = std::uint32_t(used.size());
        f.frame_length = room ? room : f.msg_length;
        f.clen = std::uint32_t(ctrl.size() + 1);
        f.prev = base.last_frame;
        std::uint32_t at = std::uint32_t(data.size());
        // Offset 4 of a frame header is its next link; the new frame's own next stays 0 as the end
        // of the chain.
        if (base.last_frame) le32(data, base.last_frame + 4, at);
        // A nonzero room must be at least used.size(), or the message is cut while msg_length
        // still gives its full size.
        used.resize(f.frame_length, '\0');
        data += frame_header(f) + used;
        base.last_frame = at;
        if (!base.begin_frame) base.begin_frame = at;
        ++base.num_msg;
        ++base.high_msg;
        base.uid = std::max(base.uid, x.umsgid + 1);
        base.end_frame = std::uint32_t(data.size());
        // The record's third value, the hash, is left 0. An unindexed frame is still linked and
        // counted.
        if (indexed) {
            std::string rec;
            le32(rec, 0, at);
            le32(rec, 4, x.umsgid);
            le32(rec, 8, 0);
            index += rec;
        }
        return at;
    }
    // Appends a free frame of `room` bytes linked at the end of the free chain.
    std::uint32_t add_free(std::uint32_t room) {
        FrameFields f;
        f.type = 1;
        f.frame_length = room;
        f.prev = base.last_free;
        std::uint32_t at = std::uint32_t(data.size());
        if (base.last_free) le32(data, base.last_free + 4, at);
        data += frame_header(f) + std::string(room, '\0');
        base.last_free = at;
        if (!base.first_free) base.first_free = at;
        base.end_frame = std::uint32_t(data.size());
        return at;
    }
    std::string sqd() const {
        // The header goes in last, over the placeholder bytes, so base may be changed until then,
        // but edits to the first 256 bytes of data are lost.
        std::string s = data;
        s.replace(0, 256, base_header(base));
        return s;
    }
    // Writes "<dir>/<name>.sqd" and ".sqi"; returns the base path.
    std::string write(const TempDir& dir, const std::string& name = "base") const {
        dir.write(name + ".sqd", sqd());
        dir.write(name + ".sqi", index);
        return dir / name;
    }
};

}  // namespace qordep::test
