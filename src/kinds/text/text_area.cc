// Text areas: message bodies appended to plain files.
#include "kinds/text/text_area.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "config/config.h"
#include "base/process.h"
#include "config/areas.h"
#include "config/block_list.h"
#include "base/durable.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "area/msg_numbers.h"

namespace qordep {

namespace {

// Opens for appending, creating the file as "a+b" did; nothing on failure.
UniqueFd open_append(const std::string& name) {
    // With O_APPEND the system puts each write at the end the file has at that moment, so text
    // another process added since the open is not overwritten. The process umask narrows 0666 for
    // a new file.
    return open_fd(name, O_WRONLY | O_APPEND | O_CREAT, 0666);
}

// The probe is a real open whose descriptor is closed again at once: a missing file is created,
// and a name that passes leaves at least an empty file behind.
bool can_append(const std::string& name) { return static_cast<bool>(open_append(name)); }

// Nothing to read: a text area is write-only.
class TextFileArea final : public Area {
public:
    ReadOutcome next(const Config&, LocalTime, const std::string&) override { return {}; }
    Result<bool> update(const Config&, const MessageState&, const CurMsgState&) override {
        // Answers success without writing anything, while kill below answers false.
        return true;
    }
    bool kill(const CurMsgState&) override { return false; }
};

class TextKind final : public AreaKind {
public:
    const KindTraits& traits() const override { return kTextTraits; }
    std::unique_ptr<Area> open(const Config&, const std::string&, const std::string&,
                               const TimeStamps&) override {
        return std::make_unique<TextFileArea>();
    }
    AddResult add(const Config& cfg, const std::string& tag, const NewMessage& msg,
                  Area*) override {
        // numbers_ goes down by reference to make_textarea_name, where only the stem "#" draws
        // from it.
        AddResult added = add_text_msg(cfg, tag, msg.rec, msg.text, numbers_);
        if (!added.ok()) {
            write_log(0, "add_msg error: failed to add mail to text area\n");
            note_write_failure();
        }
        return added;
    }
    void forget_run_caches() override { numbers_.clear(); }

private:
    MsgNumbers numbers_;
};

}  // namespace

// errno is part of the result: on nullopt it is either set here (ENOENT, EISDIR) or left from the
// failed open, and add_text_msg prints it with perror.
std::optional<std::string> make_textarea_name(const Config& cfg, const std::string& tag,
                                              const MsgRec& rec, MsgNumbers& numbers) {
    const AreaDef* area = cfg.areas.list(AREA_TEXT).find(tag);
    if (!area || area->path.empty()) {
        errno = ENOENT;
        return std::nullopt;
    }
    const std::string& path = area->path;
    // The directory keeps its slash, so names are simply appended to it, and the dot is looked for
    // in the file name alone. "/a/b.c/>.x" gives dir "/a/b.c/", stem ">" and ext "x"; a path
    // without a slash has an empty dir.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string file = path.substr(dir.size());
    const std::size_t dot = file.rfind('.');
    const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);

    const Addr* addr = nullptr;
    std::string name;
    // With "/a/#.txt" and 7 as the next number the name is "/a/7.txt". The dot is added even when
    // the path has no extension.
    if (stem == "#") {
        name = dir + std::to_string(numbers.next(tag, dir, ext)) + "." + ext;
    } else if (stem == ">" || stem == "<") {
        // Only these two stems set addr, which later permits the short form. Net 5020, node 1042,
        // point 3 gives "5020_1042.3"; an extension in the area's path plays no part.
        addr = stem == ">" ? &rec.dest : &rec.orig;
        name = dir + std::to_string(addr->net) + "_" + std::to_string(addr->node) + "." +
               std::to_string(addr->point);
    } else {
        name = path;
    }
    // The name is converted before the checks, so that the directory test, the probe and the
    // caller all work with the same name.
    name = creation_name(name);
    if (is_directory(name)) {
        write_log(0, "add_msg: file - '%s' is directory!\n", name.c_str());
        errno = EISDIR;
        return std::nullopt;
    }
    if (can_append(name)) return name;
    // Only a name built from an address has a short form to try. Net 5020, node 1042, point 1234
    // becomes "50201042.123": no underscore, and the point cut to three characters.
    if (!addr) return std::nullopt;
    // The short form for file systems that allow only short names.
    name = creation_name(dir + std::to_string(addr->net) + std::to_string(addr->node) + "." +
                         cut(std::to_string(addr->point), 3));
    if (is_directory(name)) {
        errno = EISDIR;
        return std::nullopt;
    }
    if (can_append(name)) return name;
    return std::nullopt;
}

