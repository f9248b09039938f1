// Name tables of the message bits: FTS-0001 attributes, FLAGS kludge words,
// the processing status and the flavours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qordep {

template <typename T>
struct NameRow {
    const char* name;
    T bit;
};

const std::vector<NameRow<std::uint16_t>>& attr_names();
const std::vector<NameRow<std::uint16_t>>& flag_names();
const std::vector<NameRow<std::uint32_t>>& iflag_names();
const std::vector<NameRow<std::uint16_t>>& flavour_table();

// Attribute bits.
enum : std::uint16_t {
    ATTR_PRIVATE = 0x0001, ATTR_CRASH = 0x0002, ATTR_RECEIVED = 0x0004, ATTR_SENT = 0x0008,
    ATTR_FILE = 0x0010, ATTR_INTRANSIT = 0x0020, ATTR_ORPHAN = 0x0040, ATTR_KILLSENT = 0x0080,
    ATTR_LOCAL = 0x0100, ATTR_HOLD = 0x0200, ATTR_RES1 = 0x0400, ATTR_REQUEST = 0x0800,
    ATTR_RRQ = 0x1000, ATTR_ISRR = 0x2000, ATTR_AUDIT = 0x4000, ATTR_UPDATE = 0x8000,
};
// FLAGS kludge bits.
enum : std::uint16_t {
    FLAG_DIR = 0x0001, FLAG_IMM = 0x0002, FLAG_XMA = 0x0004, FLAG_CFM = 0x0008,
    FLAG_ZON = 0x0010, FLAG_KFS = 0x0020, FLAG_TFS = 0x0040, FLAG_FPU = 0x0080,
    FLAG_HUB = 0x0100, FLAG_KS = 0x0200, FLAG_QD1 = 0x0400, FLAG_QD2 = 0x0800,
    FLAG_QD3 = 0x1000, FLAG_LOK = 0x2000, FLAG_NPD = 0x4000,
};
// Processing status bits.
enum : std::uint32_t {
    ST_NULL = 0x00000001, ST_LOOP = 0x00000002, ST_LOOP2 = 0x00000004, ST_LOOP3 = 0x00000008,
    ST_SEEN = 0x00000010, ST_LASTVIA = 0x00000020, ST_TO2D = 0x00000040, ST_FROM2D = 0x00000080,
    ST_CHECKEDPATH = 0x00000100, ST_INVALIDVIAS = 0x00000200, ST_INVKLUDGES = 0x00000400,
    ST_ECHOMAIL = 0x00000800, ST_ROUTEDECHO = 0x00001000, ST_USER1 = 0x00002000,
    ST_USER2 = 0x00004000, ST_USER3 = 0x00008000, ST_INTL = 0x00010000,
    ST_INTERZONE = 0x00020000, ST_CHANGED = 0x00040000, ST_ADDLF = 0x00080000,
    ST_NORMAL = 0x00100000, ST_DUMMYATTACH = 0x00200000, ST_IGNOREATTACH = 0x00400000,
    ST_FLAG = 0x00800000, ST_REPEATSCAN = 0x01000000, ST_ZALOOP = 0x02000000,
    ST_LOGGED = 0x04000000,  // summary line written; no name
};
// Flavour bits.
enum : std::uint16_t {
    FLAV_NORMAL = 0x01, FLAV_DIR = 0x02, FLAV_CRASH = 0x04, FLAV_IMM = 0x08, FLAV_HOLD = 0x10,
};

std::uint16_t attr_from_name(const std::string& name);    // 0xffff when unknown
std::uint16_t flag_from_name(const std::string& name);    // 0xffff when unknown
std::uint32_t iflag_from_name(const std::string& name);   // 0xffffffff when unknown
std::uint16_t flavour_from_name(const std::string& name); // 0 when unknown
std::string attr_to_str(std::uint16_t attr);
std::string flags_to_str(std::uint16_t flags);
std::string iflags_to_str(std::uint32_t status);
// ORs the bits of the known words of a FLAGS kludge text; empties the text.
std::uint16_t flags_from_str(std::string& text);

}  // namespace qordep
