// The run's limit of open descriptors. A toss into many message bases keeps
// each of them open between adds (open_bases.h), and that cache sizes itself
// on the soft limit, which cron jobs and login sessions usually leave at
// 1,024 while the hard limit allows far more: so the run raises its soft
// limit before anything sizes itself on it. A program the run starts itself
// gets the soft limit back that the run was started with, since programs
// that use select() break on descriptors above 1,023.
//
// The interpreter's own fork, system and piped opens are left alone: a
// script's forked child may go on with the bases the run holds open.
#pragma once

namespace qordep {

// Raises the soft limit to the hard one, at most to a sane number; never
// lowers it. A refusal is taken silently: the run goes on with what it has.
void raise_fd_limit();

// Grows the kernel's table of the process's descriptors to what a run into
// many areas uses (a base or a directory an area), within the soft limit.
// Called while the process has one thread: in a process with more, each
// growth of the table waits for the other threads to pass a quiescent point
// (measured: 21 ms in all in a toss into 500 areas).
void grow_fd_table();

// In a child about to run another program: the soft limit the run was
// started with, when raise_fd_limit changed it. Async-signal-safe.
void restore_started_fd_limit();

}  // namespace qordep
