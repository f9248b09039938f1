// The run's figures for its run-time line in the log: when it started and
// how many messages it read and wrote.
#pragma once

namespace qordep {

struct RunCounters {
    long start_time = 0;  // time() when the run started
    int msgs_read = 0;
    int msgs_written = 0;
};

}  // namespace qordep
