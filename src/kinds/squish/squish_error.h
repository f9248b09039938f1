// Error codes of the Squish operations and their texts.
#pragma once

#include <string>

namespace qordep {

// Error codes of the Squish operations (SquishAreaState::error, or the
// `error` an operation on bare descriptors is given).
enum SqError : int {
    SQE_OK = 0, SQE_MEMORY = 1, SQE_SQD_SEEK = 4, SQE_SQD_READ = 5, SQE_SQD_WRITE = 6,
    SQE_BAD_ID = 7, SQE_BAD_TYPE = 8, SQE_SQI_SEEK = 11, SQE_SQI_READ = 12, SQE_SQI_WRITE = 13,
    SQE_BAD_OFS = 14, SQE_BAD_UMSGID = 15, SQE_XMSG_READ = 17, SQE_CTRL_READ = 18,
    SQE_TEXT_READ = 19, SQE_FRAME_LOCKED = 23, SQE_LOCKED = 24, SQE_END = 25,
    // A base kept open was replaced under its names by another program:
    // nothing was written, the base is to be opened again.
    SQE_REPLACED = -2
};
// Prints the text of `code` on standard output.
void print_sq_error(int code);
std::string sq_error_text(int code);

}  // namespace qordep
