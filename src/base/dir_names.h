// Case-blind name look-ups in a directory, served from one listing for as
// long as the kernel's change notices show that listing to be whole.
#pragma once

#include <string>
#include <vector>

namespace qordep {

// The entries of directory `dir` whose names equal `name` without regard to
// case, as they are on disk (the exact name among them when it exists);
// none when the directory cannot be read.
//
// A directory looked up more than once is listed once and then watched
// (inotify): every entry made, removed or renamed in it, by this process or
// any other, updates the kept listing before the next look-up answers, so a
// look-up sees every change that completed before it began. A name found in
// a kept listing is confirmed on disk before it is given out; where changes
// may have been missed (the notice queue overflowed, a file system whose
// notices do not cover other machines' changes, no notices at all), the
// directory is listed again for each look-up.
std::vector<std::string> case_variants(const std::string& dir, const std::string& name);

// How many times this process has listed a directory for case_variants.
unsigned long case_variant_listings();

}  // namespace qordep
