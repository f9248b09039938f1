// The script host: a fresh interpreter per script file, compiled with the
// script functions registered, the sub named after the file called, standard
// error copied into the log meanwhile.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "base/log.h"
#include "script/host.h"
#include "script/stderr_capture.h"

#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

#include "script/glue.h"

namespace qordep {
namespace {

// The interpreter's own macros address it by this name.
PerlInterpreter* my_perl = nullptr;

struct HostState {
    bool scripts_enabled = true;
    bool last_clean = true;
    bool library_ready = false;
    // perl_parse's argument vector: an empty program name (a name there
    // makes a "#!/bin/sh" first line exec a shell) and the path. The
    // interpreter may write into it ($0), so it lives with the interpreter.
    std::vector<char> argv_bytes;
    char* argv[3] = {nullptr, nullptr, nullptr};
};

HostState& host() {
    static HostState h;
    return h;
}

// Runs `sub` under a guard of our own: G_EVAL traps die, but only a jump
// environment catches exit (the script's, or the one a fatal error of a
// script function takes). Returns 0, or 2 when exit was called.
int call_sub(const char* sub, const std::vector<std::string>& words, I32 flags) {
    const I32 oldscope = PL_scopestack_ix;
    const std::size_t n = words.size();
    const std::string* w = words.data();
    int ret;
    dJMPENV;
    JMPENV_PUSH(ret);
    if (ret == 0) {
        dSP;
        ENTER;
        SAVETMPS;
        PUSHMARK(SP);
        for (std::size_t i = 0; i < n; ++i) XPUSHs(sv_2mortal(newSVpvn(w[i].data(), w[i].size())));
        PUTBACK;
        const I32 count = call_pv(sub, flags);
        SPAGAIN;
        SP -= count;
        PUTBACK;
        FREETMPS;
        LEAVE;
    } else {
        while (PL_scopestack_ix > oldscope) LEAVE;
        FREETMPS;
    }
    PerlIO_flush(PerlIO_stdout());
    JMPENV_POP;
    return ret;
}

// The text of $@ when it is true. Reading it may run script code
// (overloading), hence the guard.
std::optional<std::string> eval_error() {
    // volatile: both are set between the jump point and a possible longjmp.
    const char* volatile text = nullptr;
    volatile STRLEN len = 0;
    int ret;
    dJMPENV;
    JMPENV_PUSH(ret);
    if (ret == 0) {
        SV* err = ERRSV;
        if (SvTRUE(err)) {
            STRLEN n = 0;
            text = SvPV(err, n);
            len = n;
        }
    }
    JMPENV_POP;
    if (ret != 0) return std::string();
    if (text == nullptr) return std::nullopt;
    return std::string(text, len);
}

void destroy_interpreter() {
    if (my_perl == nullptr) return;
    PL_perl_destruct_level = 1;
    {
        // An exit in a DESTROY method must not end the process from here.
        int ret;
        dJMPENV;
        JMPENV_PUSH(ret);
        if (ret == 0) perl_destruct(my_perl);
        JMPENV_POP;
    }
    perl_free(my_perl);
    my_perl = nullptr;
    host().argv_bytes.clear();
    // A script's %SIG leaves the interpreter's handlers installed.
    install_signal_handlers();
}

void call_qordep_exit() {
    if (get_cv("qordep_exit", 0) == nullptr) return;
    std::fflush(stdout);
    call_sub("qordep_exit", {}, G_EVAL | G_DISCARD | G_NOARGS);
}

// 0 when a fresh interpreter holds the compiled script; 1 on failure, after
// which no script runs any more.
int start_perl(const std::string& path) {
    HostState& h = host();
    if (::access(path.c_str(), R_OK) != 0) {
        const int err = errno;
        write_log(0, "Can't read %s: %s, perl filtering disabled", path.c_str(), std::strerror(err));
        h.scripts_enabled = false;
        return 1;
    }

    my_perl = perl_alloc();
    perl_construct(my_perl);
    PL_perl_destruct_level = 1;

    h.argv_bytes.assign(1, '\0');
    h.argv_bytes.insert(h.argv_bytes.end(), path.begin(), path.end());
    h.argv_bytes.push_back('\0');
    h.argv[0] = h.argv_bytes.data();
    h.argv[1] = h.argv_bytes.data() + 1;
    h.argv[2] = nullptr;

    std::fflush(stdout);
    script::start_stderr_capture();
    const int rc = perl_parse(my_perl, script::xs_init, 2, h.argv, nullptr);
    PerlIO_flush(PerlIO_stdout());
    script::stop_stderr_capture();

    // A fatal error of a script function called while compiling (a BEGIN
    // block): the interpreter stays for the exit hook.
    if (script::fatal_pending) throw Fatal{};

    if (rc != 0) {
        write_log(0, "Can't parse %s, perl filtering disabled", path.c_str());
        destroy_interpreter();
        h.scripts_enabled = false;
        return 1;
    }
    return 0;
}

// The sub is the file part of the path, cut at a dot that stands third from
// the end (check.pl gives check; check.txt stays whole).
std::string sub_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() >= 3 && name[name.size() - 3] == '.') name.resize(name.size() - 3);
    return name;
}

