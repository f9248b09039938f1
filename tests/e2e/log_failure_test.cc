// A log that cannot be written (a full file system) ends the run through the
// abort path at the next safe point: "can't write logfile" once on standard
// error, exit 1, and the whole clean-up done (the lock file and the busy
// flags of the run removed, the packet being read rewritten behind the
// flush), however often the log fails again on the way.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/fault_walker.h"
#include "e2e/harness.h"
#include "support/packet_file.h"

namespace qordep::test {
namespace {

std::string netmail(const std::string& subject, unsigned node) {
    return packed_msg({.orig = {2, 5020, 1, 0}, .dest = {2, 5020, node, 0}, .to = "Joe",
                       .from = "Me", .subject = subject, .text = subject + " text\r"});
}

std::string header(unsigned node) {
    return packet_header({.orig = {2, 5020, 1, 0}, .dest = {2, 5020, node, 0}});
}

// Every file below the home whose name ends in `tail`, relative to it.
std::vector<std::string> files_ending(const Sandbox& sb, const std::string& dir,
                                      const std::string& tail) {
    std::vector<std::string> out;
    for (const std::string& name : sb.list_dir(dir))
        if (name.size() >= tail.size() &&
            name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
            out.push_back(dir + "/" + name);
    return out;
}

// The abort path ran to its end: exit 1, no second failure inside it, the
// failure said once, the lock file and every busy flag gone.
void expect_clean_abort(const Sandbox& sb, const RunResult& r) {
    EXPECT_EQ(1, r.exit_code) << r.err;
    EXPECT_EQ(0, r.term_signal) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("terminate called")) << r.err;
    EXPECT_EQ(1, count_equal(split_lines(r.err), "\afatal: can't write logfile")) << r.err;
    EXPECT_FALSE(sb.exists(sb.work() + "qordep.bsy")) << "lock file left";
    EXPECT_TRUE(files_ending(sb, "outb", ".bsy").empty()) << "busy flag left";
}

// The script's first argument names the log; the script points it at
// /dev/full when `swap` comes.
const char kSwap[] = "unlink($_[0]); symlink('/dev/full', $_[0]) or die;";

TEST(LogFailure, FromTheStartEndsTheRunBeforeAnyScript) {
    Sandbox sb;
    sb.make_dir("areas/net");
    sb.write_config(minimal_config("CHAT OFF\nFIDOAREA areas/net NET\n"));
    sb.write_script("mk.pl", "sub mk { CreateMail('NET', '@2:5020/7 Joe', '-s @x', '-e y') }\n");
    RunResult r = sb.run({"-l", "/dev/full", "mk"});
    expect_clean_abort(sb, r);
    EXPECT_TRUE(sb.list_dir("areas/net").empty());
}

// The first line that fails is the runtime line of the clean-up at the
// normal end: the run still ends with 1, its clean-up done.
TEST(LogFailure, InTheCleanUpOfANormalEndStillEndsWithOne) {
    Sandbox sb;
    sb.write_config(minimal_config("CHAT OFF\n"));
    sb.write_script("t.pl", std::string("sub t { ") + kSwap + " }\n");
    RunResult r = sb.run({"-1", sb.path("qordep.log"), "t"});
    expect_clean_abort(sb, r);
}

// The log fails in the middle of a toss: the message being moved is moved
// whole, the run ends at the next script function, and the clean-up
// rewrites the packet without the messages moved (after flushing them).
// Nothing is lost and nothing doubled; the next run tosses the rest.
TEST(LogFailure, DuringATossTheCleanUpRewritesThePacket) {
    Sandbox sb;
    sb.make_dir("areas/in");
    sb.make_dir("areas/to");
    sb.write_config(minimal_config("DEBUG 1\nCHAT OFF\nPKTAREA areas/in IN\nFIDOAREA areas/to TO\n"));
    sb.write_file("areas/in/00000001.pkt",
                  packet(header(1), {netmail("m1", 1), netmail("m2", 1), netmail("m3", 1)}));
    sb.write_script("toss.pl", std::string("sub toss { Scan('IN'); ReadMsg(); Move('TO'); ") +
                                   kSwap + " while (ReadMsg()) { Move('TO') } }\n");
    RunResult r = sb.run({"-1", sb.path("qordep.log"), "toss"});
    expect_clean_abort(sb, r);
    ASSERT_EQ(0, ::unlink(sb.path("qordep.log").c_str()));

    Census in = take_census(sb, "IN"), to = take_census(sb, "TO");
    expect_all_present({in, to}, {"m1", "m2", "m3"}, 0);
    EXPECT_EQ(1, to.subjects["m1"]) << to.log;
    EXPECT_GT(in.total(), 0) << "the run went on after the log failed";

    sb.write_script("rest.pl", "sub rest { Scan('IN'); while (ReadMsg()) { Move('TO') } }\n");
    RunResult again = sb.run({"rest"});
    EXPECT_EQ(0, again.exit_code) << again.err << sb.log();
    EXPECT_TRUE(sb.list_dir("areas/in").empty());
    EXPECT_EQ((std::map<std::string, int>{{"m1", 1}, {"m2", 1}, {"m3", 1}}),
              take_census(sb, "TO").subjects);
}

// The log fails while DoOutbound holds a node's busy flag (the first line
// it writes comes after the flag was taken): the node's packet is finished
// and its flag removed, the run ends before the next node.
TEST(LogFailure, DuringDoOutboundNoBusyFlagIsLeft) {
    Sandbox sb;
    sb.make_dir("outb");
    sb.write_config(minimal_config("CHAT OFF\nLOGINCLUDE \"added to\"\nBINKAREA " + sb.home() +
                                   "outb OUT\n"));
    const std::string first = header(7) + netmail("m1", 7);
    const std::string second = header(8) + netmail("m2", 8);
    sb.write_file("outb.qdx/00000001.oip", first);
    sb.write_file("outb.qdx/00000002.oip", second);
    sb.write_script("out.pl", std::string("sub out { ") + kSwap + " DoOutbound('OUT') }\n");
    RunResult r = sb.run({"-1", sb.path("qordep.log"), "out"});
    expect_clean_abort(sb, r);
    const std::string terminator(2, '\0');
    EXPECT_EQ(first + terminator, sb.read_file("outb/139c0007.out"));
    EXPECT_EQ(std::vector<std::string>{"00000002.oip"}, sb.list_dir("outb.qdx"));
    EXPECT_EQ(second, sb.read_file("outb.qdx/00000002.oip"));
}

}  // namespace
}  // namespace qordep::test
