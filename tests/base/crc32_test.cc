/*
 * Checks the CRC-32 code at two levels: the update step on a bare register, and the whole-file
 * checksum that adds the inversion before and after. Known check values anchor both, and the
 * update step then supplies the expected results for longer files.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qordep {
namespace {

using test::TempDir;

TEST(Crc32Update, RawRegisterWithoutInversion) {
    const std::string check = "123456789";
    // The caller does the inverting: starting from all ones, the register ends as the complement
    // of the standard check value 0xCBF43926.
    EXPECT_EQ(crc32_update(0xFFFFFFFFu, check.data(), check.size()), ~0xCBF43926u);
    EXPECT_EQ(crc32_update(0, check.data(), check.size()), 0x2DFD2D88u);
    EXPECT_EQ(crc32_update(0x12345678u, nullptr, 0), 0x12345678u);
    // Chunked updates equal one update over the whole buffer.
    std::uint32_t reg = crc32_update(0xFFFFFFFFu, check.data(), 4);
    reg = crc32_update(reg, check.data() + 4, check.size() - 4);
    EXPECT_EQ(~reg, 0xCBF43926u);
}

TEST(Crc32File, StandardChecksumOfTheContents) {
    TempDir t;
    EXPECT_EQ(crc32_file(t.write("check", "123456789")), 0xCBF43926u);
    // With no bytes to process the all-ones start value is simply inverted, which gives 0.
    EXPECT_EQ(crc32_file(t.write("empty", "")), 0u);
    EXPECT_EQ(crc32_file(t.write("fox", "The quick brown fox jumps over the lazy dog")),
              0x414FA339u);
}

TEST(Crc32File, LongFilesAsIfReadInOnePiece) {
    TempDir t;
    std::string data;
    // 40000 bytes make two full blocks of 16384 and a remainder of 7232, so the register must
    // carry over between reads.
    for (int i = 0; i < 40000; ++i) data.push_back(static_cast<char>((i * 7919) >> 3));
    std::uint32_t expect = ~crc32_update(0xFFFFFFFFu, data.data(), data.size());
    EXPECT_EQ(crc32_file(t.write("big", data)), expect);
    // Exactly one buffer's worth.
    std::string exact = data.substr(0, 16384);
    EXPECT_EQ(crc32_file(t.write("exact", exact)),
              ~crc32_update(0xFFFFFFFFu, exact.data(), exact.size()));
}

TEST(Crc32File, MissingFileGivesZeroAndAnErrorText) {
    TempDir t;
    std::string path = t / "missing.ndl";
    test::LogCapture log;
    testing::internal::CaptureStderr();
    // An empty file also gives 0, so only the messages tell a failed open from a real checksum.
    EXPECT_EQ(crc32_file(path), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, path + ": No such file or directory\n");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"crc32 error: can`t open file `" + path + "'"});
}

}  // namespace
}  // namespace qordep
