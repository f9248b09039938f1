// Moving the intermediate files of an outbound area into the outbound: each
// intermediate packet is appended to its node's packet, each attach list to
// its node's flow file and each request list to its request file, every
// node under its busy flag (DoOutbound and its variants).
#pragma once

#include <string>

#include "base/address.h"
#include "base/durable.h"
#include "base/run_counters.h"
#include "base/status.h"

namespace qordep {

struct Config;

// The three passes over the intermediate directory of the outbound area
// `tag`; an unknown tag gives a fatal status ("<caller> binkarea undefined:
// `<tag>'"). Names are always built in the area's own style.
// What was moved counts as read, what was added as written.
Status move_intermediate_files(const Config& cfg, const std::string& tag, const std::string& caller,
                               RunCounters& counters, DurableLedger& ledger);

// Appends the messages of an intermediate packet to an outbound packet
// (created with the intermediate header when missing; set aside under a
// "bad" name when damaged) and removes the intermediate packet; 1 or 0.
int append_intermediate_packet(const std::string& oip_path, const std::string& out_path,
                               RunCounters& counters, DurableLedger& ledger);
// Reads an attach or request list: its address and the text after it.
int read_intermediate_list(const std::string& path, Addr& addr, std::string& text);
// Appends text to a flow or request file; 1 or 0.
int append_to_flow_file(const std::string& text, const std::string& path, RunCounters& counters,
                        DurableLedger& ledger);

// "Binkley", "Brake" or "Amiga4D" for a style; "Unknown" for anything else.
const char* outbound_style_word(int style);

}  // namespace qordep
