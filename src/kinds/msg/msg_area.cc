// *.MSG areas.
#include "kinds/msg/msg_area.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "config/areas.h"
#include "config/block_list.h"
#include "config/config.h"
#include "base/datetime.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/leftovers.h"
#include "base/log.h"
#include "base/marked_file.h"
#include "base/run_files.h"
#include "base/text.h"
#include "area/timestamps.h"
#include "area/lastread.h"

namespace qordep {

namespace {

enum class CreateResult { Ok, Exists, Failed };

// A name that could not be created; quiet when it is taken and the caller
// goes on with another number.
CreateResult create_failed(const std::string& path, int err, bool quiet_on_exists) {
    if (err == EEXIST && quiet_on_exists) return CreateResult::Exists;
    errno = err;
    std::perror(path.c_str());
    write_log(0, "write_fido_msg: can`t create file: `%s'\n", path.c_str());
    return err == EEXIST ? CreateResult::Exists : CreateResult::Failed;
}

// A message that could not be written whole (errno tells why).
CreateResult write_failed(const std::string& path) {
    const bool full = errno == ENOSPC || errno == EDQUOT || errno == EIO || errno == EFBIG;
    std::perror(path.c_str());
    if (full)
        write_log(0, "write_fido_msg: error writing file: `%s'\n", path.c_str());
    else
        write_log(0, "write_fido_msg: can`t create file: `%s'\n", path.c_str());
    return CreateResult::Failed;
}

// Creates message files that must not exist yet, so that neither a kill nor
// a full disk leaves an empty or half file that scans would report. Where
// the file system keeps the mark, a file is written in place under its
// number, marked until it is whole and named in the lock file before it is
// made (base/marked_file.h): what a dead writer left is removed by the next
// run. Elsewhere, or when the lock file cannot name it, the message is
// written whole into an unnamed file that then gets the number.
class MsgFileCreator {
public:
    MsgFileCreator(std::string bytes, MarkedDirs& dirs) : bytes_(std::move(bytes)), dirs_(dirs) {}

