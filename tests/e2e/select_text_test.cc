// Selecting messages by names, subjects, text lines, kludges and echo tags;
// plain patterns and regular expressions on 8-bit text.
#include <string>
#include <vector>

#include "e2e/select_fixture.h"

namespace qordep::test {
namespace {

using std::string;

// "Privet" in CP866 and in KOI8-R.
const string kCp866 = "\x8f\xe0\xa8\xa2\xa5\xe2";
// All six bytes lie in \xc0-\xff, so the tskoi expression, one literal byte and five from that
// range up to $, covers the whole line. The bytes of kCp866 such as \x8f and \xa8 lie below that
// range.
const string kKoi8 = "\xf0\xd2\xc9\xd7\xc5\xd4";

// Plain blocks stand before USEREGEXP YES and expression blocks after it, so a block moved across
// that line would have its lines read the other way. The tsrx expression counts bytes: one literal
// \x8f, then .{5} for the other five bytes of the word, then " world" up to the end of the line.
string blocks() {
    return "USEREGEXP NO\n"
           "DATA NAME nm\nThe Sysop\n#END#\n"
           "DATA NAME nmmacro\n%%BOSS%%\n#END#\n"
           "DATA MACRO m\nBOSS The Sysop\n#END#\n"
           "DATA SUBJECT sb\nRe: hello world\n#END#\n"
           "DATA TEXTSTRING ts\nnot there\nhello\n#END#\n"
           "DATA KLUDGE kl\nNOPE:\nMSGID: !REPLY:\n#END#\n"
           "DATA KLUDGE klno\nMSGID: REPLYADDR !INTL\n#END#\n"
           "DATA ECHONAME en\nFIDO.TEST\n#END#\n"
           "USEREGEXP YES\nRXIGNORECASE ON\n"
           "DATA NAME nmrx\n^the sys\n#END#\n"
           "DATA SUBJECT sbrx\nhel+o\n#END#\n"
           "DATA TEXTSTRING tsrx\n^" + kCp866.substr(0, 1) + ".{5} world$\n#END#\n"
           "DATA TEXTSTRING tskoi\n^" + kKoi8.substr(0, 1) + "[\xc0-\xff]{5}$\n#END#\n"
           "DATA TEXTSTRING tsnone\n^nothing\n#END#\n"
           "DATA KLUDGE klrx\nms+gid: !REPLY:\nnomatch\n#END#\n"
           "DATA KLUDGE klrx2\nms+gid: !REP.*\n#END#\n"
           "DATA ECHONAME enrx\n^FIDO\\..*\n#END#\n";
}

class SelectText : public SelectTest {
protected:
    void SetUp() override {
        // The user's locale must not change what matches.
        sb.set_env("LC_ALL", "C.UTF-8");
        // LC_ALL outranks LANG, so the locale in force is a UTF-8 one, in which the bytes of
        // kCp866 are no valid text. Matching that decoded characters would fail on them.
        sb.set_env("LANG", "ru_RU.UTF-8");
        configure(blocks());
        msg.to = "The Sysop";
        msg.subject = "Re: hello world";
        // MSGID carries a colon and REPLYADDR does not, which the Kludges rows rely on. INTL is
        // not set here, yet that test expects to find it in the stored message.
        msg.kludges = "\x01MSGID: 1:23/45 12345678\r\x01REPLYADDR joe@example.com\r";
        msg.body = "hello\rSome Text HERE\r" + kCp866 + " world\r" + kKoi8 + "\r";
        put_message(msg);
    }
    StoredMsg msg;
};

// The number in each row is the expected count of selected messages. A plain pattern must equal
// the whole field, case included, so "Sysop" gives 0; with ~ any part in any case will do, so
// "sys" gives 1.
TEST_F(SelectText, NamesAndSubjects) {
    expect_cases({
        {"SelectTo", "@NAME The Sysop", 1},
        {"SelectTo", "@NAME Sysop", 0},
        {"SelectTo", "@NAME the sysop", 0},
        {"SelectTo", "~@NAME sys", 1},
        {"SelectTo", "~@NAME SYSOP", 1},
        {"SelectTo", "@NAME 'The Sysop'", 1},
        {"SelectTo", "@NAME \"The Sysop\"", 1},
        {"SelectFrom", "@NAME The Sysop", 0},
        {"Select", "@NAME The Sysop", 1},
        {"SelectTo", "nm", 1},
        {"SelectTo", "nmmacro", 1},  // expanded when the message is tested
        {"SelectTo", "nmrx", 1},     // case-blind expression
        {"SelectFrom", "nmrx", 0},
        {"SelectTo", "@SUBJECT Re: hello world", 1},
        {"SelectTo", "@SUBJECT hello", 0},
        {"SelectFrom", "~@SUBJECT HELLO", 1},
        {"SelectTo", "sb", 1},
        {"SelectTo", "sbrx", 1},
    });
}

// The lines of a block are alternatives: ts selects by its second line, hello, although no line
// reads "not there".
TEST_F(SelectText, TextLinesPlainAndRegularOn8BitText) {
    expect_cases({
        {"Select", "@TEXTSTRING hello", 1},
        {"Select", "@TEXTSTRING Hello", 0},
        {"Select", "@TEXTSTRING Some", 0},
        {"Select", "~@TEXTSTRING text here", 1},
        {"Select", "~@TEXTSTRING reply", 1},  // kludge lines are text too
        {"Select", "@TEXTSTRING " + kCp866 + " world", 1},
        // Case folding is ASCII only: the lower-case CP866 letter is another byte.
        {"Select", "~@TEXTSTRING \xaf\xe0\xa8\xa2\xa5\xe2", 0},
        {"Select", "~@TEXTSTRING " + kCp866, 1},
        {"Select", "@TEXTSTRING " + kKoi8, 1},
        {"Select", "ts", 1},
        {"Select", "tsrx", 1},
        {"Select", "tskoi", 1},
        {"Select", "tsnone", 0},
    });
}

// Words on one line must all hold, and ! demands absence, while separate lines are alternatives.
// So kl passes by its second line, and klno fails because INTL is present. In klrx2 the expression
// REP.* also matches REPLYADDR, so its negation fails, whereas REPLY: in klrx matches nothing.
TEST_F(SelectText, Kludges) {
    expect_cases({
        {"Select", "@KLUDGE MSGID:", 1},
        {"Select", "@KLUDGE MSGID", 0},  // an exact word carries the colon
        {"Select", "~@KLUDGE msgid", 1},
        {"Select", "@KLUDGE MSGID: !REPLY:", 1},
        {"Select", "@KLUDGE !MSGID:", 0},
        {"Select", "@KLUDGE INTL", 1},
        // A kludge name is a whole word: REPLY is not REPLYADDR.
        {"Select", "~@KLUDGE REPLY", 0},
        {"Select", "~@KLUDGE !REPLY", 1},
        {"Select", "~@KLUDGE REPLYADDR", 1},
        {"Select", "kl", 1},
        {"Select", "klno", 0},
        {"Select", "klrx", 1},
        {"Select", "klrx2", 0},
        {"Select", "@ECHONAME FIDO.TEST", 0},  // netmail has no echo tag
        {"Select", "!@ECHONAME FIDO.TEST", 1},
        {"Select", "en", 0},
    });
}

TEST_F(SelectText, EchoTags) {
    // The tag comes from the AREA: line that opens the body, so the new body is what turns the
    // same message into echomail.
    msg.body = "AREA:FIDO.TEST\rHello all\r";
    put_message(msg);
    expect_cases({
        {"Select", "@ECHONAME FIDO.TEST", 1},
        {"Select", "@ECHONAME fido.test", 0},
        {"Select", "~@ECHONAME fido", 1},
        {"Select", "en", 1},
        {"Select", "enrx", 1},
    });
}

}  // namespace
}  // namespace qordep::test
