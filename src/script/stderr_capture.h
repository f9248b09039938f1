// Copies what is written on standard error into the log while a script is
// compiled or runs: descriptor 2 becomes the write end of a pipe whose reader
// thread logs each piece as "PERL: %s" at level 0.
#pragma once

namespace qordep::script {

// False when the pipe or the reader could not be set up; standard error then
// stays as it is (nothing may block on a pipe that nobody reads).
bool start_stderr_capture();
// Restores descriptor 2, tells the reader to stop and waits for it. The
// reader stops on request, not on end of file: a script or a child of it may
// hold a copy of the write end for ever.
void stop_stderr_capture();
bool stderr_capture_active();

}  // namespace qordep::script
