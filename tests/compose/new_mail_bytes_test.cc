// Message arguments through to the bytes of a stored *.MSG message: the
// parser, the record builder, the kludges and the text composer together,
// as the message-making script functions use them.

#include <gtest/gtest.h>

#include "base/end_run.h"

#include <map>

#include "config/config.h"
#include "session/cleanup.h"
#include "base/names.h"
#include "message/compose.h"
#include "kinds/msg/msg_area.h"
#include "compose/message_args_parser.h"
#include "support/bytes.h"
#include "support/test_config.h"

namespace qordep::script {
namespace {

using test::fixed;
using test::le16;

TEST(NewMailBytes, ArgumentsReachTheHeaderAndTheTextOfTheStoredMessage) {
    fresh_config();
    MsgArgs a;
    a.orig = Addr{2, 5020, 10, 0, "fidonet"};
    a.from = "qordep";
    // The wildcard zone and the name "Sysop" are replaced by the "-t" argument below.
    a.dest.zone = kAddrAny;
    a.to = "Sysop";
    a.subject = "Automatically created mail";
    a.attr.attr = ATTR_LOCAL;
    std::map<std::string, std::vector<std::string>> arrays = {{"main::body", {"Hello,", "bye"}}};
    ArrayLookup lookup = [&](const std::string& n) -> std::optional<std::vector<std::string>> {
        auto it = arrays.find(n);
        if (it == arrays.end()) return std::nullopt;
        return it->second;
    };
    NoRunMacros macros;
    ok_or_end_run(parse_message_args(
        cfg, macros,
        {"-t @1:23/45.6 John Smith", "-s @Re: your mail", "-a @PRIVATE crash Dir",
         "-d @15 Mar 24  08:30:00", "-l @body.", "-r @qordep", "-o @Our BBS"},
        "perl_CreateMail()", a, lookup));

    // The template carries another date, so the header shows that the one from "-d" wins.
    MsgRec tpl;
    tpl.date = "01 Jan 24  00:00:00";
    // The record must be built first, because the kludges, the origin line and the header all take
    // their addresses from it.
    MsgRec rec = build_msg_record(tpl, a);
    TextLines text = compose_text(make_kludges(rec, false), a, rec.orig);
    FidoHdr hdr;
    msg_to_fido_hdr(rec, hdr);
    const std::string bytes = fido_msg_bytes(hdr, text);

    // The texts take 36 + 36 + 72 + 20 = 164 bytes, and the 13 two-byte numbers after them 26
    // more, which makes the 190 compared below.
    std::string want_hdr = fixed("qordep", 36) + fixed("John Smith", 36) +
                           fixed("Re: your mail", 72) + fixed("15 Mar 24  08:30:00", 20);
    // The header has just nodes and nets: 45 and 23 for the destination, 10 and 5020 for the
    // origin. The zones, the point 6 and the DIR flag travel as kludge lines in the body.
    want_hdr += le16(0) + le16(45) + le16(10) + le16(0) + le16(5020) + le16(23);
    want_hdr += le16(0) + le16(0) + le16(0) + le16(0) + le16(0);
    want_hdr += le16(ATTR_LOCAL | ATTR_PRIVATE | ATTR_CRASH) + le16(0);
    ASSERT_GE(bytes.size(), 190u);
    EXPECT_EQ(bytes.substr(0, 190), want_hdr);

    const std::string body = bytes.substr(190);
    // The literal is split before FLAGS because "F" is a hex digit and would extend the escape.
    const std::string head = "\x01INTL 1:23/45 2:5020/10\r\x01TOPT 6\r\x01" "FLAGS DIR\r"
                             "\x01MSGID: 2:5020/10@fidonet ";
    ASSERT_EQ(body.substr(0, head.size()), head);
    const std::string tail = "\r\x01PID: qordep 1.02/lnx 13-11-01\rHello,\rbye\r--- qordep\r"
                             " * Origin: Our BBS (2:5020/10)\r";
    // The eight characters after the MSGID address are skipped, not checked. The final zero byte
    // is built by count, since a "\0" literal would add nothing.
    EXPECT_EQ(body.substr(head.size() + 8), tail + std::string(1, '\0'));
    // 1710460800 is midnight UTC of that day, and 8 hours 30 minutes add 30600.
    EXPECT_EQ(rec.time, 1710491400);
    free_config_data(cfg);
}

}  // namespace
}  // namespace qordep::script
