// The numbering of message files in a directory ("<n>.<ext>"), shared by
// the *.MSG kind and text areas that write one file per message: the
// highest number on disk and the next free one, remembered per area tag for
// the run.
#pragma once

#include <cstddef>
#include <string>

namespace qordep {

// The leading digits of a name as a number, saturated at INT_MAX; `digits`
// tells how many there were.
long long leading_number(const std::string& name, std::size_t& digits);

// The next free number for area `tag` in `dir`; a file of that number in
// another spelling of the extension counts as taken. `check_exact` tests the
// exact name too; a caller that names the file by a link that fails on a
// taken name leaves it out.
int next_free_number(const std::string& tag, const std::string& dir, const std::string& ext,
                     bool check_exact);
int next_msg_number(const std::string& tag, const std::string& dir, const std::string& ext);
int highest_msg_number(const std::string& dir, const std::string& ext);
// Another program took the number last given for the area: the directory
// is read again for the next one.
void highwater_taken(const std::string& tag, const std::string& dir, const std::string& ext);
void free_highwater_cache();

}  // namespace qordep
