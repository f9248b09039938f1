// Log(level, text): one line in the log from a script.

#include <string>

#include "base/log.h"
#include "base/text.h"
#include "script/frame.h"

namespace qordep::script {

void fn_Log(Call& call) {
    // A level that is empty or no number counts as 0, as atoi reads it.
    const int level = parse_int(call.args[0]);
    // The text is written as it stands (a percent sign is just a character);
    // like any C string it ends at a NUL byte.
    const std::string& arg = call.args[1];
    write_log_text(level, arg.substr(0, arg.find('\0')));
    call.set_empty();
}

}  // namespace qordep::script
