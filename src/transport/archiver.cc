// Building archiver commands and running them as children.
#include "transport/archiver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.h"
#include "base/process.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

extern char** environ;

namespace qordep {

namespace {

struct Substitution {
    const char* placeholder;
    const std::string* value;
};

// Splits the template into words, then fills the first occurrence of each
// placeholder; positions are those of the template, so text that was put in
// is never searched again.
ArchiverCommand build_command(const CommandTemplate& t, const std::vector<Substitution>& subs) {
    const std::string& rest = t.rest;
    std::vector<const std::string*> at(rest.size(), nullptr);
    for (const Substitution& s : subs) {
        std::size_t pos = rest.find(s.placeholder);
        if (pos != std::string::npos) at[pos] = s.value;
    }
    ArchiverCommand cmd;
    cmd.program = t.program;
    std::string word;
    bool in_word = false, quoted = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (at[i]) {
            word += *at[i];
            cmd.arg_text += *at[i];
            in_word = true;
            ++i;  // both characters of the placeholder
            continue;
        }
        const char c = rest[i];
        cmd.arg_text += c;
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && is_blank(c)) {
            if (in_word) cmd.args.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) cmd.args.push_back(word);
    return cmd;
}

// Restores the SIGCHLD disposition on every way out: a script may have set
// $SIG{CHLD} to IGNORE, and then the kernel reaps the child and its status is
// lost.
class ChildSignalDefault {
public:
    ChildSignalDefault() {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGCHLD, &sa, &saved_);
    }
    ~ChildSignalDefault() { ::sigaction(SIGCHLD, &saved_, nullptr); }
    ChildSignalDefault(const ChildSignalDefault&) = delete;
    ChildSignalDefault& operator=(const ChildSignalDefault&) = delete;

private:
    struct sigaction saved_ {};
};

void pause_ms(long ms) {
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    ::nanosleep(&ts, nullptr);  // a signal ends it early, which is wanted
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by a signal has done nothing that can be relied on.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits without blocking signals out: a pending abort first stops the child.
int wait_child(pid_t pid) {
    long delay = 1;
    bool stopping = false;
    long stop_waited = 0;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (stopping) check_signals();
            return exit_code(status);
        }
        if (r < 0 && errno != EINTR) return -1;
        if (!stopping && signal_pending()) {
            stopping = true;
            ::kill(pid, SIGTERM);
        } else if (stopping && stop_waited >= 5000) {
            ::kill(pid, SIGKILL);
        }
        pause_ms(delay);
        if (stopping) stop_waited += delay;
        delay = std::min(delay * 2, 50L);
    }
}

}  // namespace

ArchiverCommand make_pack_cmd(const CommandTemplate& add, const std::string& archive,
                              const std::string& packet) {
    return build_command(add, {{"%f", &packet}, {"%a", &archive}});
}

std::optional<ArchiverCommand> ufetch_arcer(const Config& cfg, const std::string& archive,
                                            const std::string& mask, const std::string& workdir,
                                            bool& uses_workdir) {
    const Archiver* arc = detect_arctype(cfg.archivers, archive);
    if (!arc) {
        write_log(0, "ufetch_arcer: couldn't detect archive type for `%s'", archive.c_str());
        return std::nullopt;
    }
    write_log(4, "ufetch_arcer: `%s' is %s archive", archive.c_str(), arc->name.c_str());
    uses_workdir = arc->extract.rest.find("%d") != std::string::npos;
    return build_command(arc->extract, {{"%f", &mask}, {"%a", &archive}, {"%d", &workdir}});
}

int run_packer(const ArchiverCommand& cmd, const std::string& child_dir) {
    if (!path_exists(cmd.program)) {
        write_log(0, "shell errror: packer not found `%s'", cmd.program.c_str());
        return -1;
    }
    std::vector<std::string> argv;
    if (is_script_program(cmd.program)) {
        argv = {"/bin/sh", cmd.program};
    } else {
        struct stat st;
        if (::stat(cmd.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            ::access(cmd.program.c_str(), X_OK) != 0) {
            write_log(0, "%s: is unknown application type (%04x)", cmd.program.c_str(), 0u);
            return -1;
        }
        write_log(4, "%s is of type OS/2", cmd.program.c_str());
        argv = {cmd.program};
    }
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());

    // A work directory that cannot be entered leaves the child in ours.
    std::string dir = child_dir;
    if (!dir.empty() && !is_directory(dir)) dir.clear();

    ChildSignalDefault sigchld;
    pid_t pid = -1;
    int rc;
    rc = spawn_program(pid, argv, dir);
    if (rc != 0 && !dir.empty()) rc = spawn_program(pid, argv, "");
    if (rc != 0) {
        std::printf("DosExecPgm failed (%s) with rc=%d\n", cmd.program.c_str(), rc);
        std::fflush(stdout);
        return -1;
    }
    return wait_child(pid);
}

}  // namespace qordep
