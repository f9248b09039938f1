// The directories that a run of a configuration writes its temporary files,
// busy flags and marked files into: the only places where the leftovers
// that a dead run's lock file lists are removed. A lock file is a plain
// file in the directory a run starts in; whatever else it names stays.
//
//   *.MSG areas            the area directory: temporary and marked files
//   Squish, JAM, text      the directory of the base or file
//   packet areas           the area directory and below (file boxes)
//   outbound areas         the outbound and below, its zone directories
//                          (<outbound>.<zone in hex>) and below: temporary
//                          files and busy flags; its intermediate directory
//                          (<outbound>.qdx)
//   NODELIST, VERSION9     the directories of the index files
//   time-stamp files       TIMESTAMPPATH, or else the current directory
//                          (where a relative name lands)
//
// Temporary files only where nothing else is said. Directories compare by
// their real paths, links resolved.
#pragma once

#include <string>
#include <vector>

#include "base/run_files.h"

namespace qordep {

struct Config;

class WriteDirs {
public:
    explicit WriteDirs(const Config& cfg);

    // Whether the file `path` lies where a run writes files of `kind`;
    // `resolved` then gets its path through its real directory.
    bool holds(const std::string& path, RunFileKind kind, std::string& resolved) const;

private:
    enum class Reach {
        Exact,       // files right in the directory
        Below,       // and in the directories below it
        ZoneSibling  // <dir>.<hex digits> and below
    };
    struct Rule {
        std::string real;  // without a final "/"
        Reach reach = Reach::Exact;
        RunFileKind other = RunFileKind::Temp;  // taken besides temporary files
    };
    void add(const std::string& dir, Reach reach, RunFileKind other = RunFileKind::Temp);

    std::vector<Rule> rules_;
};

}  // namespace qordep