    CreateResult create(const std::string& dir, const std::string& path, bool quiet_on_exists) {
        if (dirs_.hold(dir) && name_marked_file(path)) {
            MarkedFile file;
            const MarkedFile::Result written = file.write(path, bytes_, 0666, dirs_.new_file_mode(dir));
            // An unfinished file that could not be taken back stays named,
            // for the end of the run or the next run to remove.
            if (file.left_behind()) keep_marked_named(path);
            switch (written) {
                case MarkedFile::Result::Ok:
                    fd_ = file.release_fd();
                    return CreateResult::Ok;
                case MarkedFile::Result::Taken:
                    forget_marked_file(path);
                    return create_failed(path, EEXIST, quiet_on_exists);
                case MarkedFile::Result::CreateFailed:
                    return create_failed(path, errno, quiet_on_exists);
                case MarkedFile::Result::WriteFailed:
                    return write_failed(path);
                case MarkedFile::Result::Unsupported:
                    dirs_.refuse(dir);
                    break;
            }
        }
        if (!unnamed_written_) {
            if (!unnamed_.write(path, bytes_, 0666)) return write_failed(path);
            unnamed_written_ = true;
        }
        if (unnamed_.name_as(path) != 0) return create_failed(path, errno, quiet_on_exists);
        fd_ = unnamed_.release_fd();
        return CreateResult::Ok;
    }
    // After Ok: the descriptor of the new file (or nothing), handed over.
    UniqueFd release_fd() { return std::move(fd_); }

private:
    std::string bytes_;
    MarkedDirs& dirs_;
    UnnamedFile unnamed_;
    bool unnamed_written_ = false;
    UniqueFd fd_;
};

// A numbered file of the listing of `dir`, as a crash may have left it.
enum class Found { Sound, Removed, Unfinished };

// Removes the file when a writer that died or a power loss left it
// unfinished (logged with `who`).
Found look_at_msg_file(MarkedFileCheck& marks, const std::string& dir, const DirEntry& e,
                       const char* who) {
    if (fido_file_number(e.name) < 0) return Found::Sound;
    const MarkFound mark = marks.remove_if_writer_died(e, who);
    if (mark == MarkFound::Removed) return Found::Removed;
    // A marked file whose name a power loss took from the lock file is
    // still a short file from before the boot.
    if (remove_power_loss_leftover(dir, e, kFidoHdrSize, who)) return Found::Removed;
    return mark == MarkFound::Unfinished ? Found::Unfinished : Found::Sound;
}

// Numbered files of the directory, sorted by number (ties by name, so that
// runs are reproducible). Leftovers of a crash are removed (logged with
// `who`); files still being written are flagged. `ours`: the directories
// this process writes marked files into, or null.
std::vector<FidoFileEntry> list_numbered_files(const std::string& dir, const char* who,
                                               const MarkedDirs* ours) {
    std::vector<FidoFileEntry> out;
    MarkedFileCheck marks(dir, ours, &whole_fido_msg);
    for (DirEntry& e : find_files(dir + "*.msg")) {
        std::int32_t n = fido_file_number(e.name);
        if (n < 0) continue;
        const Found found = look_at_msg_file(marks, dir, e, who);
        if (found == Found::Removed) continue;
        FidoFileEntry f;
        f.unfinished = found == Found::Unfinished;
        f.name = std::move(e.name);
        // A last-write time ahead of the last change of the file's status
        // was set by hand, or by a clock that was ahead: the message cannot
        // have been written later than that change.
        f.mtime = to_local_value(std::min(e.mtime, e.ctime));
        f.number = n;
        out.push_back(std::move(f));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const FidoFileEntry& a, const FidoFileEntry& b) { return a.number < b.number; });
    return out;
}

// The time of a normalised header date; reading a message needs it twice.
std::time_t fts_time(const std::string& date, DateMemo& memo) {
    if (date != memo.time_of) {
        memo.time = fts_date_to_unix(date);
        memo.time_of = date;
    }
    return memo.time;
}

// A header date in FTS-0001 form, whatever form it was stored in; a date
// that cannot be read becomes the present time. Messages written in one go
// share their dates: the last result is kept.
std::string normalised_date(const std::string& date, DateMemo& memo) {
    if (memo.have_normalised && date == memo.normalised_from) return memo.normalised;
    const std::optional<FtsDate> normal = normalise_fts_date(date);
    if (!normal) {
        write_log(1, "read_fido_msg error: invalid date `%s'\n", date.c_str());
        // Not kept: the next message with that date gets its own present time.
        return unix_to_fts_date(std::time(nullptr));
    }
    memo.normalised_from = date;
    memo.normalised = std::string(normal->view());
    memo.have_normalised = true;
    // The time the normalised text reads back as comes with it.
    memo.time_of = memo.normalised;
    memo.time = normal->time;
    return memo.normalised;
}

class MsgKind final : public AreaKind {
public:
    const KindTraits& traits() const override { return kMsgTraits; }
    std::unique_ptr<Area> open(const Config& cfg, const std::string& tag, const std::string& path,
                               const TimeStamps& stamps) override;
    AddResult add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                  Area* selected) override;
    void forget_run_caches() override {
        numbers_.clear();
        marked_dirs_.clear();
    }
    void renumber(const Config& cfg, const AreaDef& def, const char*, bool) override {
        renumber_fido_area(cfg, def.tag, &marked_dirs_);
    }

private:
    // The listing that finds the next free number removes leftovers too.
    bool remove_leftover_before_add(const std::string& dir, const DirEntry& e) {
        MarkedFileCheck marks(dir, &marked_dirs_, &whole_fido_msg);
        return look_at_msg_file(marks, dir, e, "create_fido_msg") == Found::Removed;
    }

    MarkedDirs marked_dirs_;
    MsgNumbers numbers_{[this](const std::string& dir, const DirEntry& e) {
        return remove_leftover_before_add(dir, e);
    }};
};

std::unique_ptr<Area> MsgKind::open(const Config&, const std::string& tag, const std::string& path,
                                   const TimeStamps& stamps) {
    auto area = std::make_unique<msg::MsgArea>(path, &marked_dirs_, ledger());
    area->select(stamps.file_is_open() ? stamps.get(tag) : 0);
    return area;
}

