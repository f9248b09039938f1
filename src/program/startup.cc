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
#include "program/kind_table.h"
#include "base/datetime.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/recode.h"
#include "base/run_files.h"
#include "base/text.h"
#include "outbound/busy_flags.h"

namespace qordep {

namespace {

bool names_zone_file(const std::string& tz) {
    if (tz.empty() || tz.find("..") != std::string::npos) return false;
    if (is_full_path(tz)) return is_regular_file(tz);
    return is_regular_file("/usr/share/zoneinfo/" + tz);
}

std::string make_absolute(const std::string& dir) {
    if (dir.empty() || is_full_path(dir)) return dir;
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return dir;
    std::string cwd = buf;
    if (cwd.back() != '/') cwd += '/';
    return cwd + dir;
}

// What a dead run may have left, as its lock file listed it: temporary
// files still under their hidden names, and busy flags that prove to be
// its own. Nothing else is touched.
void clear_dead_run_leftovers() {
    for (const RunFile& f : inherited_run_files()) {
        if (f.kind == RunFileKind::Flag) {
            remove_dead_bsy(f.path);
        } else if (const int removed = remove_dead_temp_file(f.path); removed > 0) {
            write_log(1, "temporary file `%s' of a dead run removed\n", f.path.c_str());
        } else if (removed < 0) {
            write_log(0, "error removing temporary file `%s' of a dead run: %s\n", f.path.c_str(),
                      std::strerror(errno));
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
    tzset();
    return msg;
}

void init_program(Session& session, const std::string& config_name,
                  const std::string& program_path) {
    session.set_home(find_home(program_path));
    const std::string& home = session.home();
    log_state().home = home;
    std::string tz_message = check_timezone();
    session.counters().start_time = long(std::time(nullptr));
    install_signal_handlers();
    session.replace_config(load_config(session.macros(), home, config_name, kind_config_rows()));
    Config& cfg = session.config();
    session.timestamps().add_tags(cfg.areas.msg_tags);
    if (log_state().logfile_name.empty()) log_state().logfile_name = home + "qordep.log";
    take_lock_file(cfg.lock_file);
    log_header();
    write_log(1, "Configuration read\n");
    if (!tz_message.empty()) write_log_text(0, tz_message);
    clear_dead_run_leftovers();
    RecodeState& r = cfg.recode;
    init_recode_tables(r);
    if (r.outtab_name) load_recode_table(*r.outtab, *r.outtab_name);
    if (r.intab_name) load_recode_table(*r.intab, *r.intab_name);
}

}  // namespace qordep
