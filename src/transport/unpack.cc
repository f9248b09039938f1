/*
 * Unpacks the mail bundles of the inbound directories into a work directory. unpack resolves the
 * directory settings through get_inbound_dirs and runs unpack_dir on each inbound, which passes
 * each non-empty bundle to unpack_bundle. There the archiver extracts into a private Staging
 * directory, move_packets renames the packets into the work directory, and the bundle is deleted
 * once the ledger has flushed them. A bundle that fails on the way stays for a later run and does
 * not stop the others, whereas a bad directory setting ends the run with a fatal status.
 */
#include "transport/unpack.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "config/attribute_blocks.h"
#include "config/config.h"
#include "base/datetime.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "transport/archiver.h"
#include "transport/bundle_names.h"
#include "config/archivers.h"

namespace qordep {

namespace {

constexpr std::size_t kMaxInboundDirs = 20;
// Used twice: the archiver is asked for these files, and move_packets tests the extracted names
// again, since an archiver may extract more than it was asked for.
const char* const kPacketMask = "*.pkt";

// Nothing is put between the two parts, so cfg.home has to end in a slash.
std::string full_path(const Config& cfg, const std::string& path) {
    return is_full_path(path) ? path : cfg.home + path;
}

// A regular file, not a link to one: a link named like a bundle may point
// anywhere.
bool plain_file(const std::string& path, std::int64_t& size) {
    // lstat looks at the link itself, where stat would follow it. `size` is set only when the
    // result is true.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size;
    return true;
}

// Wildcards and other specials in a bundle name make archivers take it for a
// pattern over other bundles.
bool safe_name(const std::string& name) {
    for (char c : name)
        if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    return true;
}

// Each character outside letters, digits and the dot becomes '_', so "$a-1.mo0" turns into
// "_a_1.mo0". The length and the extension's place stay the same.
std::string safe_copy(std::string name) {
    for (char& c : name)
        if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.'))
            c = '_';
    return name;
}

// Text without a match is left unchanged, and further matches after the first are kept.
void replace_first(std::string& text, const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
}

// A private directory inside the work directory (same file system, so that
// packets leave it by rename), removed with everything in it.
class Staging {
public:
    explicit Staging(const std::string& workdir) {
        for (int tries = 0; tries < 100; ++tries) {
            // A taken name is answered with a new serial number; another mkdir error would only
            // repeat itself, so the loop gives up and root_ stays empty.
            std::string dir = workdir + strprintf(".qdunpack.%08x", unsigned(new_serial()));
            if (::mkdir(dir.c_str(), 0700) == 0) {
                root_ = dir + "/";
                break;
            }
            if (errno != EEXIST) break;
        }
        // Without its "out/" the directory is of no use; remove() clears root_ as well, so ok()
        // reports this failure too.
        if (!root_.empty() && ::mkdir(out().c_str(), 0700) != 0) remove();
    }
    ~Staging() { remove(); }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    bool ok() const { return !root_.empty(); }
    const std::string& root() const { return root_; }
    // The packets get a level of their own, so that the link unpack_bundle may put into root() is
    // not mistaken for an extracted file.
    std::string out() const { return root_ + "out/"; }

private:
    void remove() {
        // An empty root_ means there is nothing to delete, which makes a second call harmless, as
        // when the destructor follows a failed constructor step.
        if (root_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);  // never follows links
        root_.clear();
    }
    std::string root_;
};

// Moves the packets out of the staging directory; the count moved, -1 when
// a packet could not be moved.
int move_packets(DurableLedger& ledger, const std::string& from, const std::string& workdir,
                 const std::string& bundle) {
    int moved = 0;
    bool failed = false;
    std::error_code ec;
    // The names are collected before the first rename, because moving entries out of a directory
    // while iterating over it can upset the iteration.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(from, ec))
        names.push_back(e.path().filename().string());
    // The directory's own order is arbitrary, so the packets are moved by name without regard to
    // case. The exact comparison decides between "A.pkt" and "a.pkt", which keeps the order the
    // same on each run.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int c = icompare(a, b);
        return c != 0 ? c < 0 : a < b;
    });
    for (const std::string& name : names) {
        const std::string src = from + name;
        std::int64_t size;
        // Both sides are raised to upper case, so "0001.PKT" passes as well. What is dropped here
        // stays in the staging directory and goes with it.
        if (!plain_file(src, size) || !wild_match(upper(name), upper(kPacketMask))) {
            write_log(0, "Unpack: `%s' of archive %s is no packet file, dropped", name.c_str(),
                      bundle.c_str());
            continue;
        }
        // Never over a packet that waits to be tossed, in whatever case.
        std::string target = workdir + name;
        bool done = false;
        for (int tries = 0; tries < 100; ++tries) {
            if (find_files(target).empty()) {
                // Another process may create the target after the look-up; the rename then fails
                // with EEXIST instead of replacing it, and the next round tries a new serial name.
                // Other errors end the attempts.
                if (rename_noreplace(src, target) == 0) {
                    ledger.note_new(target);
                    done = true;
                    break;
                }
                if (errno != EEXIST) break;
            }
            target = workdir + strprintf("%08x.pkt", unsigned(new_serial()));
        }
        if (!done) {
            write_log(0, "Unpack: error moving `%s' into %s", name.c_str(), workdir.c_str());
            failed = true;
            continue;
        }
        if (target != workdir + name)
            write_log(2, "Unpack: `%s' exists, extracted as `%s'", (workdir + name).c_str(),
                      target.c_str());
        ++moved;
    }
    // One failure outweighs the count: with two packets moved and one stuck the result is -1, and
    // the caller keeps the bundle.
    return failed ? -1 : moved;
}

