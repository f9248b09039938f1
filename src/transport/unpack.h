// Unpacking received arcmail (Unpack): every non-empty regular file with an
// arcmail name in the inbound directories is recognised by its signature and
// extracted with its archiver's extract command.
//
// Bundles come from other systems, so the archiver never writes into the
// work directory itself: it extracts into a private staging directory inside
// it, and only regular files whose names match the packet mask (without
// regard to case) are then moved into the work directory, never over an
// existing file (a taken name gets a new serial name). A bundle is deleted
// only when its archiver succeeded and at least one packet came out of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/durable.h"
#include "base/status.h"

namespace qordep {

struct Config;

// The directories an Unpack argument names ("@path dir" or a PATH block
// tag), at most `size`; with size 0 the first one becomes `*workdir`
// instead. `text` is already trimmed and macro-expanded. Errors of a direct
// path give a fatal status with `fn_name` first.
Result<int> get_inbound_dirs(const Config& cfg, const std::string& text,
                             std::vector<std::string>& dirs, std::size_t size, const char* fn_name,
                             std::string* workdir);

// Unpacks the bundles of one inbound directory into `workdir`; a fatal
// status when the directory cannot be read. The packets are noted in
// `ledger` before a bundle goes.
Status unpack_dir(const Config& cfg, const std::string& dir, const std::string& workdir,
                  const char* fn_name, DurableLedger& ledger);

// The whole call: a fatal status without archivers; each directory in turn,
// into the work directory or into itself, up to the first that fails.
Status unpack(const Config& cfg, const std::string& dirs_text,
              const std::optional<std::string>& work_text, const char* fn_name,
              DurableLedger& ledger);

}  // namespace qordep
