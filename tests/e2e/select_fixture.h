// Shared by the selection tests: a *.MSG netmail area holding one message
// built byte by byte, and a script that logs the result of each selection
// string of a table, so that one run of the binary checks a whole table.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/msg_file.h"

namespace qordep::test {

struct StoredMsg {
    std::string from = "Joe Sender";
    std::string to = "Sysop";
    std::string subject = "hello";
    std::string date = "01 Jan 24  10:00:00";
    NetAddr orig{1, 23, 45, 0};
    NetAddr dest{2, 5020, 1, 0};
    unsigned attr = 0x0100;  // LOCAL
    std::string kludges;     // after INTL, FMPT and TOPT
    std::string body = "Hello there\r";
};

// "dd Mon yy  hh:mm:ss" in UTC (the sandbox runs with TZ=UTC).
inline std::string fts_date(std::time_t t) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d %s %02d  %02d:%02d:%02d", tm.tm_mday, months[tm.tm_mon],
                  tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The 190-byte header, the text with INTL (and FMPT/TOPT for points), and
// the final zero byte.
inline std::string msg_bytes(const StoredMsg& m) {
    MsgFile f;
    f.from = m.from;
    f.to = m.to;
    f.subject = m.subject;
    f.date = m.date;
    f.set_dest(m.dest);
    f.set_orig(m.orig);
    f.attr = std::uint16_t(m.attr);
    std::string text = "\x01INTL " + std::to_string(m.dest.zone) + ":" + std::to_string(m.dest.net) +
                       "/" + std::to_string(m.dest.node) + " " + std::to_string(m.orig.zone) + ":" +
                       std::to_string(m.orig.net) + "/" + std::to_string(m.orig.node) + "\r";
    if (m.orig.point) text += "\x01" "FMPT " + std::to_string(m.orig.point) + "\r";
    if (m.dest.point) text += "\x01TOPT " + std::to_string(m.dest.point) + "\r";
    f.text = text + m.kludges + m.body;
    return msg_file_bytes(f);
}

// One selection: the script function, the selection string, the result.
struct SelCase {
    const char* fn;  // "SelectFrom", "SelectTo" or "Select"
    std::string sel;
    int expected;
};

inline std::string perl_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') q += '\\';
        q += c;
    }
    return q + "'";
}

class SelectTest : public ::testing::Test {
protected:
    // The configuration: a main address 2:5020/1, a netmail area and `extra`.
    void configure(const std::string& extra) {
        sb.make_dir("net");
        sb.write_config(minimal_config("LOGFILE qordep.log\nDEBUG 1\nCHAT OFF\n"
                                       "FIDOAREA net NETMAIL\n" + extra));
    }
    void put_message(const StoredMsg& m) { sb.write_file("net/1.msg", msg_bytes(m)); }

    // Reads the message (when `read` is set) and logs "R<i>=<result>" for
    // each case; the results in table order, -1 where a line is missing.
    std::vector<int> run_cases(const std::vector<SelCase>& cases, bool read = true) {
        std::string script = "sub t {\n  Scan('NETMAIL');\n";
        if (read) script += "  ReadMsg() or Log(1, 'no message');\n";
        for (std::size_t i = 0; i < cases.size(); ++i)
            script += "  Log(1, 'R" + std::to_string(i) + "=' . " + cases[i].fn + "(" +
                      perl_quoted(cases[i].sel) + "));\n";
        script += "}\n1;\n";
        sb.write_script("t.pl", script);
        sb.write_file("qordep.log", "");
        last = sb.run({"t"});
        EXPECT_EQ(last.exit_code, 0) << last.err << "\nlog:\n" << sb.log();
        std::vector<int> got(cases.size(), -1);
        for (const std::string& line : sb.log_lines()) {
            if (line.size() < 3 || line[0] != 'R') continue;
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::size_t i = std::stoul(line.substr(1, eq - 1));
            if (i < got.size()) got[i] = std::stoi(line.substr(eq + 1));
        }
        return got;
    }

    void expect_cases(const std::vector<SelCase>& cases, bool read = true) {
        const std::vector<int> got = run_cases(cases, read);
        std::string wrong;
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (got[i] != cases[i].expected)
                wrong += std::string(cases[i].fn) + "(" + cases[i].sel + ") gave " +
                         std::to_string(got[i]) + ", expected " +
                         std::to_string(cases[i].expected) + "\n";
        EXPECT_EQ(wrong, "") << "log:\n" << sb.log();
    }

    // A script whose one selection must end the run with the fatal message.
    void expect_fatal(const std::string& fn, const std::string& sel, const std::string& message,
                      bool read = true) {
        std::string script = "sub t {\n  Scan('NETMAIL');\n";
        if (read) script += "  ReadMsg();\n";
        script += "  " + fn + "(" + perl_quoted(sel) + ");\n  Log(1, 'went on');\n}\n1;\n";
        sb.write_script("t.pl", script);
        sb.write_file("qordep.log", "");
        last = sb.run({"t"});
        const std::vector<std::string> log = sb.log_lines();
        EXPECT_EQ(last.exit_code, 1) << fn << "(" << sel << ")";
        EXPECT_EQ(count_equal(log, "PERL: " + message), 1)
            << fn << "(" << sel << ")\nlog:\n" << sb.log();
        EXPECT_EQ(count_equal(log, "program aborted "), 1) << sb.log();
        EXPECT_EQ(count_equal(log, "went on"), 0) << sb.log();
    }

    Sandbox sb;
    RunResult last;
};

}  // namespace qordep::test