void unpack_bundle(const Config& cfg, DurableLedger& ledger, const std::string& bundle,
                   const std::string& name, const std::string& workdir) {
    // Taken before the first packet moves, so that the flush at the end covers each packet noted
    // since.
    const DurableMark read_at = ledger.mark();
    // Its destructor clears the directory on each return below, including what a failed archiver
    // left half extracted.
    Staging stage(workdir);
    if (!stage.ok()) {
        write_log(0, "Unpack: error creating staging directory in %s", workdir.c_str());
        return;
    }
    bool uses_workdir = false;
    std::optional<ArchiverCommand> cmd =
        ufetch_arcer(cfg, bundle, kPacketMask, stage.out(), uses_workdir);
    if (!cmd) {
        write_log(0, "Unpack: error fetching arcer for file `%s'", bundle.c_str());
        return;
    }
    std::string shown = cmd->arg_text;
    // Only the logged text is changed, to name the directory where the packets will end up;
    // cmd->args still points into the staging directory.
    replace_first(shown, stage.out(), workdir);
    write_log(4, "Unpack: executing: `%s %s'", cmd->program.c_str(), shown.c_str());
    const std::string text = "Unpacking archive: " + bundle + " into workdir: " + workdir;
    if (cfg.settings.chat) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    // The archiver gets a link with a plain name instead of the bundle's own. The link's target is
    // `bundle` as given, and a relative one would be looked up from the staging directory, so this
    // relies on a full path. Cleaning up removes the link, not the bundle.
    if (!safe_name(name)) {
        const std::string link = stage.root() + safe_copy(name);
        if (::symlink(bundle.c_str(), link.c_str()) != 0) {
            write_log_text(0, text + " - error: packer reported -1\n");
            return;
        }
        for (std::string& a : cmd->args) replace_first(a, bundle, link);
    }
    // The staging directory is handed over here just when ufetch_arcer left uses_workdir false.
    const int rc = run_packer(*cmd, uses_workdir ? std::string() : stage.out());
    if (rc != 0) {
        write_log_text(0, text + strprintf(" - error: packer reported %d\n", rc));
        return;
    }
    const int moved = move_packets(ledger, stage.out(), workdir, bundle);
    if (moved <= 0) {
        // Kept for a later run: nothing of it is in the work directory yet
        // (or not all of it).
        write_log_text(0, text + (moved == 0 ? " - error: no packets extracted\n"
                                             : " - error: packets not moved\n"));
        return;
    }
    write_log_text(1, text + " - ok\n");
    // The packets taken out of it are on disk before the bundle goes.
    if (!ledger.flush_for_source(read_at, bundle)) return;
    if (::unlink(bundle.c_str()) != 0) std::perror(bundle.c_str());
}

}  // namespace

