/*
 * Treats the .sqi as a flat array of SQIDX_SIZE records, read and written at explicit offsets.
 * load_squish_index turns it into a list in memory and leaves the file locked, while the other
 * functions work on the file itself and identify a record by the frame offset it holds.
 * find_idx_record and drop_idx_record are a pair: the bytes and position the first hands out are
 * what the second writes back, so the file must not change between the two calls.
 */
#include "kinds/squish/squish_index.h"

#include <algorithm>

#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "kinds/squish/squish_frames.h"

namespace qordep {

bool load_squish_index(int& error, int sqi, std::vector<SqIdx>& index) {
    index.clear();
    std::int64_t len = file_length(sqi);
    if (len < 0) {
        error = SQE_SQI_READ;
        return false;
    }
    // A piece of a record at the end (a writer that ended halfway) is no
    // record; the caller sees the length disagree with the count.
    const std::uint64_t whole = std::uint64_t(len) / SQIDX_SIZE * SQIDX_SIZE;
    // Records are read in chunks of 4096. Both the chunk and what remains of `whole` are multiples
    // of SQIDX_SIZE, so no record straddles two reads: 5000 records arrive as 4096 and then 904.
    index.reserve(static_cast<std::size_t>(whole / SQIDX_SIZE));
    constexpr std::size_t kChunk = SQIDX_SIZE * 4096;
    std::vector<unsigned char> buf(kChunk);
    std::uint64_t pos = 0;
    bool stop = false;
    while (!stop && pos < whole) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, whole - pos));
        long long n = pread_full(sqi, buf.data(), want, pos);
        if (n < 0 || std::size_t(n) != want) {
            write_log(2, "fill_idx_list: error reading sqi file\n");
            error = SQE_SQI_READ;
            index.clear();
            return false;
        }
        for (std::size_t i = 0; i < want; i += SQIDX_SIZE) {
            SqIdx e = load_sqidx(&buf[i]);
            // The load ends at the first such record but still returns true, so a caller has to
            // look at `error` as well to learn that the list is shorter than the file. A record
            // with both faults is reported as SQE_BAD_OFS.
            if (e.ofs == 0 || e.umsgid == SQIDX_DELETED) {
                error = e.ofs == 0 ? SQE_BAD_OFS : SQE_BAD_UMSGID;
                stop = true;
                break;
            }
            index.push_back(e);
        }
        pos += want;
    }
    // Nothing here unlocks again: after a true return the lock belongs to the caller. When it is
    // refused the list is emptied, so no caller goes on with records it holds no lock for.
    if (lock_region(sqi, 0, 0) != 0) {
        write_log(0, "error locking sqi file\n");
        error = SQE_LOCKED;
        index.clear();
        return false;
    }
    return true;
}

bool write_idx_at(int& error, int sqi, std::uint64_t at, const SqIdx& entry) {
    auto b = store_sqidx(entry);
    long long n = pwrite_full(sqi, b.data(), b.size(), at);
    if (n != static_cast<long long>(b.size())) {
        write_log(3, "write_SQIDX: error writing *.sqi, asked:%ld, written:%ld, offset:%08lX\n",
                  static_cast<long>(b.size()), static_cast<long>(n), ul(at));
        error = SQE_SQI_WRITE;
        return false;
    }
    return true;
}

bool rewrite_idx_record(int& error, int sqi, std::uint64_t hint, const SqIdx& old, SqIdx now,
                        bool keep_hash) {
    // Offset and number must both agree, since a frame can be reused for another message.
    auto same = [&](const SqIdx& r) { return r.ofs == old.ofs && r.umsgid == old.umsgid; };
    unsigned char b[SQIDX_SIZE];
    std::uint64_t at = hint;
    SqIdx found;
    // `found` is filled only after a full read, and keeps the record as it lies in the file; the
    // hash and the way back further down both depend on it.
    bool have = pread_full(sqi, b, SQIDX_SIZE, hint) == long(SQIDX_SIZE) && same(found = load_sqidx(b));
    if (!have) {
        std::int64_t len = file_length(sqi);
        constexpr std::size_t kChunk = SQIDX_SIZE * 4096;
        std::vector<unsigned char> buf(kChunk);
        for (std::uint64_t pos = 0; !have && len > 0 && pos + SQIDX_SIZE <= std::uint64_t(len);) {
            // Rounded down to whole records, so a piece of a record at the end is never compared.
            // If the record at hint 7 * SQIDX_SIZE has moved down by one, the scan stops with `at`
            // at 6 * SQIDX_SIZE.
            std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(kChunk, (std::uint64_t(len) - pos) / SQIDX_SIZE * SQIDX_SIZE));
            if (pread_full(sqi, buf.data(), want, pos) != static_cast<long long>(want)) break;
            for (std::size_t i = 0; i < want && !have; i += SQIDX_SIZE)
                if (same(found = load_sqidx(&buf[i]))) {
                    at = pos + i;
                    have = true;
                }
            pos += want;
        }
    }
    if (!have) {
        write_log(2, "write_SQIDX: no record of frame %08lX in *.sqi\n", ul(old.ofs));
        error = SQE_SQI_READ;
        return false;
    }
    if (keep_hash) now.hash = found.hash;
    if (write_idx_at(error, sqi, at, now)) return true;
    write_idx_at(error, sqi, at, found);  // a half-written record is worse than the old one
    return false;
}

bool find_idx_record(int& error, int sqi, std::uint32_t frame, std::string& data, std::size_t& at) {
    std::int64_t len = file_length(sqi);
    // Stricter than the load: a length that is no multiple of SQIDX_SIZE is refused, because the
    // caller goes on to move records and cut the file by whole ones.
    if (len < 0 || len % SQIDX_SIZE != 0) {
        error = SQE_SQI_READ;
        return false;
    }
    data.assign(static_cast<std::size_t>(len), '\0');
    if (pread_full(sqi, data.data(), data.size(), 0) != len) {
        error = SQE_SQI_READ;
        return false;
    }
    for (at = 0; at < data.size(); at += SQIDX_SIZE)
        if (load_sqidx(reinterpret_cast<const unsigned char*>(&data[at])).ofs == frame) return true;
    write_log(2, "drop_first_idx: no record of frame %08lX in *.sqi\n", ul(frame));
    error = SQE_SQI_READ;
    return false;
}

bool drop_idx_record(int& error, int sqi, const std::string& data, std::size_t at) {
    // `at` must be the start of a record inside `data`, or the subtraction wraps. With five
    // records and the third one dropped, `rest` is two records; they are written over places three
    // and four, and the file is cut to four. Dropping the last record needs only the cut.
    std::size_t rest = data.size() - at - SQIDX_SIZE;
    if (rest > 0 && !pwrite_all(sqi, data.data() + at + SQIDX_SIZE, rest, at)) {
        error = SQE_SQI_WRITE;
        return false;
    }
    if (set_file_size(sqi, std::int64_t(data.size() - SQIDX_SIZE)) != 0) {
        error = SQE_SQI_WRITE;
        return false;
    }
    return true;
}

bool last_record_names_last_frame(int sqi, const SqBase& base) {
    if (base.num_msg == 0) return true;
    unsigned char b[SQIDX_SIZE];
    // The count is one-based and the records are zero-based; the cast makes the product 64 bits
    // wide. An index too short for the count gives a short read and so false.
    const std::uint64_t at = std::uint64_t(base.num_msg - 1) * SQIDX_SIZE;
    return pread_full(sqi, b, SQIDX_SIZE, at) == long(SQIDX_SIZE) &&
           load_sqidx(b).ofs == base.last_frame;
}

}  // namespace qordep
