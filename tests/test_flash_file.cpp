// The flash kept in a file between runs: created erased, reloaded, rewritten atomically, and
// refused with a clear message when it is not a flash image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support.h"

namespace {

using namespace test;
namespace fs = std::filesystem;

// Runs simulated boards whose flash lives in a file, inside a temporary directory named after the
// running test. One test lets a first board create the file and its firmware store a record, then
// starts a second board on the same file. The other passes paths that hold no flash image and
// expects the constructor to throw.
class FlashFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("evse-flash-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted run left behind; an old image would defeat the missing-file test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  sim::BoardSettings with_file(const fs::path& file) {
    sim::BoardSettings settings;
    settings.mcu.flash_file = file;
    return settings;
  }
  fs::path dir_;
};

TEST_F(FlashFile, MissingFileIsCreatedErasedAndKeepsTheRecordForTheNextRun) {
  const fs::path file = dir_ / "flash.bin";
  {
    // The inner block destroys this board before the file is read and reopened.
    sim::Board board(with_file(file));
    ASSERT_EQ(fs::file_size(file), 128U * 1024U);
    board.power_on();
    board.run_for(200ms);
  }
  EXPECT_FALSE(fs::exists(dir_ / "flash.bin.tmp"));
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size(), 128U * 1024U);
  EXPECT_EQ(static_cast<uint8_t>(image[0x1F800 + 38]), 0x66);
  EXPECT_EQ(static_cast<uint8_t>(image[0x1F800 + 39]), 0xAA);

  sim::Board again(with_file(file));
  FlashLog flash;
  again.add_observer(flash);
  again.power_on();
  again.run_for(200ms);
  EXPECT_TRUE(flash.erases.empty());  // the stored record was valid
}

TEST_F(FlashFile, FileThatIsNoFlashImageIsAClearError) {
  const fs::path short_file = dir_ / "short.bin";
  // The temporary stream closes at the end of this statement, so all 17 bytes are written before
  // the board opens the file.
  std::ofstream(short_file, std::ios::binary) << "not a flash image";
  try {
    sim::Board board(with_file(short_file));
    FAIL() << "a 17-byte file was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("holds 17 bytes"), std::string::npos) << error.what();
  }
  EXPECT_EQ(fs::file_size(short_file), 17U);  // never silently replaced

  EXPECT_THROW(sim::Board(with_file(dir_)), std::runtime_error);  // a directory
}

}  // namespace
