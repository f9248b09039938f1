/*
 * Finds nodelist blocks by name and decides whether an index on disk still fits the chosen
 * nodelist files. index_is_current compares the control file record by record with the chosen
 * names and the checksums of the files; the first difference settles that a rebuild is due. Both
 * index kinds share this check and differ in paths and log texts.
 */
#include "nodelist/nodelist_block.h"

#include <cstdio>
#include <optional>

#include "base/crc32.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "nodelist/ndl_format.h"
#include "nodelist/ndl_index.h"
#include "nodelist/v9_index.h"

namespace qordep {

namespace {

const char* P(const std::string& s) { return s.c_str(); }

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// The log texts of the index check, whole, as the log filters see them.
struct CheckTexts {
    // The names text takes the stored name and then the chosen one; missing and crc take a path.
    // The initializers below follow the order of these fields.
    const char* short_record;
    const char* count;
    const char* names;
    const char* missing;
    const char* crc;
};
constexpr CheckTexts kNdlTexts = {
    "ndl: nodeinc record is of incorrect size\n",
    "ndl: the number of nodelist files in config and indexfile don`t match\n",
    "ndl: nodelist names changed: old:`%s' new:`%s'\n",
    "ndl: incorrect filename stored in nodeinc : `%s'\n",
    "ndl: CRC don`t match (%s)\n",
};
constexpr CheckTexts kV9Texts = {
    "v9: nodeinc record is of incorrect size\n",
    "v9: the number of nodelist files in config and indexfile don`t match\n",
    "v9: nodelist names changed: old:`%s' new:`%s'\n",
    "v9: incorrect filename stored in nodeinc : `%s'\n",
    "v9: CRC don`t match (%s)\n",
};

}  // namespace

const NodelistBlock* find_nodelist_block(const NodelistBlocks& list, const std::string& name) {
    for (const NodelistBlock& b : list)
        if (iequals(b.name, name)) return &b;
    return nullptr;
}

NodelistBlock* find_nodelist_block(NodelistBlocks& list, const std::string& name) {
    // Dropping const is valid because the list passed in is not const itself.
    return const_cast<NodelistBlock*>(
        find_nodelist_block(static_cast<const NodelistBlocks&>(list), name));
}

// The control file stores 12 characters of a name. The 14 of "nodelist.12345" would come back as
// "nodelist.123" and fail each comparison with the chosen name. The result points into `files`.
const std::string* overlong_name(const std::vector<std::string>& files) {
    for (const std::string& f : files)
        if (f.size() > kNdlIncNameMax) return &f;
    return nullptr;
}

bool index_is_current(bool v9, const std::string& dir, const std::string& name,
                      const std::vector<std::string>& files, bool chat) {
    const CheckTexts& t = v9 ? kV9Texts : kNdlTexts;
    const std::string idx = v9 ? v9_index_path(dir, name) : ndl_index_path(dir, name);
    const std::string inc = v9 ? v9_control_path(dir, name) : ndl_control_path(dir, name);
    // Of the index itself just its existence is tested; whether it fits the nodelists is judged
    // from the control file.
    const bool idx_ok = is_regular_file(idx);
    write_log(3, idx_ok ? "trying to find index file `%s'... ok\n"
                        : "trying to find index file `%s'... not found.\n",
              P(idx));
    if (!idx_ok) return false;
    std::optional<std::string> control;
    if (is_regular_file(inc)) control = read_file(inc);
    write_log(3, control ? "trying to open index file `%s'... ok\n"
                         : "trying to open index file `%s'... failed.\n",
              P(inc));
    if (!control) return false;
    if (chat) say(v9 ? "checking v9 nodelist indexes...  " : "checking nodelist indexes...  ");
    bool rebuild = false;
    std::size_t records = 0;
    for (std::size_t pos = 0; pos < control->size(); pos += kNdlIncRecSize) {
        if (control->size() - pos < kNdlIncRecSize) {
            write_log_text(3, t.short_record);
            rebuild = true;
            break;
        }
        ++records;
        // This also keeps the access to files below within bounds.
        if (records > files.size()) {
            write_log_text(3, t.count);
            rebuild = true;
            break;
        }
        const NdlIncRec rec =
            decode_ndl_inc(reinterpret_cast<const unsigned char*>(control->data() + pos));
        const std::string& chosen = files[records - 1];
        if (!iequals(rec.name, chosen)) {
            write_log(2, t.names, P(rec.name), P(chosen));
            rebuild = true;
            break;
        }
        // The stored spelling is used, as in the look-up; the comparison ignored case, so it can
        // differ from the chosen one.
        const std::string path = dir + rec.name;
        if (rec.name.empty() || !is_regular_file(path)) {
            write_log(3, t.missing, P(path));
            rebuild = true;
            break;
        }
        // The checksum comes last because it needs the whole file read.
        if (crc32_file(path) != rec.crc) {
            write_log(3, t.crc, P(path));
            rebuild = true;
            break;
        }
    }
    if (chat) say("done\n");
    // Catches too few records: with three files chosen and 34 bytes of control file, the loop ends
    // without complaint at 2. After an early break the count is incomplete, so it is not compared.
    if (!rebuild && records != files.size()) {
        write_log_text(3, t.count);
        rebuild = true;
    }
    return !rebuild;
}

}  // namespace qordep
