// How a run ends: the final clean-up, and the abort path that a fatal error
// or a signal takes.
#pragma once

namespace qordep {

class Session;

// "doing cleanup..." and the clean-up.
void final_cleanup(Session& session);
// The script host's standard error is restored, "program aborted " logged,
// the clean-up done, a script's "qordep_exit" called; the exit code is 1.
// `session` is null when the run ended before it existed.
[[noreturn]] void abort_run(Session* session);

}  // namespace qordep
