/*
 * Completes the file names in a file-attach subject and spreads a subject that grows too long over
 * several messages. adjust_subj splits the subject into words, tries each file name in the
 * directories in order and packs the resulting words into subjects. add_extra_mails takes that
 * vector, skips the first subject, and passes a record copy with fresh kludges for each further
 * one to the caller's add function.
 */
#include "compose/check_path.h"

#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "message/compose.h"
#include "message/parse.h"

namespace qordep {

namespace {

constexpr std::size_t kSubjectMax = 71;

}  // namespace

std::vector<std::string> subject_words(const std::string& subject) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < subject.size()) {
        while (i < subject.size() && is_blank(subject[i])) ++i;
        const std::size_t start = i;
        while (i < subject.size() && !is_blank(subject[i])) ++i;
        if (i > start) words.push_back(subject.substr(start, i - start));
    }
    return words;
}

// Subjects come from DOS and OS/2 systems too: "/", "\" and a drive colon
// all end the directory part.
std::string attach_file_part(const std::string& word) {
    // Cuts after the last separator of either kind: "C:\OUT/A.ZIP" gives "A.ZIP", and a word
    // ending in a separator gives an empty name.
    const std::size_t cut_at = word.find_last_of("/\\:");
    return cut_at == std::string::npos ? word : word.substr(cut_at + 1);
}

bool adjust_subj(const std::string& subject, const std::vector<std::string>& dirs,
                 std::vector<std::string>& subjects) {
    bool all_found = true;
    std::string current;
    for (std::string word : subject_words(subject)) {
        const std::string file = attach_file_part(word);
        bool found = false;
        for (const std::string& dir : dirs) {
            const std::string candidate = dir + file;
            std::optional<std::string> on_disk = find_name(candidate);
            const bool exists = on_disk && is_regular_file(*on_disk);
            write_log(4, "adjust_subj: looking for `%s'... %s", candidate.c_str(),
                      exists ? " ok\n" : "not found\n");
            if (!exists) {
                // A miss leaves the bare name in the word, so a directory typed in the subject is
                // dropped; the next candidate is built from `file` and is not affected.
                word = file;
                continue;
            }
            found = true;
            if (on_disk->size() <= kSubjectMax) {
                word = *on_disk;
            } else {
                // A path the subject cannot hold is no completion: the
                // mailer would not find the file under the short name.
                write_log(1, "adjust_subj: path too long for subject: `%s'\n", on_disk->c_str());
                all_found = false;
            }
            break;
        }
        if (!found) all_found = false;
        // The 1 counts the joining blank: 40 characters plus a word of 30 make 71 and fit, while a
        // word of 31 starts the next subject. The empty test keeps a blank subject from being
        // pushed ahead of the first word.
        if (!current.empty() && current.size() + 1 + word.size() > kSubjectMax) {
            subjects.push_back(current);
            current = word;
        } else {
            if (!current.empty()) current += ' ';
            current += word;
        }
    }
    // Runs even for a subject without words, so the caller gets at least one entry; entries
    // already in `subjects` stay in front.
    subjects.push_back(current);
    return all_found;
}

int add_extra_mails(const MsgRec& rec, const std::vector<std::string>& subjects, const Addr& aka,
                    const std::string& tag, bool numbered, const AddExtraMail& add) {
    int added = 0;
    for (std::size_t i = 1; i < subjects.size(); ++i) {
        MsgRec extra = rec;
        extra.subject = subjects[i];
        // The kludges are made from the copy, after its subject is set.
        TextLines text = make_kludges(extra, false);
        add_via_line(text, aka);
        const int n = add(extra, text);
        if (n == 0) {
            write_log(0, "CheckPath error: failed to create extra mail(s)\n");
            continue;
        }
        if (numbered) write_log(1, "   %d created in %s\n", n, upper(tag).c_str());
        write_log(1, "   Extra mail created by CheckPath in area %s\n", upper(tag).c_str());
        ++added;
    }
    return added;
}

}  // namespace qordep
