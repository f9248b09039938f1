// Entry: command line, start-up, the script loop and the clean-up.
#include <getopt.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/fd_limit.h"
#include "base/process.h"
#include "config/config.h"
#include "base/log.h"
#include "base/path.h"
#include "program/run.h"
#include "program/startup.h"
#include "base/text.h"
#include "base/version.h"
#include "script/host.h"
#include "script/perl_version.h"
#include "program/kind_table.h"
#include "session/session.h"

namespace qordep {
namespace {

void print_banner() {
    std::printf("\n%s %s %s\n\n", kProgramName, version_text().c_str(), "");
    std::printf("FidoNet mail processor driven by Perl scripts.\n");
    std::printf("Free software: use it, study it, change it, share it.\n");
    std::printf("\n");
}

void print_usage() {
    std::fputs(
        "Usage: qordep [OPTION]... [SCRIPT]...\n"
        " \n"
        "\t-b, --ignore-bsy      ignore .bsy semaphore\n"
        "\t-C, --chat-off        suppress all output to screen\n"
        "\t-c, --config [name]   set alternate config name [name]\n"
        "\t-d, --debug  [level]  set debug level [level]\n"
        "\t-e, --touch-echomail  always add via to all unseen messages\n"
        "\t-h, --help            show this help\n"
        "\t-i, --icase           ignore case in regex search\n"
        "\t-l, --logfile         set log file name\n"
        "\t-r, --regex           turn regex support on\n"
        "\t-v, --version         program version\n"
        "\t-p, --perl            compilation perl version\n"
        "\n"
        "\t-[n] [arg1,arg2,...]  n=1...9\n"
        "        comma-separated list of arguments to n-th script\n"
        "\n",
        stdout);
}

struct Overrides {
    bool ignore_bsy = false, chat_off = false, touch_echomail = false, icase = false, regex = false;
    std::optional<int> debug;
};

// What the options ask for, besides a log file (which takes effect at once).
struct CommandLine {
    Overrides overrides;
    std::array<std::optional<std::string>, 9> script_args;
    std::string config_name = "qordep.cfg";
};

// Whether getopt_long's '?' reports a mistake rather than the option -?.
// Every mistake but a long option's sets optopt (the option's character);
// a long option that is unknown or ambiguous leaves it 0, as -? does, but
// it is a whole argument of its own beginning with "--", which getopt_long
// has just passed (`before`: optind before the call).
bool usage_error(char** argv, int before) {
    if (optopt != 0) return true;
    if (optind <= before) return false;  // -? inside a group such as -?b
    const std::string arg = argv[optind - 1];
    return arg.size() > 2 && arg.compare(0, 2, "--") == 0;
}

std::string script_path(const std::string& home, const std::string& name) {
    std::string path = is_full_path(name) ? name : home + name;
    // Only the file part decides: a home such as /srv/qordep-1.0/ must not.
    if (file_part(path).find('.') == std::string::npos) path += ".pl";
    return path;
}

// Reads the options; the exit code when they end the run (help, version,
// a mistake), nullopt when the scripts named after them are to run.
std::optional<int> parse_command_line(int argc, char** argv, CommandLine& cl) {
    static const option long_options[] = {
        {"ignore-bsy", no_argument, nullptr, 'b'}, {"chat-off", no_argument, nullptr, 'C'},
        {"config", required_argument, nullptr, 'c'}, {"debug", required_argument, nullptr, 'd'},
        {"touch-echomail", no_argument, nullptr, 'e'}, {"help", no_argument, nullptr, 'h'},
        {"icase", no_argument, nullptr, 'i'}, {"logfile", required_argument, nullptr, 'l'},
        {"regex", no_argument, nullptr, 'r'}, {"version", no_argument, nullptr, 'v'},
        {"perl", no_argument, nullptr, 'p'}, {nullptr, 0, nullptr, 0}};
    Overrides& ov = cl.overrides;
    bool have_logfile = false;
    for (;;) {
        const int before = optind;
        const int c = getopt_long(argc, argv, "?1:2:3:4:5:6:7:8:9:bCc:d:ehil:rvp", long_options,
                                  nullptr);
        if (c == -1) break;
        switch (c) {
        case 'b': ov.ignore_bsy = true; break;
        case 'C': ov.chat_off = true; break;
        case 'c': cl.config_name = optarg; break;
        case 'd': {
            int level = parse_int(optarg);
            if (level != 0 && level != -1) ov.debug = level;
            break;
        }
        case 'e': ov.touch_echomail = true; break;
        case 'i': ov.icase = true; break;
        case 'l':
            if (!have_logfile) {
                log_state().logfile_name = optarg;
                have_logfile = true;
            }
            break;
        case 'r': ov.regex = true; break;
        case 'v': print_banner(); return 0;
        case 'p':
            std::printf("\nCompilation with Perl - %s\n\n", perl_version_text().c_str());
            return 0;
        case '?':
            // getopt_long has said what is wrong: from cron or a mailer's
            // exec line a mistyped option must not pass for a good run.
            print_usage();
            return usage_error(argv, before) ? 1 : 0;
        case 'h':
        default:
            if (c >= '1' && c <= '9') {
                cl.script_args[std::size_t(c - '1')] = optarg;
                break;
            }
            print_usage();
            return 0;
        }
    }
    return std::nullopt;
}

// The options win over the configuration file.
void apply_overrides(Settings& s, const Overrides& ov) {
    if (ov.debug) s.debug_level = *ov.debug;
    log_state().level = s.debug_level;
    if (ov.regex) s.use_regexp = true;
    if (ov.icase) s.rx_ignore_case = true;
    if (ov.ignore_bsy) s.ignore_bsy = true;
    if (ov.touch_echomail) s.touch_echomail = true;
    if (ov.chat_off) s.chat = false;
}

// Runs the scripts named from argv[optind] on, each with its argument list;
// true when one was not found or failed.
bool run_scripts(Session& session, int argc, char** argv,
                 const std::array<std::optional<std::string>, 9>& script_args) {
    bool script_failed = false;
    for (int i = optind, n = 0; i < argc; ++i, ++n) {
        check_signals();
        std::string path = script_path(session.home(), argv[i]);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            write_log(0, "script not found: %s\n", path.c_str());
            std::fprintf(stderr, "\ascript not found: %s\n", path.c_str());
            script_failed = true;
            continue;
        }
        write_log(0, "Executing script: %s\n", path.c_str());
        // ReReadConfig replaces the configuration, so it is asked anew.
        if (session.config().settings.chat)
            std::printf("\n\nExecuting script: %s\n", path.c_str());
        std::fflush(stdout);
        std::optional<std::string> args;
        if (n < 9) args = script_args[std::size_t(n)];
        if (!run_script(session, path, args)) {
            std::printf("script execution failed: `%s'\n", path.c_str());
            script_failed = true;
            // It may have left its message half handled.
            session.areas().read_current_again();
        }
        std::fflush(stdout);
    }
    return script_failed;
}

int run(Session& session, int argc, char** argv) {
    if (argc < 2) {
        print_banner();
        print_usage();
        return 0;
    }
    CommandLine cl;
    if (const std::optional<int> done = parse_command_line(argc, argv, cl)) return *done;
    app().lock_fd = -1;
    init_program(session, cl.config_name, argv[0]);
    apply_overrides(session.config().settings, cl.overrides);

    if (optind >= argc) {
        std::fputs("nothing to do\n", stderr);
    }
    // 2 when a script was not found or failed, or a write of mail failed, so
    // that cron and mailer hooks see what the log says.
    const bool script_failed = run_scripts(session, argc, argv, cl.script_args);
    check_signals();
    final_cleanup(session);
    // The log failed during the clean-up: the run ends as on the abort path.
    if (log_failed()) return 1;
    std::printf("\n");
    return script_failed || app().mail_write_failed ? 2 : 0;
}

}  // namespace
}  // namespace qordep

int main(int argc, char** argv, char** env) {
    // Before the area kinds size their caches of open bases on the limit.
    qordep::raise_fd_limit();
    qordep::grow_fd_table();
    qordep::perl_process_init(&argc, &argv, &env);
    // The run, with a configuration that is empty until start-up reads the
    // file. It lives on through the abort path, which cleans it up, and
    // until the interpreter is gone, whose exit hook may call script
    // functions.
    auto run_config = std::make_unique<qordep::Config>();
    run_config->areas = qordep::AreaTable(qordep::kind_config_rows());
    qordep::Session session(std::move(run_config), qordep::make_area_kinds());
    int rc;
    try {
        rc = qordep::run(session, argc, argv);
    } catch (const qordep::Fatal&) {
        qordep::abort_run(&session);
    } catch (const std::bad_alloc&) {
        qordep::abort_run(&session);
    }
    std::fflush(stdout);
    qordep::perl_process_term();
    return rc;
}
