/*
 * Converts the Squish records between structs in memory and their packed little-endian bytes. Each
 * load function walks a Reader over the bytes and each store function fills a Writer of the
 * record's size, so the order of the calls is the disk layout. A load and its store must therefore
 * name the same fields in the same order and widths. The hash for to names shares no state with
 * the conversions.
 */
#include "base/invariant.h"
#include "kinds/squish/squish_format.h"

#include <cstring>

#include "base/process.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace qordep {

namespace {

// Does no bounds check: the caller's pointer must have the whole record behind it, since each call
// moves on by the width it read.
class Reader {
public:
    explicit Reader(const unsigned char* p) : p_(p) {}
    std::uint16_t u16() { auto v = get_le16(p_); p_ += 2; return v; }
    std::uint32_t u32() { auto v = get_le32(p_); p_ += 4; return v; }
    // N serves as element count and byte count at once, so the elements must be one byte wide.
    template <typename T, std::size_t N>
    void bytes(std::array<T, N>& a) { std::memcpy(a.data(), p_, N); p_ += N; }

private:
    const unsigned char* p_;
};

template <std::size_t N>
class Writer {
public:
    // The position moves on even when a value no longer fits, so nothing lands past the buffer and
    // done() still sees the full length asked for.
    void u16(std::uint16_t v) { if (fits(2)) put_le16(&out_[pos_], v); pos_ += 2; }
    void u32(std::uint32_t v) { if (fits(4)) put_le32(&out_[pos_], v); pos_ += 4; }
    template <typename T, std::size_t M>
    void bytes(const std::array<T, M>& a) {
        if (fits(M)) std::memcpy(&out_[pos_], a.data(), M);
        pos_ += M;
    }
    // A storer that fills a different length than its record has a layout
    // fault; writing such a record would damage the base.
    std::array<unsigned char, N> done(const char* what) {
        QORDEP_ASSERT(pos_ == N, Broken::logged(strprintf(
                                     "assertion failed: %s record of %zu bytes filled %zu (squish)",
                                     what, N, pos_)));
        return out_;
    }

private:
    bool fits(std::size_t n) const { return pos_ + n <= N; }
    std::array<unsigned char, N> out_{};
    std::size_t pos_ = 0;
};

}  // namespace

SqBase load_sqbase(const unsigned char* p) {
    Reader r(p);
    SqBase b;
    b.len = r.u16();
    b.rsvd1 = r.u16();
    b.num_msg = r.u32();
    b.high_msg = r.u32();
    b.skip_msg = r.u32();
    b.high_water = r.u32();
    b.uid = r.u32();
    r.bytes(b.base);
    b.begin_frame = r.u32();
    b.last_frame = r.u32();
    b.first_free = r.u32();
    b.last_free = r.u32();
    b.end_frame = r.u32();
    b.max_msg = r.u32();
    b.keep_days = r.u16();
    b.sz_sqhdr = r.u16();
    r.bytes(b.rsvd2);
    return b;
}

SqBaseBytes store_sqbase(const SqBase& b) {
    Writer<SQBASE_SIZE> w;
    w.u16(b.len);
    w.u16(b.rsvd1);
    w.u32(b.num_msg);
    w.u32(b.high_msg);
    w.u32(b.skip_msg);
    w.u32(b.high_water);
    w.u32(b.uid);
    w.bytes(b.base);
    w.u32(b.begin_frame);
    w.u32(b.last_frame);
    w.u32(b.first_free);
    w.u32(b.last_free);
    w.u32(b.end_frame);
    w.u32(b.max_msg);
    w.u16(b.keep_days);
    w.u16(b.sz_sqhdr);
    w.bytes(b.rsvd2);
    return w.done("_sqbase");
}

SqHdr load_sqhdr(const unsigned char* p) {
    Reader r(p);
    SqHdr h;
    h.id = r.u32();
    h.next_frame = r.u32();
    h.prev_frame = r.u32();
    h.frame_length = r.u32();
    h.msg_length = r.u32();
    h.clen = r.u32();
    h.frame_type = r.u16();
    h.rsvd = r.u16();
    return h;
}

SqHdrBytes store_sqhdr(const SqHdr& h) {
    Writer<SQHDR_SIZE> w;
    w.u32(h.id);
    w.u32(h.next_frame);
    w.u32(h.prev_frame);
    w.u32(h.frame_length);
    w.u32(h.msg_length);
    w.u32(h.clen);
    w.u16(h.frame_type);
    w.u16(h.rsvd);
    return w.done("SQHDR");
}

XMsg load_xmsg(const unsigned char* p) {
    Reader r(p);
    XMsg x;
    x.attr = r.u32();
    r.bytes(x.from);
    r.bytes(x.to);
    r.bytes(x.subj);
    for (SqAddr* a : {&x.orig, &x.dest}) {
        a->zone = r.u16();
        a->net = r.u16();
        a->node = r.u16();
        a->point = r.u16();
    }
    x.date_written = r.u32();
    x.date_arrived = r.u32();
    // The cast brings the sign back: 0xFFC4 becomes -60.
    x.utc_ofs = static_cast<std::int16_t>(r.u16());
    x.replyto = r.u32();
    for (auto& reply : x.replies) reply = r.u32();
    x.umsgid = r.u32();
    r.bytes(x.ftsc_date);
    return x;
}

XMsgBytes store_xmsg(const XMsg& x) {
    Writer<XMSG_SIZE> w;
    w.u32(x.attr);
    w.bytes(x.from);
    w.bytes(x.to);
    w.bytes(x.subj);
    for (const SqAddr* a : {&x.orig, &x.dest}) {
        w.u16(a->zone);
        w.u16(a->net);
        w.u16(a->node);
        w.u16(a->point);
    }
    w.u32(x.date_written);
    w.u32(x.date_arrived);
    w.u16(static_cast<std::uint16_t>(x.utc_ofs));
    w.u32(x.replyto);
    for (auto reply : x.replies) w.u32(reply);
    w.u32(x.umsgid);
    w.bytes(x.ftsc_date);
    return w.done("XMSG");
}

SqIdx load_sqidx(const unsigned char* p) {
    Reader r(p);
    SqIdx i;
    i.ofs = r.u32();
    i.umsgid = r.u32();
    i.hash = r.u32();
    return i;
}

SqIdxBytes store_sqidx(const SqIdx& i) {
    Writer<SQIDX_SIZE> w;
    w.u32(i.ofs);
    w.u32(i.umsgid);
    w.u32(i.hash);
    return w.done("SQIDX");
}

// Shifts four bits per character and adds the folded byte: "Ab" gives 0x61, then 0x610 + 0x62 =
// 0x672. An empty name gives 0, and a NUL inside the string ends the walk.
std::uint32_t squish_hash(const std::string& name) {
    std::uint32_t value = 0;
    for (char ch : name) {
        if (ch == '\0') break;
        // Through unsigned char, so that a byte above 0x7F adds 128 to 255 and not a sign-extended
        // number.
        std::uint32_t c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') c += 32;
        value = (value << 4) + c;
        // The next shift would lose the top four bits, so they are first ORed into bits 4 to 7:
        // 0x12345608 becomes 0x12345618. They are not cleared here; after the last character the
        // return clears bit 31 alone.
        if (std::uint32_t top = value & 0xF0000000u) value |= top >> 24;
    }
    return value & 0x7FFFFFFFu;
}

}  // namespace qordep
