// The log: one line per call, opened, appended and closed each time.
#pragma once

#include <atomic>
#include <string>

#include "base/status.h"
#include "base/run_counters.h"

namespace qordep {

// `format` is what the filters test (the format text, not the filled line).
void write_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A finished text, written unchanged; the filters test the text itself.
void write_log_text(int level, const std::string& text);
// Whether write_log would write a line of `level` at all: a caller whose
// arguments cost something to build for every message asks first.
bool log_wanted(int level);
void log_header();
void log_runtime(const RunCounters& counters);

// LOGINCLUDE / LOGEXCLUDE; a fatal status (logged) for a bad regular
// expression. `use_regexp` and `icase` are the reader's settings where the
// line stands.
Status add_log_include(const std::string& pattern, const std::string& position, bool use_regexp,
                       bool icase);
Status add_log_exclude(const std::string& pattern, const std::string& position, bool use_regexp);

// While a script runs, lines above level 5 are copied to this descriptor
// instead of descriptor 2 (which is then the script host's pipe).
void set_log_console_fd(int fd);

struct LogState {
    std::string logfile_name;  // empty: no log name set (nothing is logged)
    std::string home;          // a relative log name is tried here first
    // Lines above this level are written only when a LOGINCLUDE pattern
    // matches; whoever sets the debug level sets it here too. Atomic: every
    // line asked for, from any thread, reads it without a lock.
    std::atomic<int> level = 0;
};
LogState& log_state();

}  // namespace qordep