// strtok with ",": empty words give nothing.
std::vector<std::string> split_args(const std::optional<std::string>& args) {
    std::vector<std::string> words;
    if (!args) return words;
    std::size_t start = 0;
    const std::string& s = *args;
    while (start <= s.size()) {
        std::size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        if (comma > start) words.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return words;
}

}  // namespace

void perl_process_init(int* argc, char*** argv, char*** env) {
    // A closed descriptor 0, 1 or 2 would be handed to the next file the
    // program opens, and error texts would then be written into that file.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            UniqueFd nfd(::open("/dev/null", O_RDWR));
            if (nfd.get() == fd)
                nfd.release();  // it took the free number itself, for good
            else if (nfd)
                ::dup2(nfd.get(), fd);
        }
    }
    PERL_SYS_INIT3(argc, argv, env);
    host().library_ready = true;
}

void perl_process_term() {
    stop_perl_at_exit();
    if (host().library_ready) {
        host().library_ready = false;
        PERL_SYS_TERM();
    }
}

bool run_script(Session& session, const std::string& path,
                const std::optional<std::string>& args) {
    HostState& h = host();
    const std::string sub = sub_name(path);
    // BEGIN blocks run script functions while the file compiles, and the
    // exit hook after the last script: the Session stays the active one.
    script::active_session = &session;

    if (h.scripts_enabled && my_perl == nullptr && start_perl(path) != 0) return false;
    if (!h.scripts_enabled || my_perl == nullptr || !h.last_clean) return false;

    Perl_setlocale(LC_TIME, "C");
    const std::vector<std::string> words = split_args(args);

    std::fflush(stdout);
    script::start_stderr_capture();
    const int ret = call_sub(sub.c_str(), words, G_EVAL | G_SCALAR);
    script::stop_stderr_capture();
    install_signal_handlers();

    if (script::fatal_pending) throw Fatal{};

    if (ret == 2) {
        // exit in the script ends the script, not the process: status 0 is
        // a normal end, any other a failed script.
        if (STATUS_EXIT != 0) {
            h.last_clean = false;
            return false;
        }
    } else if (std::optional<std::string> err = eval_error()) {
        write_log(0, "Perl filter eval error: %s\n", err->c_str());
        h.last_clean = false;
        return false;
    }

    call_qordep_exit();
    destroy_interpreter();
    // A script function that failed inside "qordep_exit" or a destructor.
    if (script::fatal_pending) throw Fatal{};
    return true;
}

void stop_perl_at_exit() {
    script::stop_stderr_capture();
    if (my_perl == nullptr) return;
    call_qordep_exit();
    destroy_interpreter();
}

void restore_script_stderr() { script::stop_stderr_capture(); }

bool script_stderr_captured() { return script::stderr_capture_active(); }

void flush_script_stdout() {
    if (my_perl != nullptr) PerlIO_flush(PerlIO_stdout());
}

}  // namespace qordep