AddResult MsgKind::add(const Config& cfg, const std::string& tag, const NewMessage& msg, Area*) {
    FidoHdr hdr;
    msg_to_fido_hdr(msg.rec, hdr);
    AddResult added = create_fido_msg(cfg, tag, hdr, msg.text, numbers_, marked_dirs_);
    if (!added.ok()) {
        write_log(0, "add_msg error: failed to add mail to fido area\n");
        note_write_failure();
    }
    return added;
}

}  // namespace

std::int32_t fido_file_number(const std::string& name) {
    std::size_t digits = 0;
    long long n = leading_number(name, digits);
    if (name.size() != digits + 4 || !iequals(std::string_view(name).substr(digits), ".msg"))
        return -1;
    if (digits > 10 || n >= INT_MAX) return -1;
    return static_cast<std::int32_t>(n);
}

bool whole_fido_msg(int fd, std::uint64_t size) {
    if (size <= kFidoHdrSize) return false;
    char last = 1;
    return pread_full(fd, &last, 1, static_cast<std::int64_t>(size - 1)) == 1 && last == '\0';
}

namespace msg {

void MsgArea::select(LocalTime since) {
    write_log(4, "select_fido_area: search for pattern `%s'\n", (dir_ + "*.msg").c_str());
    listed_at_ = stamp_clock_now();
    std::vector<FidoFileEntry> all = list_numbered_files(dir_, "select_fido_area", marked_dirs_);
    selection_.reserve(all.size());
    for (FidoFileEntry& f : all) {
        numbers_.insert(f.number);
        if (f.unfinished) {
            // Another writer's message, not whole yet: a later scan reads it.
            write_log(3, "select_fido_area: `%s' is being written, passed over\n",
                      (dir_ + f.name).c_str());
            continue;
        }
        if (f.mtime > since) selection_.push_back(std::move(f));
    }
    position_ = 0;
}

bool MsgArea::look_again(std::time_t look) {
    // A numbered name the listing did not hold is mail that came since.
    for (const std::string& name : entry_names(dir_)) {
        const std::int32_t n = fido_file_number(name);
        if (n >= 0 && numbers_.count(n) == 0) return false;
    }
    listed_at_ = look;
    return true;
}

std::string MsgArea::current_file() const {
    if (position_ <= 0 || position_ > static_cast<int>(selection_.size())) return std::string();
    return selection_[std::size_t(position_ - 1)].name;
}

std::string MsgArea::current_path() const {
    const std::string name = current_file();
    return name.empty() ? name : dir_ + name;
}

ReadOutcome MsgArea::next(const Config&, LocalTime, const std::string& caller) {
    while (position_ < static_cast<int>(selection_.size())) {
        const FidoFileEntry& entry = selection_[position_];
        const std::string path = dir_ + entry.name;
        ++position_;
        write_log(4, "read_msg (fido): about to read fido msg file: `%s'\n", path.c_str());
        FidoHdr hdr;
        ReadMessage read;
        if (!read_fido_msg(path, hdr, read.text, dates_)) {
            write_log(0, "%s error reading fido msg file : `%s'\n", caller.c_str(), path.c_str());
            continue;
        }
        read.msgnum = position_;
        write_log(4, "read_msg (fido): fido msg %d read ok\n", read.msgnum);
        header_ = hdr;
        read.base_number = entry.number;
        fido_hdr_to_msg(read.msg, hdr, dates_);
        read.time = entry.mtime;
        return {std::move(read), Status(), entry.mtime};
    }
    write_log(3, "%s end of fido area found\n", caller.c_str());
    return {};
}

Result<bool> MsgArea::update(const Config&, const MessageState& m, const CurMsgState& at) {
    const std::string path = current_path();
    if (path.empty()) return false;
    // Copies written before (CopyArea) reach the disk before the original
    // changes (it may be marked sent).
    if (!ledger_.flush_for_source(at.read_at, path)) return false;
    msg_to_fido_hdr(m.msg, header_);
    // The file may have been removed by another program since it was read: a
    // deleted message is not brought back.
    const std::optional<struct timespec> written = time_written(path);
    if (!written) {
        write_log(0, "update_msg: error deleting old msg file: `%s'\n", path.c_str());
        note_write_failure();
        return false;
    }
    // Written under a temporary name and renamed over the old file: the
    // message exists under its name at every moment. It keeps the time it
    // was written, which is the message's time to a scan: a change made here
    // is no new mail, and a later scan with a time-stamp file must not take
    // it for some.
    if (!write_file_atomic(path, fido_msg_bytes(header_, m.text), 0666, &*written)) {
        write_log(0, "update_msg: error writing tmp file `%s'\n", path.c_str());
        note_write_failure();
        return false;
    }
    return true;
}

bool MsgArea::kill(const CurMsgState& at) {
    const std::string path = current_path();
    if (path.empty()) return false;
    // A copy of the message written before (a Move) must be on disk before
    // the original goes.
    if (!ledger_.flush_for_source(at.read_at, path)) return false;
    if (::unlink(path.c_str()) != 0) {
        write_log(4, "kill_fido_msg: error deleting msg file: `%s'\n", path.c_str());
        note_write_failure();
        return false;
    }
    // A message this run made may go again at once (a Move of new mail).
    forget_marked_file(path);
    // Readers whose pointer stood on the killed message move to the next
    // lower message that exists (0 when there is none).
    numbers_.erase(at.base_number);
    auto it = numbers_.lower_bound(at.base_number);
    const std::int32_t lower = it == numbers_.begin() ? 0 : *std::prev(it);
    // Looked up once per selection: a kill of every message must not list
    // the directory each time.
    if (!lastread_known_) {
        lastread_ = find_name(dir_ + "LASTREAD");
        lastread_known_ = true;
    }
    if (lastread_)
        rewrite_lastread(*lastread_, kMsgLastread, static_cast<std::uint32_t>(at.base_number),
                         static_cast<std::uint32_t>(lower));
    return true;
}

}  // namespace msg

