// Consumed packets: a packet whose every message was written elsewhere is
// renamed at once, in its own directory, to a name that no scan of this
// program or of a peer takes for a packet, and removed once the mail taken
// from it is on the disk (base/durable.h). The name records the boot of the
// machine: a later run that finds such a file tells from it whether the
// machine has restarted since (a power loss may then have lost the mail,
// and the packet is read again) or not (the kernel still holds the mail,
// which a sync puts on the disk, and the packet goes).
#pragma once

#include <string>
#include <vector>

namespace qordep {

// The id of this boot of the machine (/proc/sys/kernel/random/boot_id).
// QORDEP_BOOT_ID, when set, stands in for it: a test cannot restart the
// machine, so it changes the id instead. "unknown" when it cannot be read.
const std::string& boot_id();

// True when a consumed name's boot id is this boot's. Never when the id
// could not be read: a restart cannot be ruled out then, and taking one for
// the same boot would remove a packet whose mail a power loss took.
bool consumed_in_this_boot(const std::string& boot);

// "." name "." boot id ".consumed".
std::string consumed_name(const std::string& name);
// Takes a consumed name apart; false for any other name.
bool parse_consumed_name(const std::string& name, std::string& original, std::string& boot);

// Puts everything written to the file systems of these directories on the
// disk: syncfs of each, sync(2) when one cannot be opened. False when a
// syncfs failed.
bool sync_file_systems(const std::vector<std::string>& dirs);

}  // namespace qordep
