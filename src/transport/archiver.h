// Running archivers: a command template of the compress configuration turned
// into a program and an argument vector, run as a child without any shell,
// and waited for.
//
// The template behind the program is split into words at blanks and tabs
// before anything is substituted (a pair of double quotes keeps blanks inside
// one word and is removed); then the first "%f", the first "%a" and, for
// extraction, the first "%d" of the template are replaced, each substituted
// value staying inside its word. A file name from outside therefore never
// becomes more than one argument and never reaches a command interpreter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/archivers.h"

namespace qordep {

struct Config;

struct ArchiverCommand {
    std::string program;            // absolute path
    std::vector<std::string> args;  // the arguments behind the program
    // The argument text: the template behind the program with the same
    // substitutions, quotes and blanks as written (for log lines "%s %s").
    std::string arg_text;
};

// The pack command: packet for "%f", bundle for "%a".
ArchiverCommand make_pack_cmd(const CommandTemplate& add, const std::string& archive,
                              const std::string& packet);

// Recognises the archive (detect_arctype) and builds its extract command:
// mask for "%f", archive for "%a", work directory for "%d". `uses_workdir` is
// true when the template holds "%d"; otherwise the command is to run inside
// the work directory (hand it to run_packer as `child_dir`). nullopt (logged)
// when the type is not recognised.
std::optional<ArchiverCommand> ufetch_arcer(const Config& cfg, const std::string& archive,
                                            const std::string& mask, const std::string& workdir,
                                            bool& uses_workdir);

// Runs the command and waits; the exit code (0 success), 128 + the signal
// number for a child ended by a signal, -1 when it did not run. `child_dir`,
// when not empty, is the child's working directory (this process never
// changes its own); a directory that cannot be entered leaves the child in
// ours. Standard input is /dev/null; a ".cmd" or ".sh" program runs as a
// /bin/sh script. A signal that ends this run stops the child first.
int run_packer(const ArchiverCommand& cmd, const std::string& child_dir = std::string());

}  // namespace qordep
