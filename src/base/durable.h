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
// flushed. Not for a source about to go: see flush_for_source.
bool flush_durable();

// Where a source stands against the flushes of the run: taken when the
// source is read, before any mail taken from it is written elsewhere.
struct DurableMark {
    unsigned long failed_flushes = 0;
};
DurableMark durable_mark();

// Before a source is removed or rewritten: makes everything noted durable.
// False, after logging that the source is kept, when that fails, and also
// when any flush failed since `since`: after a failed write-back the kernel
// reports the error once and takes the pages as written, so a later flush
// of the same files succeeds although mail noted before the failure may
// never reach the disk. A failure thus stays with every source read before
// it, for the rest of the run; sources read after it go as usual. The log
// names the source as `file`, or as its message `msg` when that is not 0.
bool flush_for_source(DurableMark since, const std::string& file, long msg = 0);

}  // namespace qordep
