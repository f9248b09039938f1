#include "script/perl_version.h"

#include <cstdio>
#include <string>

#include <EXTERN.h>
#include <perl.h>

namespace qordep {

std::string perl_version_text() {
    char buf[256];
    std::snprintf(buf, sizeof buf, "version %d.%d.%d built for %s", int(PERL_REVISION),
                  int(PERL_VERSION), int(PERL_SUBVERSION), ARCHNAME);
    return buf;
}

}  // namespace qordep
