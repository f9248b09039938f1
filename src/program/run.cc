#include "program/run.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/process.h"
#include "script/host.h"
#include "session/cleanup.h"
#include "session/session.h"

namespace qordep {

void final_cleanup(Session& session) {
    write_log(2, "doing cleanup...\n");
    clean_up(session);
}

void abort_run(Session* session) {
    // The script host's pipe is drained first, so that a fatal message a
    // script function wrote reaches the log before "program aborted ".
    restore_script_stderr();
    // Best effort, like every line from here on: a log that cannot be
    // written ends nothing more.
    write_log(0, "program aborted \n");
    set_phase(Phase::Cleaning);
    if (session != nullptr) {
        // The run ends in the middle of whatever it did with the current
        // message: the next scan with the time-stamp file reads it again.
        session->areas().read_current_again();
        final_cleanup(*session);
    }
    set_phase(Phase::Exiting);
    stop_perl_at_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace qordep
