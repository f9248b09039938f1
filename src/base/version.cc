/*
 * Formats the version text on the first call and reuses it afterwards.
 */
#include "base/version.h"

#include "base/text.h"

namespace qordep {

const std::string& version_text() {
    static const std::string text = strprintf("%d.%02d/lnx %s", 1, 2, "13-11-01");
    return text;
}

}  // namespace qordep
