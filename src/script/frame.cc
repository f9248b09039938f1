// The rules every script function shares, in plain C++: the glue in
// xs_glue.cc hands each call here.

#include "script/frame.h"

#include <cstdio>

#include "base/process.h"
#include "base/log.h"
#include "config/macros.h"
#include "base/text.h"

namespace qordep::script {

std::string Call::stripped(std::size_t i) const {
    if (i >= args.size()) return std::string();
    return trimmed(args[i]);
}

std::string Call::stripped_expanded(std::size_t i) const {
    std::string s = stripped(i);
    expand_in_place(session().config(), session().macros(), s);
    return s;
}

namespace {

// A signal (or a failed log write) only records itself; a script function
// is a safe point to act on it. The abort path itself runs outside the
// interpreter.
void act_on_signals() {
    if (abort_pending()) fatal_silent();
}

}  // namespace

void dispatch(Call& call) {
    act_on_signals();
    const FuncRow& row = *call.row;
    const int given = static_cast<int>(call.count());
    if (given < row.min_args || (row.max_args >= 0 && given > row.max_args)) {
        std::fprintf(stderr, row.count_message, row.msg_name, given);
        std::fflush(stderr);
        fatal_silent();
    }
    {
        // The interpreter sets the thread's locale from the environment; the
        // host's work never depends on it.
        CLocaleScope c_locale;
        row.handler(call);
    }
    act_on_signals();
}

bool need_message(const Call& call) {
    if (call.session().areas().has_current_message()) return true;
    write_log(3, "%s no active message in memory\n", call.row->msg_name);
    return false;
}

bool need_message(const Call& call, const char* log_text) {
    if (call.session().areas().has_current_message()) return true;
    write_log_text(3, log_text);
    return false;
}

}  // namespace qordep::script