AddResult add_text_msg(const Config& cfg, const std::string& tag, const MsgRec& rec,
                       const TextLines& text, MsgNumbers& numbers) {
    std::optional<std::string> name = make_textarea_name(cfg, tag, rec, numbers);
    // The probe's descriptor is gone, so the file is opened anew here, and that can still fail.
    // The one test of fd covers both a missing name and a failed open.
    UniqueFd fd = name ? open_append(*name) : UniqueFd();
    if (!fd) {
        // Without a name the area's own path is the best thing to report.
        std::string shown = name ? *name : std::string();
        if (!name) get_area_path(cfg, tag, shown);
        // perror prints the text for errno, and zero would read as a success.
        if (errno == 0) errno = ENOENT;
        std::perror(shown.c_str());
        write_log(0, "add_msg: error opening textarea file : `%s'\n", shown.c_str());
        return {};
    }
    std::string body;
    // Besides the text itself there is one byte for each node, the most that the added LFs can
    // take.
    body.reserve(text_length(text) + text.size());
    for (const std::string& node : text) {
        if (is_kludge_line(node)) continue;
        body += node;
        // A node without a final CR is a piece of a longer line and runs on into the next one:
        // "ab" and "cd\r" are written as "abcd\r\n".
        if (!node.empty() && node.back() == '\r') body += '\n';
    }
    // The length before the write is the point to cut back to. When it cannot be had, nothing is
    // written, since a partial write could not be undone.
    const std::int64_t size = file_length(fd.get());
    const bool written = size >= 0 && write_all(fd.get(), body);
    // A body that could not be appended whole is cut off again: no half
    // message in the file, and none twice after a retry.
    if (!written && size >= 0) set_file_size(fd.get(), size);
    // Some file systems report a failed write only on close, so its result counts as much as that
    // of write_all.
    const bool closed = fd.close() == 0;
    if (!written || !closed) {
        write_log(0, "add_msg: error writing textarea file : `%s'\n", name->c_str());
        return {};
    }
    write_log(1, "   written to file: `%s'  in Area : %s\n", name->c_str(), tag.c_str());
    AddResult added{1, *name, {}};
    // The file may be new: its name counts as much as its content.
    added.written.push_back(DurableWrite::named(*name));
    return added;
}

const KindTraits kTextTraits = {
    .name = "text",
    .keyword = "TEXTAREA",
    .echo_flags = "",
    .numbered_base = false,
    .packet_file = false,
    .plain_text = true,
    .has_system = false,
    .listed = false,
    .echo_tag_outside_text = false,
    .origin_line_sender = false,
    .flavour_in_file_name = false,
};

std::unique_ptr<AreaKind> make_text_kind() { return std::make_unique<TextKind>(); }

Result<AreaDef> define_text_area(const Config& cfg, std::string& words,
                                 const std::string& position) {
    // The words are used from left to right: the path has to be taken before take_tag reads the
    // tag from what remains.
    std::string word = take_path_word(words);
    std::size_t slash = word.rfind('/');
    std::string dir = slash == std::string::npos ? "" : word.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? word : word.substr(slash + 1);
    if (name.empty())
        config_error(strprintf("%s incorrect filename `%s'\n", position.c_str(), name.c_str()));
    AreaDef area;
    // Only the directory goes through directory_rule. The file name is appended as it was written,
    // so that the stems "#", ">" and "<" reach make_textarea_name intact.
    area.path = directory_rule(cfg, dir, position, nullptr) + name;
    area.tag = take_tag(words, position);
    return area;
}

}  // namespace qordep
