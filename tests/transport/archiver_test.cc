// Running archivers: command lines built from templates word by word, real
// archivers run with hostile file names and no shell, and what a child gets
// and gives back (exit codes, signals, descriptors, directory, stdin).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "transport/archiver.h"
#include "support/test_config.h"

namespace qordep::test {
namespace {

using std::string;
using std::vector;

CommandTemplate tmpl(const string& rest) { return CommandTemplate{"/usr/bin/arc", rest}; }

TEST(ArchiverCommand, TemplatesAreSplitBeforeSubstitution) {
    struct Case {
        const char* rest;
        string archive, packet;
        vector<string> args;
        string text;
    } cases[] = {
        {"-j -q %a %f", "/in/b b.zip", "/p/x;y.pkt", {"-j", "-q", "/in/b b.zip", "/p/x;y.pkt"},
         "-j -q /in/b b.zip /p/x;y.pkt"},
        // The order of the placeholders does not matter.
        {"a %f\t %a", "A", "P", {"a", "P", "A"}, "a P\t A"},
        // Only the first of each is replaced.
        {"%a %f %a %f", "A", "P", {"A", "P", "%a", "%f"}, "A P %a %f"},
        // A placeholder inside a substituted path stays as it is.
        {"%a %f", "/in%f/%a.zip", "/p%a/x.pkt", {"/in%f/%a.zip", "/p%a/x.pkt"},
         "/in%f/%a.zip /p%a/x.pkt"},
        // Double quotes keep blanks in a word of the template and go.
        {"\"-x y\" \"%a\" %f \"\"", "A B", "P", {"-x y", "A B", "P", ""}, "\"-x y\" \"A B\" P \"\""},
        {"-o%a,%f", "A", "P", {"-oA,P"}, "-oA,P"},
        // "%d" means nothing when packing.
        {"%a %f %d", "A", "P", {"A", "P", "%d"}, "A P %d"},
    };
    for (const Case& c : cases) {
        ArchiverCommand cmd = make_pack_cmd(tmpl(c.rest), c.archive, c.packet);
        EXPECT_EQ(cmd.program, "/usr/bin/arc");
        EXPECT_EQ(cmd.args, c.args) << c.rest;
        EXPECT_EQ(cmd.arg_text, c.text) << c.rest;
    }
}

class Archivers : public ::testing::Test {
protected:
    void TearDown() override { cfg.archivers.clear(); }
    string script(const string& name, const string& body, mode_t mode = 0755) const {
        string p = dir.write(name, "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), mode);
        return p;
    }
    ArchiverCommand cmd(const string& program, vector<string> args = {}) const {
        ArchiverCommand c;
        c.program = program;
        c.args = std::move(args);
        return c;
    }
    void define(const string& text) {
        const string p = dir.write("c.cfg", text);
        ASSERT_TRUE(read_compress_cfg(cfg.archivers, p));
    }
    TempDir dir;
};

TEST_F(Archivers, ExtractCommandsFromTheRecognisedArchive) {
    define("Archiver Z\nExtension z\nIdent 0,504b\nAdd /bin/true %a %f\n"
           "Extract /bin/true -y %a %f -o%d\nEnd A\n"
           "Archiver A\nExtension a\nIdent 0,60ea\nAdd /bin/true %a %f\n"
           "Extract /bin/true e %a %f\nEnd A\n");
    const string zip = dir.write("b.zip", "PK\x03\x04 rest");
    const string arj = dir.write("b.arj", "\x60\xea rest");
    const string other = dir.write("b.txt", "text");
    LogCapture log(4);
    bool uses = false;
    auto c = ufetch_arcer(cfg, zip, "*.pkt", "/work %a/", uses);
    ASSERT_TRUE(c);
    EXPECT_TRUE(uses);
    EXPECT_EQ(c->program, "/bin/true");
    EXPECT_EQ(c->args, (vector<string>{"-y", zip, "*.pkt", "-o/work %a/"}));
    c = ufetch_arcer(cfg, arj, "*.pkt", "/work/", uses);
    ASSERT_TRUE(c);
    EXPECT_FALSE(uses);
    EXPECT_EQ(c->arg_text, "e " + arj + " *.pkt");
    EXPECT_FALSE(ufetch_arcer(cfg, other, "*.pkt", "/work/", uses));
    const vector<string> lines = log.lines();
    EXPECT_EQ(lines[1], "ufetch_arcer: `" + zip + "' is Z archive");
    EXPECT_EQ(lines.back(), "ufetch_arcer: couldn't detect archive type for `" + other + "'");
}

TEST_F(Archivers, RealZipWithHostileNamesRunsWithoutAShell) {
    NEED_PEERS("zip", "unzip");
    const string src = dir.mkdir("in dir; $(touch HIT1)") + "/";
    const string packet_name = "a b;touch HIT2;$(touch HIT3)`touch HIT4`|&'\"<x>.pkt";
    const string packet = src + packet_name;
    {
        std::ofstream(packet, std::ios::binary) << "packet bytes";
    }
    const string out = dir.mkdir("out & $HOME") + "/";
    const string bundle = out + "0000abcd.mo0 ;touch HIT5";
    const string child = dir.mkdir("child");
    define("Archiver ZIP\nExtension zip\nIdent 0,504b0304\nAdd zip -j -q %a %f\n"
           "Extract unzip -o -j -qq %a %f -d %d\nEnd Archiver\n"
           "Archiver ZIP2\nExtension zip\nIdent 0,504b0304\nAdd zip -j -q %a %f\n"
           "Extract unzip -o -j -qq %a %f\nEnd Archiver\n");
    const string cwd = std::filesystem::current_path().string();

    ArchiverCommand pack = make_pack_cmd(cfg.archivers[0].add, bundle, packet);
    ASSERT_EQ(pack.args.size(), 4u);
    EXPECT_EQ(run_packer(pack, child), 0);
    ASSERT_TRUE(std::filesystem::exists(bundle));

    const string work = dir.mkdir("work |x") + "/";
    bool uses = false;
    auto extract = ufetch_arcer(cfg, bundle, "*.pkt", work, uses);
    ASSERT_TRUE(extract);
    EXPECT_TRUE(uses);
    EXPECT_EQ(run_packer(*extract), 0);
    EXPECT_EQ(slurp(work + packet_name), "packet bytes");

    // Without "%d" the extractor runs inside the work directory; ours stays.
    const string work2 = dir.mkdir("work2 'q'") + "/";
    const CommandTemplate& t = cfg.archivers[1].extract;
    ArchiverCommand in_dir = make_pack_cmd(CommandTemplate{t.program, t.rest}, bundle, "*.pkt");
    EXPECT_EQ(run_packer(in_dir, work2), 0);
    EXPECT_EQ(slurp(work2 + packet_name), "packet bytes");
    EXPECT_EQ(std::filesystem::current_path().string(), cwd);

    // Nothing of the names was ever run as a command, anywhere.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind("HIT", 0), string::npos) << e.path();
    for (const char* hit : {"HIT1", "HIT2", "HIT3", "HIT4", "HIT5"})
        EXPECT_FALSE(std::filesystem::exists(cwd + "/" + hit)) << hit;
}

TEST_F(Archivers, ExitCodesAndSignalsOfChildren) {
    struct Case {
        const char* body;
        int code;
    } cases[] = {
        {"exit 0\n", 0},
        {"exit 3\n", 3},
        {"exit 255\n", 255},
        // Ended by a signal: never success.
        {"kill -KILL $$\n", 128 + SIGKILL},
        {"kill -TERM $$\n", 128 + SIGTERM},
        {"kill -PIPE $$\n", 128 + SIGPIPE},
    };
    for (const Case& c : cases) {
        const string p = script("s", c.body);
        EXPECT_EQ(run_packer(cmd(p)), c.code) << c.body;
    }
}

TEST_F(Archivers, ProgramsThatCannotRunGiveMinusOne) {
    LogCapture log(4);
    EXPECT_EQ(run_packer(cmd(dir / "gone")), -1);
    const string plain = script("plain", "exit 0\n", 0644);
    EXPECT_EQ(run_packer(cmd(plain)), -1);
    EXPECT_EQ(run_packer(cmd(dir.mkdir("adir"))), -1);
    // Executable, but no program the kernel can start: no shell tries it.
    const string noexec = dir.write("junk", "touch " + dir / "RAN\n");
    ::chmod(noexec.c_str(), 0755);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_packer(cmd(noexec)), -1);
    const string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "DosExecPgm failed (" + noexec + ") with rc=" + std::to_string(ENOEXEC) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "RAN"));
    EXPECT_EQ(log.lines(), (vector<string>{
                               "shell errror: packer not found `" + dir / "gone'",
                               plain + ": is unknown application type (0000)",
                               dir / "adir: is unknown application type (0000)",
                               noexec + " is of type OS/2",
                           }));
}

