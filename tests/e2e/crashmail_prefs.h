// crashmail as the e2e tests run it beside qordep: its files in the
// directory cm/ of a sandbox.
#pragma once

#include <string>

#include "e2e/harness.h"

namespace qordep::test {

// crashmail settings whose log (cm.log), dupes, statistics and inbound,
// outbound, temporary and packet directories (inb, out, tmp, pkt) lie in
// cm/, followed by `rest`: the AKA, NODE, NETMAIL and AREA lines.
inline std::string crashmail_prefs(const Sandbox& sb, const std::string& rest) {
    const std::string cm = sb.path("cm/");
    return "SYSOP \"Test\"\nLOGFILE \"" + cm + "cm.log\"\nLOGLEVEL 6\n"
           "DUPEFILE \"" + cm + "dupes\" 200\nDUPEMODE IGNORE\n"
           "INBOUND \"" + cm + "inb\"\nOUTBOUND \"" + cm + "out\"\n"
           "TEMPDIR \"" + cm + "tmp\"\nCREATEPKTDIR \"" + cm + "tmp\"\n"
           "PACKETDIR \"" + cm + "pkt\"\nSTATSFILE \"" + cm + "stats\"\n" + rest;
}

// crashmail as 2:345/6, taking netmail from 2:5020/1 with `password` into
// cm/net (anything else into cm/bad).
inline std::string netmail_prefs(const Sandbox& sb, const std::string& password) {
    const std::string cm = sb.path("cm/");
    return crashmail_prefs(sb, "AKA 2:345/6.0\nDOMAIN \"fidonet\"\n"
                               "NODE 2:5020/1.0 \"\" \"" + password + "\"\n"
                               "NETMAIL \"NETMAIL\" 2:345/6.0 MSG \"" + cm + "net\"\n"
                               "AREA \"BAD\" 2:345/6.0 MSG \"" + cm + "bad\"\n");
}

// The shell command that runs crashmail with the settings file cm/`prefs`
// and `command` (TOSS, SCAN), its output into cm/stdout.
inline std::string crashmail_command(const Sandbox& sb, const std::string& prefs,
                                     const std::string& command) {
    const std::string cm = sb.path("cm/");
    return "crashmail SETTINGS '" + cm + prefs + "' " + command + " >'" + cm + "stdout' 2>&1";
}

}  // namespace qordep::test