const KindTraits kMsgTraits = {
    .name = "*.MSG",
    .keyword = "FIDOAREA",
    .echo_flags = "fF",
    .numbered_base = true,
    .packet_file = false,
    .plain_text = false,
    .has_system = true,
    .listed = true,
    .echo_tag_outside_text = false,
    .origin_line_sender = false,
    .flavour_in_file_name = false,
};

std::unique_ptr<AreaKind> make_msg_kind() { return std::make_unique<MsgKind>(); }

bool read_fido_msg(const std::string& path, FidoHdr& hdr, TextLines& text, DateMemo& dates) {
    UniqueFd fd = open_fd(path, O_RDONLY);
    if (!fd) {
        std::perror(path.c_str());
        return false;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::perror(path.c_str());
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    fd.reset();
    if (data.size() < kFidoHdrSize) return false;
    hdr = decode_fido_hdr(reinterpret_cast<const unsigned char*>(data.data()));
    hdr.date = normalised_date(hdr.date, dates);
    text = text_to_lines(std::string_view(data).substr(kFidoHdrSize));
    return true;
}

void fido_hdr_to_msg(MsgRec& msg, const FidoHdr& hdr, DateMemo& dates) {
    msg.dest.net = hdr.dest_net;
    msg.dest.node = hdr.dest_node;
    msg.orig.net = hdr.orig_net;
    msg.orig.node = hdr.orig_node;
    msg.dest.zone = 0;
    msg.orig.zone = 0;
    msg.from = hdr.from;
    msg.to = hdr.to;
    msg.subject = hdr.subject;
    msg.date = hdr.date;
    msg.attr = hdr.attr;
    msg.time = fts_time(hdr.date, dates);
}

void msg_to_fido_hdr(const MsgRec& msg, FidoHdr& hdr) {
    hdr.from = cut(msg.from, FH_FROM_LEN - 1);
    hdr.to = cut(msg.to, FH_TO_LEN - 1);
    hdr.subject = cut(msg.subject, FH_SUBJECT_LEN - 1);
    hdr.date = cut(msg.date, FH_DATE_LEN - 1);
    hdr.attr = msg.attr;
    hdr.dest_net = msg.dest.net;
    hdr.dest_node = msg.dest.node;
    hdr.orig_net = msg.orig.net;
    hdr.orig_node = msg.orig.node;
}

std::string fido_msg_bytes(const FidoHdr& hdr, const TextLines& text) {
    // One buffer of the whole size: the header goes in first.
    std::string out;
    out.reserve(kFidoHdrSize + text_length(text) + 1);
    encode_fido_hdr_into(out, hdr);
    for (const std::string& line : text) out += line;
    out += '\0';
    return out;
}

bool write_fido_msg(const std::string& path, const FidoHdr& hdr, const TextLines& text) {
    const std::size_t slash = path.rfind('/');
    MarkedDirs dirs;
    MsgFileCreator file(fido_msg_bytes(hdr, text), dirs);
    if (file.create(slash == std::string::npos ? "./" : path.substr(0, slash + 1), path, false) !=
        CreateResult::Ok)
        return false;
    file.release_fd().reset();
    return true;
}

AddResult create_fido_msg(const Config& cfg, const std::string& tag, const FidoHdr& hdr,
                          const TextLines& text, MsgNumbers& numbers, MarkedDirs& dirs) {
    const std::string* area_path = find_area_path(cfg, tag);
    if (!area_path) {
        write_log(4, "create_fido_msg: error getting path for fidoarea `%s'\n", tag.c_str());
        return {};
    }
    const std::string& dir = *area_path;
    MsgFileCreator file(fido_msg_bytes(hdr, text), dirs);
    // Another program may take a number between our look and our create:
    // the name is never taken over, and the directory is read again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int n = numbers.next_free(tag, dir, "msg", false);
        std::string name = dir + std::to_string(n) + ".msg";
        write_log(4, "create_fido_msg: add mail to fido area `%s' : `%s'\n", tag.c_str(),
                  name.c_str());
        switch (file.create(dir, name, attempt < 99)) {
            case CreateResult::Ok: {
                AddResult added{static_cast<std::uint32_t>(n), name, {}};
                added.written.push_back(DurableWrite::named(std::move(name), file.release_fd()));
                return added;
            }
            case CreateResult::Exists:
                numbers.taken(tag, dir, "msg");
                continue;
            case CreateResult::Failed:
                break;
        }
        break;
    }
    return {};
}

