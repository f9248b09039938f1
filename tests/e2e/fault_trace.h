// The fault-injection shim's trace (QORDEP_FAULT_TRACE), read back: one
// event a line, in the order in which the changes began and the syncs were
// answered.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace qordep::test {

// A change ("<n> <call> <path> <length>") or a sync ("sync <n> <call>
// <path>"), its path relative to the home when it lies there.
struct TraceEvent {
    bool sync = false;
    long number = 0;  // of the change or of the sync, counted apart
    std::string call;
    std::string path;
};

inline std::string below_home(const Sandbox& sb, const std::string& path) {
    std::error_code ec;
    const std::string canonical = std::filesystem::canonical(sb.home(), ec).string() + "/";
    for (const std::string& home : {sb.home(), canonical})
        if (path.compare(0, home.size(), home) == 0) return path.substr(home.size());
    return path;
}

inline std::vector<TraceEvent> read_trace(const Sandbox& sb, const std::string& file) {
    std::vector<TraceEvent> out;
    for (const std::string& line : split_lines(sb.read_file(file))) {
        std::vector<std::string> words;
        std::size_t pos = 0;
        while (pos <= line.size()) {
            const std::size_t sp = std::min(line.find(' ', pos), line.size());
            words.push_back(line.substr(pos, sp - pos));
            pos = sp + 1;
        }
        if (words.size() < 4) continue;
        TraceEvent e;
        e.sync = words[0] == "sync";
        e.number = std::atol(words[e.sync ? 1 : 0].c_str());
        e.call = words[e.sync ? 2 : 1];
        e.path = below_home(sb, words[e.sync ? 3 : 2]);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace qordep::test
