// *.MSG areas.
#include "kinds/msg/msg_area.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "config/areas.h"
#include "config/block_list.h"
#include "config/config.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/leftovers.h"
#include "base/log.h"
#include "base/text.h"
#include "area/timestamps.h"
#include "area/lastread.h"

namespace qordep {

namespace {

enum class CreateResult { Ok, Exists, Failed };

// Gives a message file, already written in full, its name `path`, never
// over an existing file.
CreateResult place_msg_file(UnnamedFile& file, const std::string& path, bool quiet_on_exists) {
    if (file.name_as(path) == 0) return CreateResult::Ok;
    const int err = errno;
    if (err == EEXIST && quiet_on_exists) return CreateResult::Exists;
    errno = err;
    std::perror(path.c_str());
    write_log(0, "write_fido_msg: can`t create file: `%s'\n", path.c_str());
    return err == EEXIST ? CreateResult::Exists : CreateResult::Failed;
}

// The whole message is written before it gets a name: a message file
// appears under its number complete or not at all, so neither a kill nor a
// full disk leaves an empty or half file that every later scan reports.
bool write_msg_file(UnnamedFile& file, const std::string& path, const FidoHdr& hdr,
                    const TextLines& text) {
    if (file.write(path, fido_msg_bytes(hdr, text), 0666)) return true;
    const bool full = errno == ENOSPC || errno == EDQUOT || errno == EIO || errno == EFBIG;
    std::perror(path.c_str());
    if (full)
        write_log(0, "write_fido_msg: error writing file: `%s'\n", path.c_str());
    else
        write_log(0, "write_fido_msg: can`t create file: `%s'\n", path.c_str());
    return false;
}

// A numbered file of the listing of `dir` that a crash left unfinished,
// removed now (logged with `who`).
bool remove_msg_leftover(const std::string& dir, const DirEntry& e, const char* who) {
    return fido_file_number(e.name) >= 0 && remove_power_loss_leftover(dir, e, kFidoHdrSize, who);
}

// The same for the listing that finds the next free number.
bool remove_leftover_before_add(const std::string& dir, const DirEntry& e) {
    return remove_msg_leftover(dir, e, "create_fido_msg");
}

// Numbered files of the directory, sorted by number (ties by name, so that
// runs are reproducible). Leftovers of a crash are removed (logged with `who`).
std::vector<FidoFileEntry> list_numbered_files(const std::string& dir, const char* who) {
    std::vector<FidoFileEntry> out;
    for (DirEntry& e : find_files(dir + "*.msg")) {
        std::int32_t n = fido_file_number(e.name);
        if (n < 0 || remove_msg_leftover(dir, e, who)) continue;
        FidoFileEntry f;
        f.name = std::move(e.name);
        f.mtime = to_local_value(e.mtime);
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
    std::time_t t = fts_time(date, memo);
    if (t == 0) t = seadog_date_to_unix(date);
    if (t == 0) {
        write_log(1, "read_fido_msg error: invalid date `%s'\n", date.c_str());
        // Not kept: the next message with that date gets its own present time.
        return unix_to_fts_date(std::time(nullptr));
    }
    memo.normalised_from = date;
    memo.normalised = unix_to_fts_date(t);
    memo.have_normalised = true;
    fts_time(memo.normalised, memo);
    return memo.normalised;
}

class MsgKind final : public AreaKind {
public:
    const KindTraits& traits() const override { return kMsgTraits; }
    std::unique_ptr<Area> open(const Config& cfg, const std::string& tag, const std::string& path,
                               const TimeStamps& stamps, CurMsgState& at) override;
    AddResult add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                  Area* selected) override;
    void forget_run_caches() override { numbers_.clear(); }
    void renumber(const Config& cfg, const AreaDef& def, const char*, bool) override {
        renumber_fido_area(cfg, def.tag);
    }

private:
    MsgNumbers numbers_{&remove_leftover_before_add};
};

std::unique_ptr<Area> MsgKind::open(const Config&, const std::string& tag, const std::string& path,
                                   const TimeStamps& stamps, CurMsgState& at) {
    auto area = std::make_unique<msg::MsgArea>(path);
    const LocalTime since = stamps.file_is_open() ? stamps.get(tag) : 0;
    at.maxts = since;
    area->select(since);
    return area;
}

AddResult MsgKind::add(const Config& cfg, const std::string& tag, const NewMessage& msg, Area*) {
    FidoHdr hdr;
    msg_to_fido_hdr(msg.rec, hdr);
    AddResult added = create_fido_msg(cfg, tag, hdr, msg.text, numbers_);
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

namespace msg {

void MsgArea::select(LocalTime since) {
    write_log(4, "select_fido_area: search for pattern `%s'\n", (dir_ + "*.msg").c_str());
    std::vector<FidoFileEntry> all = list_numbered_files(dir_, "select_fido_area");
    selection_.reserve(all.size());
    for (FidoFileEntry& f : all) {
        numbers_.insert(f.number);
        if (f.mtime > since) selection_.push_back(std::move(f));
    }
    position_ = 0;
}

std::string MsgArea::current_file() const {
    if (position_ <= 0 || position_ > static_cast<int>(selection_.size())) return std::string();
    return selection_[std::size_t(position_ - 1)].name;
}

std::string MsgArea::current_path() const {
    const std::string name = current_file();
    return name.empty() ? name : dir_ + name;
}

bool MsgArea::next(const Config&, MessageState& m, CurMsgState& at, const std::string& caller) {
    while (position_ < static_cast<int>(selection_.size())) {
        const FidoFileEntry& entry = selection_[position_];
        const std::string path = dir_ + entry.name;
        ++position_;
        write_log(4, "read_msg (fido): about to read fido msg file: `%s'\n", path.c_str());
        FidoHdr hdr;
        if (!read_fido_msg(path, hdr, m.text, dates_)) {
            m.text.clear();
            write_log(0, "%s error reading fido msg file : `%s'\n", caller.c_str(), path.c_str());
            continue;
        }
        at.msgnum = position_;
        write_log(4, "read_msg (fido): fido msg %d read ok\n", at.msgnum);
        header_ = hdr;
        at.base_number = entry.number;
        fido_hdr_to_msg(m.msg, hdr, dates_);
        if (entry.mtime > at.maxts) at.maxts = entry.mtime;
        return true;
    }
    write_log(3, "%s end of fido area found\n", caller.c_str());
    return false;
}

bool MsgArea::update(const Config&, MessageState& m, CurMsgState&) {
    const std::string path = current_path();
    if (path.empty()) return false;
    msg_to_fido_hdr(m.msg, header_);
    // The file may have been removed by another program since it was read: a
    // deleted message is not brought back.
    if (!path_exists(path)) {
        write_log(0, "update_msg: error deleting old msg file: `%s'\n", path.c_str());
        note_write_failure();
        return false;
    }
    // Written under a temporary name and renamed over the old file: the
    // message exists under its name at every moment.
    if (!write_file_atomic(path, fido_msg_bytes(header_, m.text), 0666)) {
        write_log(0, "update_msg: error writing tmp file `%s'\n", path.c_str());
        note_write_failure();
        return false;
    }
    return true;
}

bool MsgArea::kill(MessageState&, CurMsgState& at) {
    const std::string path = current_path();
    if (path.empty()) return false;
    // A copy of the message written before (a Move) must be on disk before
    // the original goes.
    if (!flush_durable()) return false;
    if (::unlink(path.c_str()) != 0) {
        write_log(4, "kill_fido_msg: error deleting msg file: `%s'\n", path.c_str());
        note_write_failure();
        return false;
    }
    // Readers whose pointer stood on the killed message move to the next
    // lower message that exists (0 when there is none).
    numbers_.erase(at.base_number);
    auto it = numbers_.lower_bound(at.base_number);
    at.prev_base_number = it == numbers_.begin() ? 0 : *std::prev(it);
    // Looked up once per selection: a kill of every message must not list
    // the directory each time.
    if (!lastread_known_) {
        lastread_ = find_name(dir_ + "LASTREAD");
        lastread_known_ = true;
    }
    if (lastread_)
        rewrite_lastread(*lastread_, kMsgLastread, static_cast<std::uint32_t>(at.base_number),
                         static_cast<std::uint32_t>(at.prev_base_number));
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
};

std::unique_ptr<AreaKind> make_msg_kind() { return std::make_unique<MsgKind>(); }

bool read_fido_msg(const std::string& path, FidoHdr& hdr, TextLines& text, DateMemo& dates) {
    int fd = open_fd(path, O_RDONLY);
    if (fd < 0) {
        std::perror(path.c_str());
        return false;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::perror(path.c_str());
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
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
    std::string out = encode_fido_hdr(hdr);
    out.reserve(out.size() + text_length(text) + 1);
    for (const std::string& line : text) out += line;
    out += '\0';
    return out;
}

bool write_fido_msg(const std::string& path, const FidoHdr& hdr, const TextLines& text) {
    UnnamedFile file;
    return write_msg_file(file, path, hdr, text) &&
           place_msg_file(file, path, false) == CreateResult::Ok;
}

AddResult create_fido_msg(const Config& cfg, const std::string& tag, const FidoHdr& hdr,
                          const TextLines& text, MsgNumbers& numbers) {
    std::string dir;
    if (!get_area_path(cfg, tag, dir)) {
        write_log(4, "create_fido_msg: error getting path for fidoarea `%s'\n", tag.c_str());
        return {};
    }
    UnnamedFile file;
    bool written = false;
    // Another program may take a number between our look and our link: the
    // name is never taken over, and the directory is read again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int n = numbers.next_free(tag, dir, "msg", false);
        const std::string name = dir + std::to_string(n) + ".msg";
        write_log(4, "create_fido_msg: add mail to fido area `%s' : `%s'\n", tag.c_str(),
                  name.c_str());
        if (!written && !write_msg_file(file, name, hdr, text)) return {};
        written = true;
        switch (place_msg_file(file, name, attempt < 99)) {
            case CreateResult::Ok:
                note_durable_new(name, file.release_fd());
                return AddResult{static_cast<std::uint32_t>(n), name};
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

void renumber_fido_area(const Config& cfg, const std::string& tag) {
    std::string dir;
    if (!get_area_path(cfg, tag, dir)) return;
    write_log(4, "select_fido_area: search for pattern `%s'\n", (dir + "*.msg").c_str());
    std::vector<FidoFileEntry> files = list_numbered_files(dir, "renumber_fido_area");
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

AreaDef define_msg_area(const Config& cfg, std::string& words, const std::string& position) {
    AreaDef area;
    area.path = directory_rule(cfg, take_path_word(words), position, nullptr);
    area.tag = take_tag(words, position);
    msg_options(cfg, words, position, area);
    return area;
}

}  // namespace qordep
