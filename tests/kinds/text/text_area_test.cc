// Text areas: a message body appended to a plain file is there whole or not
// at all.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_config.h"
#include "config/areas.h"
#include "config/config.h"
#include "message/message.h"
#include "kinds/text/text_area.h"
#include "support/temp_dir.h"

namespace qordep {
namespace {

using test::slurp;
using test::TempDir;

TEST(TextArea, ABodyThatCannotBeAppendedWholeLeavesTheFileAsItWas) {
    TempDir tmp;
    fresh_areas();
    const std::string file = tmp / "archive.txt";
    AreaDef area;
    area.path = file;
    area.tag = "ARCH";
    cfg.areas.list(AREA_TEXT).push_back(area);
    const std::string before = "earlier message\r\n";
    tmp.write("archive.txt", before);
    MsgRec rec;
    const TextLines text = {std::string(500, 'x') + "\r", "second line\r"};
    // A full disk as the writer sees it: the file cannot grow much.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {before.size() + 100, before.size() + 100};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        MsgNumbers numbers;
        ::_exit(static_cast<int>(add_text_msg(cfg, "ARCH", rec, text, numbers).number));
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(file), before);
    // A retry appends the body once, whole.
    MsgNumbers numbers;
    EXPECT_EQ(static_cast<int>(add_text_msg(cfg, "ARCH", rec, text, numbers).number), 1);
    EXPECT_EQ(slurp(file), before + std::string(500, 'x') + "\r\nsecond line\r\n");
    fresh_areas();
}

}  // namespace
}  // namespace qordep
