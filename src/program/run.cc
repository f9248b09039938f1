#include "program/run.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/process.h"
#include "script/host.h"
#include "session/cleanup.h"

namespace qordep {

void final_cleanup() {
    write_log(2, "doing cleanup...\n");
    clean_up();
}

void abort_run() {
    // The script host's pipe is drained first, so that a fatal message a
    // script function wrote reaches the log before "program aborted ".
    restore_script_stderr();
    write_log(0, "program aborted \n");
    set_phase(Phase::Cleaning);
    final_cleanup();
    set_phase(Phase::Exiting);
    stop_perl_at_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace qordep
