// Internal to the script host: what host.cc and xs_glue.cc share. Include
// after the interpreter's headers.
#pragma once

namespace qordep {
class Session;
}

namespace qordep::script {

// Registers DynaLoader and every row of the function table; the callback
// handed to perl_parse.
void xs_init(pTHX);

// Set by a script function whose work ended in a fatal error just before it
// leaves the interpreter through my_exit; the host then takes the abort path
// outside the interpreter.
extern bool fatal_pending;

// The Session of the scripts, set by run_script: the interpreter calls
// script functions without any context of ours, so this is how their Call
// gets it. main keeps the Session alive until the interpreter is gone.
extern Session* active_session;

}  // namespace qordep::script