// The text is either "@path" with a directory or the name of a path block. With a `size` above
// zero, up to that many directories are appended to `dirs` and counted. With zero, `dirs` is left
// alone, the first directory found goes to `workdir` and the result is 0. A missing directory is
// fatal when given directly, but only logged and skipped inside a block.
Result<int> get_inbound_dirs(const Config& cfg, const std::string& text,
                             std::vector<std::string>& dirs, std::size_t size, const char* fn_name,
                             std::string* workdir) {
    const std::string copy = text;
    std::string rest = text;
    std::string word;
    get_word(rest, word);
    unquote(word);
    if (istarts_with("@path", word)) {
        write_log(4, "Unpack, 1) direct path: `%s'", rest.c_str());
        if (rest.empty())
            return Status::fatal(strprintf("%s syntax: `%s'\n", fn_name, copy.c_str()));
        std::string dir = full_path(cfg, rest);
        if (!check_dir(dir))
            return Status::fatal(strprintf("%s Path not found : `%s'", fn_name, dir.c_str()));
        if (size == 0) {
            if (workdir) *workdir = dir;
            return 0;
        }
        dirs.push_back(dir);
        return 1;
    }
    // Looked up by the untouched copy, as get_word has already taken the first word off `rest`.
    const Block<PathDef>* block = cfg.attribute.path.find(copy);
    // An unknown block is no error: the caller gets 0 and has nothing to scan.
    if (!block) return 0;
    int count = 0;
    for (const PathDef& item : block->items) {
        std::string dir = full_path(cfg, item.path);
        if (!check_dir(dir)) {
            write_log(0, "%s Path not found : `%s'", fn_name, dir.c_str());
            continue;
        }
        if (size == 0) {
            if (workdir) *workdir = dir;
            return 0;
        }
        dirs.push_back(dir);
        if (static_cast<std::size_t>(++count) >= size) break;
    }
    return count;
}

// Both directories must end in a slash, as file names are put right behind them. The status covers
// the directory alone; a failed bundle is logged by unpack_bundle and the scan goes on.
Status unpack_dir(const Config& cfg, const std::string& dir, const std::string& workdir,
                  const char* fn_name, DurableLedger& ledger) {
    if (cfg.settings.chat) std::printf("\n\n");
    std::printf("scanning %s\n", dir.c_str());
    std::fflush(stdout);
    if (!is_directory(dir) || ::access(dir.c_str(), R_OK | X_OK) != 0)
        return Status::fatal(strprintf("%s can't open dir: `%s'\n", fn_name, dir.c_str()));
    for (const DirEntry& e : find_files(dir + "*")) {
        // Looked at between two bundles, when none is half unpacked.
        check_signals();
        if (e.name == "." || e.name == ".." || !is_arcmail_name(e.name)) continue;
        const std::string bundle = dir + e.name;
        std::int64_t size = 0;
        if (!plain_file(bundle, size) || size == 0) continue;
        unpack_bundle(cfg, ledger, bundle, e.name, workdir);
    }
    return Status();
}

// Scans at most kMaxInboundDirs directories, in the order they are configured, and stops at the
// first fatal status.
Status unpack(const Config& cfg, const std::string& dirs_text,
              const std::optional<std::string>& work_text, const char* fn_name,
              DurableLedger& ledger) {
    if (cfg.archivers.empty())
        return Status::fatal(strprintf("%s compress configuration not defined\n", fn_name));
    std::vector<std::string> dirs;
    if (Result<int> found =
            get_inbound_dirs(cfg, dirs_text, dirs, kMaxInboundDirs, fn_name, nullptr);
        !found.ok())
        return found.status();
    std::string workdir;
    if (work_text) {
        // Size 0 asks for the work directory only, so the inbound list in `dirs` is not extended
        // by it.
        if (Result<int> found = get_inbound_dirs(cfg, *work_text, dirs, 0, fn_name, &workdir);
            !found.ok())
            return found.status();
    }
    for (const std::string& dir : dirs) {
        check_signals();
        // Without a work directory, each inbound receives the packets of its own bundles.
        if (Status unpacked = unpack_dir(cfg, dir, workdir.empty() ? dir : workdir, fn_name, ledger);
            !unpacked.ok())
            return unpacked;
    }
    return Status();
}

}  // namespace qordep