void renumber_fido_area(const Config& cfg, const std::string& tag, const MarkedDirs* ours) {
    std::string dir;
    if (!get_area_path(cfg, tag, dir)) return;
    write_log(4, "select_fido_area: search for pattern `%s'\n", (dir + "*.msg").c_str());
    std::vector<FidoFileEntry> files = list_numbered_files(dir, "renumber_fido_area", ours);
    // A file still being written keeps its number: its writer named it.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const FidoFileEntry& f) { return f.unfinished; }),
                files.end());
    if (files.empty()) return;
    std::size_t step = 1;
    std::string shown = tag;
    if (cfg.settings.chat) {
        str_toupper(shown);
        const std::string line = "Renumbering *.MSG base (" + shown + ") ";
        std::fputs(line.c_str(), stdout);
        const long room = 66 - static_cast<long>(line.size());
        if (room > 0) step = std::max<std::size_t>(1, files.size() / static_cast<std::size_t>(room));
        else step = files.size();
        std::fflush(stdout);
    }
    int done = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string target = std::to_string(i + 1) + ".msg";
        // Never onto an existing file: 0.msg and .msg are both number 0, and
        // 7.msg and 7.MSG both 7; such a file keeps its name.
        if (files[i].name == target ||
            rename_noreplace(dir + files[i].name, dir + target) == 0) {
            ++done;
        } else if (errno != EEXIST) {
            // Going on past a file that kept its higher number would put the
            // messages out of order; a later Renumber goes on from here.
            write_log(0, "renumber_fido_area: error renaming `%s' to `%s'\n",
                      (dir + files[i].name).c_str(), (dir + target).c_str());
            note_write_failure();
            break;
        }
        if (cfg.settings.chat && (i + 1) % step == 0) {
            std::fputc('3', stdout);
            std::fflush(stdout);
        }
    }
    if (cfg.settings.chat) {
        std::fputs(" done.\n", stdout);
        std::fflush(stdout);
    }
    write_log(1, "Fido area: %s.  %d messages renumbered\n", shown.c_str(), done);
}

Result<AreaDef> define_msg_area(const Config& cfg, std::string& words,
                                const std::string& position) {
    AreaDef area;
    area.path = directory_rule(cfg, take_path_word(words), position, nullptr);
    area.tag = take_tag(words, position);
    msg_options(cfg, words, position, area);
    return area;
}

}  // namespace qordep
