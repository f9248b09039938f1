// Internal to the script host: what host.cc and xs_glue.cc share. Include
// after the interpreter's headers.
#pragma once

namespace qordep::script {

// Registers DynaLoader and every row of the function table; the callback
// handed to perl_parse.
void xs_init(pTHX);

// Set by a script function whose work ended in a fatal error just before it
// leaves the interpreter through my_exit; the host then takes the abort path
// outside the interpreter.
extern bool fatal_pending;

}  // namespace qordep::script
