/*
 * Brings a run from nothing to a loaded configuration, an open log and ready recoding tables.
 * init_program() drives the steps, and each leans on the ones before: the home directory locates
 * the configuration, which names the lock file. What goes wrong before the log is open is printed
 * or held back as text. Once the log header is out, the files listed by a dead run's lock file are
 * checked against the directories this configuration writes to, then removed, settled or left
 * alone.
 */
#include "program/startup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "area/timestamps.h"
#include "base/process.h"
#include "session/session.h"
#include "config/areas.h"
#include "config/config.h"
#include "kinds/msg/msg_area.h"
#include "program/kind_table.h"
#include "program/write_dirs.h"
#include "base/datetime.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/marked_file.h"
#include "base/path.h"
#include "base/recode.h"
#include "base/run_files.h"
#include "base/text.h"
#include "outbound/busy_flags.h"

namespace qordep {

namespace {

// A relative name such as "Europe/Berlin" is looked up as /usr/share/zoneinfo/Europe/Berlin. Any
// ".." is refused first, so a relative name cannot climb out of that directory.
bool names_zone_file(const std::string& tz) {
    if (tz.empty() || tz.find("..") != std::string::npos) return false;
    if (is_full_path(tz)) return is_regular_file(tz);
    return is_regular_file("/usr/share/zoneinfo/" + tz);
}

// From /srv/x, "conf" becomes "/srv/x/conf". An empty name stays empty, and the name comes back
// relative when the current directory cannot be read.
std::string make_absolute(const std::string& dir) {
    if (dir.empty() || is_full_path(dir)) return dir;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return dir;
    std::string cwd = buf;
    if (cwd.back() != '/') cwd += '/';
    return cwd + dir;
}

// What a dead run may have left, as its lock file listed it: temporary
// files still under their hidden names, busy flags that prove to be its own
// and the marked file it was writing, each only where this configuration
// writes such files. Nothing else is touched. `untrusted`: a dead run's
// lock file whose list was not taken over (take_lock_file).
void clear_dead_run_leftovers(const Config& cfg, bool untrusted) {
    if (untrusted)
        write_log(0,
                  "the lock file `%s' of a dead run is not this user's own or may be written by "
                  "others: the files it lists are left alone\n",
                  cfg.lock_file.c_str());
    const std::vector<RunFile> left = inherited_run_files();
    // With nothing listed, the work of resolving every configured directory in WriteDirs is saved.
    if (left.empty()) return;
    const WriteDirs dirs(cfg);
    for (const RunFile& f : left) {
        // Filled by holds() with the path through the real directory. Temporary files and flags
        // are removed by this path, but entries are unlisted by f.path, the name they were listed
        // under.
        std::string path;
        if (!dirs.holds(f.path, f.kind, path) ||
            (f.kind == RunFileKind::Marked && fido_file_number(file_part(path)) < 0)) {
            write_log(0,
                      "`%s', listed by the lock file of a dead run, is left alone: this run "
                      "writes no such file there\n",
                      f.path.c_str());
            unlist_run_file(f.kind, f.path);
            continue;
        }
        switch (f.kind) {
            case RunFileKind::Flag:
                remove_dead_bsy(path);
                break;
            case RunFileKind::Marked:
                // Its entry stays while another process writes there: a
                // listing of the area may settle it later in the run.
                settle_dead_runs_marked_file(f.path, &whole_fido_msg, "clear_dead_run");
                continue;
            case RunFileKind::Temp:
                // Positive means removed and negative means failed with errno set; zero is passed
                // over without a log line. The entry is unlisted in all three cases.
                if (const int removed = remove_dead_temp_file(path); removed > 0) {
                    write_log(1, "temporary file `%s' of a dead run removed\n", path.c_str());
                } else if (removed < 0) {
                    write_log(0, "error removing temporary file `%s' of a dead run: %s\n",
                              path.c_str(), std::strerror(errno));
                }
                break;
        }
        unlist_run_file(f.kind, f.path);
    }
}

}  // namespace

std::string find_home(const std::string& program_path) {
    std::string home;
    if (const char* env = std::getenv("QORDEP")) {
        home = cut(env, 127);
        if (!check_dir(home)) {
            std::printf("incorrect path in QORDE variable `%s', \nassuming the current dir\n",
                        home.c_str());
            home.clear();
        }
    }
    // Reached when QORDEP is unset or was rejected above: "/opt/q/qordep" gives "/opt/q/", while a
    // bare "qordep" leaves the home empty.
    if (home.empty()) {
        std::size_t slash = program_path.rfind('/');
        if (slash != std::string::npos) home = program_path.substr(0, slash + 1);
    }
    return make_absolute(home);
}

std::string check_timezone() {
    const char* tz = std::getenv("TZ");
    if (!tz) {
        pin_system_zone();  // the system zone applies, read once
        return {};
    }
    std::string v = tz;
    bool ok = false;
    // Tests for a digit after a three-character zone name and an optional sign. "MSK-3DST" has "-"
    // at index 3 and "3" at index 4, so it passes; "UTC0" passes without a sign. "UTC" is too
    // short and gets its chance as a zone file below.
    if (v.size() > 3) {
        std::size_t i = 3;
        if ((v[i] == '+' || v[i] == '-') && v.size() > 4) ++i;
        ok = is_digit(v[i]);
    }
    if (!ok && !v.empty() && v[0] == ':') ok = true;
    if (!ok) ok = names_zone_file(v);
    std::string msg;
    if (!ok) {
        ::setenv("TZ", "MSK-3DST", 1);
        msg = strprintf("TZ not set or of incorrect format, setting `%s'\n", "TZ=MSK-3DST");
    }
    // Must follow setenv(), so that the C library takes up the replaced value.
    tzset();
    return msg;
}

void init_program(Session& session, const std::string& config_name,
                  const std::string& program_path) {
    session.set_home(find_home(program_path));
    const std::string& home = session.home();
    log_state().home = home;
    // Kept until after log_header(), because the log is not open yet.
    std::string tz_message = check_timezone();
    session.counters().start_time = long(std::time(nullptr));
    install_signal_handlers();
    session.replace_config(load_config(session.macros(), home, config_name, kind_config_rows()));
    // Taken after replace_config(), so that it refers to the configuration just loaded.
    Config& cfg = session.config();
    session.timestamps().add_tags(cfg.areas.msg_tags);
    if (log_state().logfile_name.empty()) log_state().logfile_name = home + "qordep.log";
    const bool untrusted_lock = take_lock_file(cfg.lock_file);
    log_header();
    write_log(1, "Configuration read\n");
    if (!tz_message.empty()) write_log_text(0, tz_message);
    clear_dead_run_leftovers(cfg, untrusted_lock);
    RecodeState& r = cfg.recode;
    init_recode_tables(r);
    if (r.outtab_name) load_recode_table(*r.outtab, *r.outtab_name);
    if (r.intab_name) load_recode_table(*r.intab, *r.intab_name);
}

}  // namespace qordep
