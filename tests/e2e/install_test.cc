// The installed tree: `cmake --install` into a temporary DESTDIR puts the
// program, the three manual pages and the example homes in their places;
// every page renders with man(1) without a warning; the installed program
// runs, stripped as `make install` installs it; and the ways of starting it (binkd, systemd, cron) name paths that
// the installed tree has.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace qordep::test {
namespace {

namespace fs = std::filesystem;
using std::string;
using std::vector;

const char* const kPrefix = "/usr/local";

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        dest = sb.root() + "dest";
        // One install at a time: each writes the build's install manifest.
        // Stripped, as `make install` installs.
        const RunResult r = sb.run_shell("flock '" QORDEP_BUILD_DIR "/.install-lock' env DESTDIR='" +
                                         dest + "' '" QORDEP_CMAKE "' --install '" QORDEP_BUILD_DIR
                                         "' --prefix " + kPrefix + " --strip");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // A path of the installed tree, below DESTDIR.
    string installed(const string& path) const { return dest + path; }

    Sandbox sb;
    string dest;
};

TEST_F(Install, PutsProgramPagesAndExamplesInTheUsualPlaces) {
    struct stat st {};
    ASSERT_EQ(::stat(installed("/usr/local/bin/qordep").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    for (const char* f : {"/usr/local/share/man/man1/qordep.1",
                          "/usr/local/share/man/man5/qordep.cfg.5",
                          "/usr/local/share/man/man7/qordep-script.7"})
        EXPECT_TRUE(fs::is_regular_file(installed(f))) << f;
    // Every example home with its configuration and script.
    const string ex = installed("/usr/local/share/doc/qordep/examples/");
    for (const char* f : {"toss/qordep.cfg", "toss/toss.pl", "route/qordep.cfg", "route/route.pl",
                          "autoreply/qordep.cfg", "autoreply/autoreply.pl",
                          "autoreply/templates/away.tpl", "unpack/qordep.cfg", "unpack/unpack.pl",
                          "unpack/compress.cfg", "demo/qordep.cfg", "demo/demo.pl",
                          "run-demo.sh", "run/binkd.conf", "run/qordep-mail.service",
                          "run/qordep-mail.timer", "run/crontab"})
        EXPECT_TRUE(fs::is_regular_file(ex + f)) << f;
    // The directories the homes need, empty ones included.
    for (const char* d : {"toss/inbound", "toss/echo", "route/outbound", "unpack/work"})
        EXPECT_TRUE(fs::is_directory(ex + d)) << d;
}

TEST_F(Install, EveryPageRendersWithoutAWarning) {
    for (const char* page : {"man1/qordep.1", "man5/qordep.cfg.5", "man7/qordep-script.7"}) {
        const RunResult r = sb.run_shell("MANWIDTH=80 man --warnings -l '" +
                                         installed(string("/usr/local/share/man/") + page) + "'");
        EXPECT_EQ(r.exit_code, 0) << page << "\n" << r.err;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_NE(r.out.find("NAME"), string::npos) << page;
        EXPECT_GT(r.out.size(), 2000u) << page;
    }
}

TEST_F(Install, TheInstalledProgramRunsWithoutDebugInformation) {
    const string program = installed("/usr/local/bin/qordep");
    const RunResult r = sb.run_shell("'" + program + "' -v");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("qordep 1.02/lnx 13-11-01"), string::npos) << r.out;
    const RunResult sections = sb.run_shell("readelf -S -W '" + program + "'");
    ASSERT_EQ(sections.exit_code, 0) << sections.err;
    EXPECT_NE(sections.out.find(".text"), string::npos) << sections.out;
    EXPECT_EQ(sections.out.find(".debug_"), string::npos) << sections.out;
    EXPECT_EQ(sections.out.find(".symtab"), string::npos) << sections.out;
}

// binkd's exec line, the systemd service and the crontab line name the
// installed program and example homes, and scripts that those homes have.
TEST_F(Install, TheWaysToRunItNameWhatTheTreeHas) {
    const string run_dir = installed("/usr/local/share/doc/qordep/examples/run/");
    std::set<string> scripts;
    for (const auto& e : fs::directory_iterator(fs::path(QORDEP_SOURCE_DIR) / "examples"))
        if (e.is_directory())
            for (const auto& f : fs::directory_iterator(e.path()))
                if (f.path().extension() == ".pl") scripts.insert(f.path().stem());
    int paths = 0, commands = 0;
    for (const char* name : {"binkd.conf", "qordep-mail.service", "crontab"}) {
        std::ifstream in(run_dir + name);
        ASSERT_TRUE(in) << name;
        std::stringstream s;
        s << in.rdbuf();
        const string text = s.str();
        // Every path below the prefix exists in the installed tree.
        const std::regex path_re(R"re(/usr/local/[A-Za-z0-9_./-]*[A-Za-z0-9_])re");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), path_re);
             it != std::sregex_iterator(); ++it, ++paths)
            EXPECT_TRUE(fs::exists(installed(it->str()))) << name << ": " << it->str();
        // Every qordep command line runs scripts that an example home has.
        const std::regex cmd_re(R"re(/usr/local/bin/qordep -C ([a-z ]+))re");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), cmd_re);
             it != std::sregex_iterator(); ++it, ++commands) {
            std::istringstream words((*it)[1].str());
            for (string w; words >> w;) EXPECT_TRUE(scripts.count(w)) << name << ": " << w;
        }
    }
    EXPECT_GE(paths, 5);
    EXPECT_EQ(commands, 3);
}

// binkd keeps what sessions without our password deliver apart: its
// directory is not the one the scripts toss from, nor inside it.
TEST_F(Install, BinkdKeepsTheUnsecureInboundApart) {
    std::ifstream in(installed("/usr/local/share/doc/qordep/examples/run/binkd.conf"));
    std::map<string, string> dirs;
    for (string line; std::getline(in, line);) {
        std::istringstream words(line);
        string key, value;
        if (words >> key >> value && key.rfind("inbound", 0) == 0) dirs[key] = value + "/";
    }
    ASSERT_EQ(dirs.count("inbound"), 1u);
    ASSERT_EQ(dirs.count("inbound-nonsecure"), 1u);
    const string& secure = dirs["inbound"];
    const string& unsecure = dirs["inbound-nonsecure"];
    EXPECT_NE(unsecure.rfind(secure, 0), 0u) << unsecure << " lies in " << secure;
    EXPECT_NE(secure.rfind(unsecure, 0), 0u) << secure << " lies in " << unsecure;
    // Nor is it named as if it were the secure one.
    EXPECT_NE(fs::path(unsecure).parent_path().filename(), "secure") << unsecure;
}

}  // namespace
}  // namespace qordep::test
