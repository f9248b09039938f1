// The clean-up of a run: at its end, on the abort path, and before
// ReReadConfig reads the configuration anew.
#pragma once

namespace qordep {

// Writes the current message back, closes the selected area, makes the
// run's mail durable, removes the busy flags still held, frees the
// configuration and every run cache, logs the run time and releases the lock
// file, in that order. A fatal error meanwhile ends the process at once.
void clean_up();

// The configuration and the run caches that hang on it: the tag registry,
// the areas, the archivers, the echo areas, the name caches and paths, the
// *.MSG number cache, the script globals, the time-stamp list, every
// data-block list and the macros. Part of clean_up().
void free_config_data();

}  // namespace qordep