TEST_F(Archivers, ScriptsRunThroughShWithTheArgumentVector) {
    const string out = dir / "args.txt";
    for (const char* name : {"pack.cmd", "PACK.SH"}) {
        // Readable is enough for a script.
        const string p = script(name, "for a in \"$@\"; do echo \"[$a]\"; done > '" + out + "'\n",
                                0644);
        EXPECT_EQ(run_packer(cmd(p, {"a b", "$(touch X)", "*"})), 0) << name;
        EXPECT_EQ(slurp(out), "[a b]\n[$(touch X)]\n[*]\n") << name;
    }
}

TEST_F(Archivers, TheChildStartsClean) {
    const string out = dir / "env.txt";
    const string p = script("s", "cd_now=$(pwd); read line; echo \"stdin=[$line]\" > '" + out +
                                     "'\necho \"pwd=$cd_now\" >> '" + out + "'\n"
                                     "[ -e /proc/$$/fd/200 ] && echo leaked >> '" + out + "'\n"
                                     "grep -E '^Sig(Ign|Blk)' /proc/self/status >> '" + out + "'\n"
                                     "exit 7\n");
    // Our standard input holds data, descriptor 200 is open without
    // close-on-exec, SIGPIPE and SIGINT are ignored, SIGTERM blocked, and a
    // script set SIGCHLD to IGNORE.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    ASSERT_EQ(::write(pipefd[1], "secret\n", 7), 7);
    const int saved_in = ::dup(0);
    ::dup2(pipefd[0], 0);
    const int leak = ::dup2(pipefd[1], 200);
    ASSERT_EQ(leak, 200);
    struct sigaction ign {}, old_pipe {}, old_int {}, old_chld {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_pipe);
    ::sigaction(SIGINT, &ign, &old_int);
    ::sigaction(SIGCHLD, &ign, &old_chld);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &block, &old_mask);

    const string work = dir.mkdir("work dir");
    const int rc = run_packer(cmd(p), work);

    struct sigaction now {};
    ::sigaction(SIGCHLD, nullptr, &now);
    const bool chld_restored = now.sa_handler == SIG_IGN;
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGCHLD, &old_chld, nullptr);
    ::dup2(saved_in, 0);
    ::close(saved_in);
    ::close(200);
    ::close(pipefd[0]);
    ::close(pipefd[1]);

    EXPECT_EQ(rc, 7);  // not lost although SIGCHLD was ignored
    EXPECT_TRUE(chld_restored);
    const string got = slurp(out);
    EXPECT_EQ(got.substr(0, got.find("SigBlk:")), "stdin=[]\npwd=" + work + "\n");
    // Signals 1 to 31 are neither blocked nor ignored (the C library keeps
    // its own two real-time signals ignored in every child it spawns).
    for (const char* key : {"SigBlk:\t", "SigIgn:\t"}) {
        const std::size_t at = got.find(key);
        ASSERT_NE(at, string::npos) << got;
        const unsigned long long mask = std::strtoull(got.c_str() + at + 8, nullptr, 16);
        EXPECT_EQ(mask & 0x7fffffffULL, 0u) << key << got;
    }
}

