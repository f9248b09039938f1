// The index of a Squish base (".sqi"): loaded and locked, records written,
// looked up, replaced and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kinds/squish/squish_format.h"

namespace qordep {

// The index of `sqi`, locked: its whole records up to the first one with
// offset 0 or number 0xFFFFFFFF (`error` then says which). False with
// `error` set when it cannot be read or locked.
bool load_squish_index(int& error, int sqi, std::vector<SqIdx>& index);

// Writes one index record at `at` of the .sqi.
bool write_idx_at(int& error, int sqi, std::uint64_t at, const SqIdx& entry);

// Replaces the record of frame `old.ofs` and number `old.umsgid` in the
// .sqi by `now` (with `keep_hash`, the record keeps the hash it has). It is
// looked for at `hint` first (where this selection found it), then in the
// whole file, as a rebuild may have moved it meanwhile.
bool rewrite_idx_record(int& error, int sqi, std::uint64_t hint, const SqIdx& old, SqIdx now,
                        bool keep_hash = false);

// The .sqi of an area that is not loaded in memory, and the position of the
// record of `frame` in it.
bool find_idx_record(int& error, int sqi, std::uint32_t frame, std::string& data, std::size_t& at);

// Removes that record: the records after it move down before the file is
// cut, so that the file never lacks a record that is still valid.
bool drop_idx_record(int& error, int sqi, const std::string& data, std::size_t at);

// Whether the last record of an index that holds one record per counted
// message names the last frame of the chain.
bool last_record_names_last_frame(int sqi, const SqBase& base);

}  // namespace qordep
