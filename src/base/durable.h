// Ordered durability. Mail written into a target (a new message file, a
// packet, a message base) is noted here; before the source of such mail is
// removed or rewritten, and at the end of the run, everything noted is made
// durable at once: first the files, then the directories that gained names.
// So a power loss can cost mail only while its source still exists, and a
// toss pays one flush per source packet, not one per message. A process
// that is killed loses nothing either way: the kernel keeps its writes.
#pragma once

#include <string>

namespace qordep {

// A file written in place or appended to. `fd`, when not -1, is an open
// descriptor of it that the caller keeps: the flush goes through a copy of
// it instead of opening the name again.
void note_durable_file(const std::string& path, int fd = -1);
// A file that got its name now: the file and the directory holding it.
// `fd`, when not -1, is a descriptor of that file handed over to the ledger,
// which flushes through it and closes it (so the file is not opened again).
void note_durable_new(const std::string& path, int fd = -1);
// Makes everything noted durable; false after logging what could not be
// flushed (then nothing that depends on it may be removed).
bool flush_durable();

}  // namespace qordep
