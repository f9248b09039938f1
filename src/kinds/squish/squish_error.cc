/*
 * Turns an error code of the Squish operations into a line of text and sends it to standard
 * output. Each text brings its own newline, so a caller that builds a longer message from one gets
 * the line end too.
 */
#include "kinds/squish/squish_error.h"

#include <cstdio>

#include "base/text.h"

namespace qordep {

std::string sq_error_text(int code) {
    switch (code) {
    case 0: return "no errors\n";
    case 1: return "general memory allocation failure\n";
    case 2: return "sqd: invalid _sqbase header\n";
    case 3: return "sqd: open error\n";
    case 4: return "sqd: seek error\n";
    case 5: return "sqd: read error\n";
    case 7: return "sqd: invalid SQHDR id read\n";
    case 8: return "sqd: invalid frame type read\n";
    case 9: return "sqd: wrong number of messages read\n";
    case 10: return "sqi: open error\n";
    case 11: return "sqi: seek error\n";
    case 12: return "sqi: read error\n";
    case 13: return "sqi: write error\n";
    case 14: return "sqi: invalid offset value read\n";
    case 15: return "sqi: invalid umsgid value read\n";
    case 16: return "sqi: wrong number of messages read\n";
    case 24: return "squish base locked by another process\n";
    // A code without a case of its own still gives a text, with the number in it.
    default: return strprintf("unknown error code: %d\n", code);
    }
}

void print_sq_error(int code) {
    std::fputs(sq_error_text(code).c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace qordep
