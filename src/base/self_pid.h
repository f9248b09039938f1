// This process's id without a system call per ask: code that must notice a
// fork() (so as not to use what belongs to the parent) asks it often.
#pragma once

namespace qordep {

// getpid(), kept up to date in the child of every fork() that runs the
// C library's fork handlers (fork() and Perl's fork do).
int self_pid();

}  // namespace qordep
