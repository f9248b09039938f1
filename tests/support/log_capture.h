// Points the log at a scratch file for one test and hands back its lines.
#pragma once

#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "base/log.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

namespace qordep::test {

class LogCapture {
public:
    explicit LogCapture(int debug_level = 0) {
        saved_fd_ = app().lock_fd;
        saved_name_ = log_state().logfile_name;
        saved_level_ = cfg.settings.debug_level;
        saved_sink_level_ = log_state().level;
        fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        app().lock_fd = fd_;  // the log is written only while the lock is held
        log_state().logfile_name = dir_ / "test.log";
        cfg.settings.debug_level = debug_level;
        log_state().level = debug_level;
    }
    ~LogCapture() {
        app().lock_fd = saved_fd_;
        log_state().logfile_name = saved_name_;
        cfg.settings.debug_level = saved_level_;
        log_state().level = saved_sink_level_;
        ::close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines without their "HH:MM:SS  " prefix.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(dir_ / "test.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() >= 10 ? line.substr(10) : line);
        return out;
    }

private:
    TempDir dir_;
    int fd_ = -1, saved_fd_ = -1, saved_level_ = 0, saved_sink_level_ = 0;
    std::string saved_name_;
};

}  // namespace qordep::test
