// CheckPath's work on a file-attach message: completing the file names of
// its subject with the directories that hold them, and continuing a
// subject that grows too long in extra file-attach messages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/address.h"
#include "message/message.h"

namespace qordep {

// The blank-separated words of a subject (or of a list of directories).
std::vector<std::string> subject_words(const std::string& subject);

// The file name of a subject word, without the directory part.
std::string attach_file_part(const std::string& word);

// Completes the names of `subject` with the first of `dirs` (each ending in
// a separator) that holds the file; the subjects of at most 71 characters
// come out in order. True when every name was found.
bool adjust_subj(const std::string& subject, const std::vector<std::string>& dirs,
                 std::vector<std::string>& subjects);

// Adds a message to the area the extra mails go to; the add's result (0 on
// failure).
using AddExtraMail = std::function<int(const MsgRec& rec, const TextLines& text)>;

// One extra mail for each subject after the first: a copy of `rec` with
// that subject and no body but its kludges and our Via line (from `aka`),
// added to area `tag` through `add`. `numbered`: the area numbers its
// messages, and the number is logged. Gives the number of mails added.
int add_extra_mails(const MsgRec& rec, const std::vector<std::string>& subjects, const Addr& aka,
                    const std::string& tag, bool numbered, const AddExtraMail& add);

}  // namespace qordep
