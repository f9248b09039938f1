#include "base/fd.h"
#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "base/process.h"
#include "base/datetime.h"
#include "base/names.h"
#include "base/path.h"
#include "base/text.h"
#include "base/version.h"

namespace qordep {

namespace {

struct LogFilter {
    std::string pattern;
    Regex compiled;  // valid only when USEREGEXP was on where the line stood
};

// The reader thread of the script host logs too.
std::mutex log_mutex;
std::vector<LogFilter> includes, excludes;
// Whether `includes` holds a pattern: asked for every line, without the lock.
std::atomic<bool> any_include{false};
int console_fd = 2;

bool match_log_filter(const std::string& text, const std::vector<LogFilter>& list) {
    for (const auto& f : list) {
        if (f.compiled.valid() ? f.compiled.search(text)
                               : text.find(f.pattern) != std::string::npos)
            return true;
    }
    return false;
}

// Home first for a relative name, then as written; nullptr when neither opens.
FILE* open_log() {
    const std::string& name = log_state().logfile_name;
    const std::string& home = log_state().home;
    FILE* f = nullptr;
    if (!is_full_path(name) && !home.empty()) f = std::fopen((home + name).c_str(), "a");
    if (!f) f = std::fopen(name.c_str(), "a");
    return f;
}

// A line that did not reach the log: the first one says so on the real
// standard error (while a script runs, descriptor 2 is the script host's
// pipe, whose reader would only log it), and the run ends at the next safe
// point (note_log_failure). Called with the log mutex held.
void log_write_failed() {
    if (!log_failed()) write_all(console_fd, std::string("\afatal: can't write logfile\n"));
    note_log_failure();
}

// Closes the log after writing; false when anything written did not reach it.
bool close_log(FILE* f, bool written) {
    written = std::fflush(f) == 0 && written;
    return std::fclose(f) == 0 && written;
}

std::string time_prefix() {
    std::tm tm = local_tm(std::time(nullptr));
    return strprintf("%02u:%02u:%02u  ", unsigned(tm.tm_hour), unsigned(tm.tm_min),
                     unsigned(tm.tm_sec));
}

void write_line(int level, const std::string& filter_text, const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (!lock_held() || log_state().logfile_name.empty()) return;
    if (level > log_state().level) {
        if (includes.empty() || !match_log_filter(filter_text, includes)) return;
    }
    if (!excludes.empty() && match_log_filter(filter_text, excludes)) return;
    FILE* f = open_log();
    if (!f) return;
    const std::string prefix = time_prefix();
    std::string body = text;
    if (body.empty() || body.back() != '\n') body += '\n';
    // Nothing here ends the run at once: the line may be written from inside
    // a write of mail, from the reader thread or from the abort path itself.
    const bool written = std::fputs(prefix.c_str(), f) != EOF &&
                         std::fwrite(body.data(), 1, body.size(), f) == body.size();
    if (!close_log(f, written)) log_write_failed();
    if (level > 5) {
        std::fflush(stderr);
        const std::string line = prefix + body;
        write_all(console_fd, line);
    }
}

Status add_filter(std::vector<LogFilter>& list, const std::string& arg,
                  const std::string& position, bool use_regexp, bool icase) {
    LogFilter f;
    f.pattern = arg;
    unquote(f.pattern);
    if (use_regexp) {
        std::string err;
        if (!f.compiled.compile(f.pattern, icase, &err)) {
            std::string msg = strprintf("%s regular expression syntax : `%s' (%s)", position.c_str(),
                                        f.pattern.c_str(), cut(err, 100).c_str());
            write_log_text(0, msg);
            return Status::fatal("\a" + msg);
        }
    }
    list.push_back(std::move(f));
    return Status();
}

}  // namespace

LogState& log_state() {
    static LogState state;
    return state;
}

void set_log_console_fd(int fd) {
    std::lock_guard<std::mutex> lock(log_mutex);
    console_fd = fd;
}

bool log_wanted(int level) {
    if (!lock_held()) return false;
    return level <= log_state().level.load(std::memory_order_relaxed) ||
           any_include.load(std::memory_order_relaxed);
}

void write_log(int level, const char* format, ...) {
    // Most lines of the message bases are filtered out by level: they are
    // not even formatted then.
    if (!log_wanted(level)) return;
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    std::string text(n > 0 ? std::size_t(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, ap2);
    va_end(ap2);
    va_end(ap);
    write_line(level, format, text);
}

void write_log_text(int level, const std::string& text) {
    if (!lock_held()) return;
    write_line(level, text, text);
}

void log_header() {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (!lock_held() || log_state().logfile_name.empty()) return;
    FILE* f = open_log();
    if (!f) return;
    std::string date = cut(format_time("%a %d %b %y", local_tm(std::time(nullptr))), 59);
    const bool written = std::fprintf(f, "--------  %s, %s %s %s\n", date.c_str(), kProgramName,
                                      version_text().c_str(), "") >= 0;
    if (!close_log(f, written)) log_write_failed();
}

void log_runtime(const RunCounters& counters) {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (!lock_held() || log_state().logfile_name.empty()) return;
    FILE* f = open_log();
    if (f) {
        std::string prefix = time_prefix();
        const bool written =
            std::fprintf(f, "%sRuntime: %ld Seconds - Messages  Read : %d  Written : %d\n\n",
                         prefix.c_str(), long(std::time(nullptr) - counters.start_time),
                         counters.msgs_read, counters.msgs_written) >= 0;
        if (!close_log(f, written)) log_write_failed();
    }
    log_state().logfile_name.clear();
}

Status add_log_include(const std::string& pattern, const std::string& position, bool use_regexp,
                       bool icase) {
    Status added = add_filter(includes, pattern, position, use_regexp, icase);
    any_include.store(!includes.empty(), std::memory_order_relaxed);
    return added;
}

Status add_log_exclude(const std::string& pattern, const std::string& position, bool use_regexp) {
    return add_filter(excludes, pattern, position, use_regexp, false);
}

}  // namespace qordep
