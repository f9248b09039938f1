// The clean-up of a run: at its end, on the abort path, and before
// ReReadConfig reads the configuration anew.
#pragma once

namespace qordep {

struct Config;

class Session;

// Writes the current message back, closes the selected area, makes the
// run's mail durable, removes the busy flags still held, frees the
// configuration and every run cache, logs the run time and releases the lock
// file, in that order. A fatal error meanwhile ends the process at once.
void clean_up(Session& session);

// The configuration's own data: the tag registry, the areas, the archivers,
// every data-block list and the macros (release_config_data). Part of
// clean_up(), which first empties the run caches that hang on the
// configuration: the bundle names, the kinds' caches (the *.MSG number cache
// ...), the script globals and the time-stamp list.
void free_config_data(Config& cfg);

}  // namespace qordep
