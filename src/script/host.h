// The script host: one embedded interpreter per script file. This interface
// is free of the interpreter's headers so that the rest of the program stays
// plain C++.
#pragma once

#include <optional>
#include <string>

namespace qordep {

class Session;

// Once per process, first thing in main (before any thread exists): sets up
// the interpreter library and makes sure descriptors 0 to 2 are open.
void perl_process_init(int* argc, char*** argv, char*** env);
// Once per process after the last script and the clean-up: finishes an
// interpreter that is still there (the exit hook) and releases the library.
void perl_process_term();

// Runs the sub named after the file with the words of `args` (comma
// separated; empty words are dropped). True when the sub ran and ended
// without error. A fatal error of a script function throws Fatal after the
// interpreter has been left; the interpreter is kept for the exit hook.
// `session` is what the script's functions work on while it runs.
bool run_script(Session& session, const std::string& path,
                const std::optional<std::string>& args);

// The exit hook: calls "qordep_exit" in an interpreter that is still there
// (its sub failed, or a fatal error ended it) and destroys it.
void stop_perl_at_exit();

// Standard error is the log pipe while a script is compiled or runs; this
// puts the real one back and lets the reader finish (harmless when idle).
void restore_script_stderr();
bool script_stderr_captured();

// Flushes the interpreter's own standard output buffer, so that console
// lines printed by the host do not overtake what the script printed before.
void flush_script_stdout();

}  // namespace qordep
