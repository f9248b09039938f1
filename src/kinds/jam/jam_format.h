// The JAM message base files as stored on disk: the 1024-byte header info
// of ".jhr", the 76-byte message header, the 8-byte index record of ".jdx",
// the 16-byte lastread record, the subfield ids and the attribute bits.
// All numbers are little-endian whatever the processor; the records are
// converted field by field, never copied as memory images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qordep {

inline constexpr std::size_t HDRINFO_SIZE = 1024;
inline constexpr std::size_t HDR_SIZE = 76;
inline constexpr std::size_t IDX_SIZE = 8;
inline constexpr std::size_t LASTREAD_SIZE = 16;
inline constexpr std::size_t SUBFIELD_HDR_SIZE = 8;  // id, high id, data length

inline constexpr std::uint32_t kJamNone = 0xffffffffu;  // no password, no CRC, killed index
inline constexpr char kJamSignature[4] = {'J', 'A', 'M', '\0'};
inline constexpr std::uint16_t kJamRevision = 1;

struct JamHdrInfo {                 // offset
    char signature[4] = {};         // 0
    std::uint32_t date_created = 0; // 4
    std::uint32_t mod_counter = 0;  // 8
    std::uint32_t active_msgs = 0;  // 12
    std::uint32_t password_crc = 0; // 16
    std::uint32_t base_msg_num = 0; // 20
    unsigned char reserved[1000] = {};  // 24, kept as read
};

struct JamHdr {                      // offset
    char signature[4] = {};          // 0
    std::uint16_t revision = 0;      // 4
    std::uint16_t reserved_word = 0; // 6
    std::uint32_t subfield_len = 0;  // 8
    std::uint32_t times_read = 0;    // 12
    std::uint32_t msgid_crc = 0;     // 16
    std::uint32_t reply_crc = 0;     // 20
    std::uint32_t reply_to = 0;      // 24
    std::uint32_t reply_1st = 0;     // 28
    std::uint32_t reply_next = 0;    // 32
    std::uint32_t date_written = 0;  // 36
    std::uint32_t date_received = 0; // 40
    std::uint32_t date_processed = 0;// 44
    std::uint32_t msg_num = 0;       // 48
    std::uint32_t attribute = 0;     // 52
    std::uint32_t attribute2 = 0;    // 56
    std::uint32_t txt_offset = 0;    // 60
    std::uint32_t txt_len = 0;       // 64
    std::uint32_t password_crc = 0;  // 68
    std::uint32_t cost = 0;          // 72
};

struct JamIdx {
    std::uint32_t user_crc = 0;    // CRC of the receiver name
    std::uint32_t hdr_offset = 0;  // offset of the header in ".jhr"
};

// Subfield ids this system writes or reads.
enum JamSubfieldId : std::uint16_t {
    JAMSFLD_OADDRESS = 0, JAMSFLD_DADDRESS = 1, JAMSFLD_SENDERNAME = 2,
    JAMSFLD_RECVRNAME = 3, JAMSFLD_MSGID = 4, JAMSFLD_REPLYID = 5, JAMSFLD_SUBJECT = 6,
    JAMSFLD_PID = 7, JAMSFLD_ENCLFILE = 9, JAMSFLD_FTSKLUDGE = 2000, JAMSFLD_SEENBY2D = 2001,
    JAMSFLD_PATH2D = 2002, JAMSFLD_FLAGS = 2003,
};

// Attribute bits of the message header.
enum : std::uint32_t {
    JAM_LOCAL = 0x00000001, JAM_INTRANSIT = 0x00000002, JAM_PRIVATE = 0x00000004,
    JAM_READ = 0x00000008, JAM_SENT = 0x00000010, JAM_KILLSENT = 0x00000020,
    JAM_HOLD = 0x00000080, JAM_CRASH = 0x00000100, JAM_IMMEDIATE = 0x00000200,
    JAM_DIRECT = 0x00000400, JAM_GATE = 0x00000800, JAM_FILEREQUEST = 0x00001000,
    JAM_FILEATTACH = 0x00002000, JAM_TRUNCFILE = 0x00004000, JAM_KILLFILE = 0x00008000,
    JAM_RECEIPTREQ = 0x00010000, JAM_CONFIRMREQ = 0x00020000, JAM_ORPHAN = 0x00040000,
    JAM_FPU = 0x00400000, JAM_TYPEECHO = 0x01000000, JAM_TYPENET = 0x02000000,
    JAM_LOCKED = 0x40000000, JAM_DELETED = 0x80000000u,
};

// Byte images of the records. The pack functions write exactly the record's
// size into `out`; the unpack functions read exactly that many bytes.
void pack_jam_hdrinfo(const JamHdrInfo& info, unsigned char* out);
void unpack_jam_hdrinfo(const unsigned char* in, JamHdrInfo& info);
void pack_jam_hdr(const JamHdr& hdr, unsigned char* out);
void unpack_jam_hdr(const unsigned char* in, JamHdr& hdr);
void pack_jam_idx(const JamIdx& idx, unsigned char* out);
void unpack_jam_idx(const unsigned char* in, JamIdx& idx);

// Record I/O at the descriptor's current position. Each returns the byte
// count read or written; a short read leaves the record untouched.
long load_jam_hdrinfo(int fd, JamHdrInfo& info);
long store_jam_hdrinfo(int fd, const JamHdrInfo& info);
long load_jam_hdr(int fd, JamHdr& hdr);
long store_jam_hdr(int fd, const JamHdr& hdr);
long load_jam_idx(int fd, JamIdx& idx);
long store_jam_idx(int fd, const JamIdx& idx);

// The same at an explicit offset (the position is not moved).
long pread_jam_hdrinfo(int fd, std::int64_t offset, JamHdrInfo& info);
long pwrite_jam_hdrinfo(int fd, std::int64_t offset, const JamHdrInfo& info);
long pread_jam_hdr(int fd, std::int64_t offset, JamHdr& hdr);
long pwrite_jam_hdr(int fd, std::int64_t offset, const JamHdr& hdr);
long pread_jam_idx(int fd, std::int64_t offset, JamIdx& idx);
long pwrite_jam_idx(int fd, std::int64_t offset, const JamIdx& idx);

bool jam_signature_ok(const char signature[4]);
void set_jam_signature(char signature[4]);

// CRC of a name or message id as JAM stores it: register started at all
// ones, not complemented, over the ASCII-lower-cased text.
std::uint32_t jam_crc(const std::string& text);

// FTS-0001 attribute word <-> JAM attribute bits.
std::uint32_t fts_attr_to_jam(std::uint16_t attr);
std::uint16_t jam_attr_to_fts(std::uint32_t jam_attr);
// FLAGS kludge bits <-> JAM attribute bits (the words that have a JAM bit).
std::uint32_t flag_bits_to_jam(std::uint16_t flags);
std::uint16_t jam_attr_to_flag_bits(std::uint32_t jam_attr);
// Every JAM bit that one of the two mappings covers.
std::uint32_t jam_mapped_attr_bits();

}  // namespace qordep