TEST_F(Archivers, ASignalWhileWaitingStopsTheChildAndAborts) {
    // The archiver asks for our end, then works on until it is stopped (or,
    // should nobody stop it, gives up much later); it records which came.
    const string ended = dir / "ended";
    const string worker = dir / "worker";
    // The worker holds none of our pipes, and its pid is kept so that it is
    // stopped here whatever became of the archiver.
    const string p = script("s", "trap 'kill $w; echo stopped > \"" + ended + "\"; exit 0' TERM\n"
                                 "sleep 600 </dev/null >/dev/null 2>&1 & w=$!\n"
                                 "echo $w > \"" + worker + "\"\nkill -TERM $PPID\nwait $w\n"
                                 "echo finished > \"" + ended + "\"\n");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        install_signal_handlers();
        try {
            run_packer(cmd(p));
        } catch (const Fatal&) {
            ::_exit(42);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);  // the abort path was taken
    EXPECT_EQ(slurp(ended), "stopped\n");    // after stopping the child
    const long w = std::atol(slurp(worker).c_str());
    if (w > 0) ::kill(pid_t(w), SIGKILL);
}

TEST_F(Archivers, AWorkDirectoryThatCannotBeEnteredLeavesTheChildInOurs) {
    const string out = dir / "pwd.txt";
    const string p = script("s", "pwd > '" + out + "'\n");
    EXPECT_EQ(run_packer(cmd(p), dir / "missing"), 0);
    EXPECT_EQ(slurp(out), std::filesystem::current_path().string() + "\n");
}

}  // namespace
}  // namespace qordep::test
