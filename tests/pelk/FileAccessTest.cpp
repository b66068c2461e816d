/*
 * Checks file access on real files in a fresh temporary folder, from a sparse file past 4 GiB down
 * to calls on an object that never opened. Each test writes through the class, closes it and then
 * reads the disk back by other means, so that a wrong position or length can't hide behind the
 * class's own answers. Seek takes an origin first, 0 for the start and 1 for the end, then a
 * signed offset.
 */
#include "pelk/file/FileAccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps test runs that overlap in time out of each other's folder.
    m_dir = fs::temp_directory_path() / ("kestro_fa_" + std::to_string(rd()));
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    // With an error code a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  std::string PathOf(const char* name) const { return (m_dir / name).string(); }
  static std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path m_dir;
};

TEST_F(FileAccessTest, SparseFileBeyond4GiBReportsFullLengthAndRewinds) {
  const std::string path = PathOf("sparse.bin");
  {
    std::ofstream out(path, std::ios::binary);
    out.put('K');
  }
  const uint64_t kLength = 5ull * 1024 * 1024 * 1024 + 3;  // 5368709123
  std::error_code ec;
  fs::resize_file(path, kLength, ec);
  if (ec) GTEST_SKIP() << "file system cannot hold a sparse 5 GiB file: " << ec.message();

  CFileAccess file;
  ASSERT_EQ(file.Open(path.c_str(), 0), 1);
  EXPECT_EQ(file.GetLength(), 5368709123LL);
  char c = 0;
  EXPECT_EQ(file.Read(&c, 1), 1);
  EXPECT_EQ(c, 'K');
  // A position past 4 GiB is reachable and reads the hole as zeros.
  EXPECT_EQ(file.Seek(1, -2), 0);
  // Filled with ones, so the zeros checked below must come from the read. The seek stopped 2 bytes
  // before the end, so a request for 4 returns 2.
  char tail[4] = {1, 1, 1, 1};
  EXPECT_EQ(file.Read(tail, 4), 2);
  EXPECT_EQ(tail[0], 0);
  EXPECT_EQ(tail[1], 0);
}

TEST_F(FileAccessTest, OverwritesInPlaceFromEndAndFromStart) {
  const std::string path = PathOf("rec.bin");
  std::vector<char> first(100), record(19, 'R'), patch(5, 'P');
  for (int i = 0; i < 100; ++i) first[i] = static_cast<char>(i);

  CFileAccess file;
  ASSERT_EQ(file.OpenWrite(path.c_str()), 1);
  EXPECT_EQ(file.Write(first.data(), 100), 100);
  // 19 bytes back from the end of 100 is offset 81, where the expected copy is patched too.
  EXPECT_EQ(file.Seek(1, -19), 0);
  EXPECT_EQ(file.Write(record.data(), 19), 19);
  file.Close();

  std::vector<char> expect = first;
  std::copy(record.begin(), record.end(), expect.begin() + 81);
  EXPECT_EQ(ReadAll(path), expect);

  // Mode 1 must keep the existing content: 5 bytes written at 40 leave the length at 100.
  ASSERT_EQ(file.Open(path.c_str(), 1), 1);
  EXPECT_EQ(file.Seek(0, 40), 0);
  EXPECT_EQ(file.Write(patch.data(), 5), 5);
  EXPECT_EQ(file.GetLength(), 100);
  file.Close();

  std::copy(patch.begin(), patch.end(), expect.begin() + 40);
  EXPECT_EQ(ReadAll(path), expect);
}

TEST_F(FileAccessTest, TruncateCutsAnOpenFile) {
  const std::string path = PathOf("cut.bin");
  CFileAccess file;
  ASSERT_EQ(file.OpenWrite(path.c_str()), 1);
  std::vector<char> data(64, 'x');
  EXPECT_EQ(file.Write(data.data(), 64), 64);
  EXPECT_EQ(file.Truncate(10), 0);
  EXPECT_EQ(file.GetLength(), 10);
  file.Close();
  EXPECT_EQ(fs::file_size(path), 10u);
}

TEST_F(FileAccessTest, EveryOperationAfterAFailedOpenIsHarmless) {
  CFileAccess file;
  EXPECT_EQ(file.Open(PathOf("missing.bin").c_str(), 0), 0);
  EXPECT_EQ(file.Open(PathOf("missing.bin").c_str(), 1), 0);
  EXPECT_EQ(file.OpenWrite((m_dir / "no" / "such" / "dir.bin").string().c_str()), 0);
  EXPECT_EQ(file.IsOpen(), 0);
  char buf[8] = {};
  EXPECT_EQ(file.Read(buf, 8), 0);
  EXPECT_EQ(file.Write(buf, 8), 0);
  EXPECT_EQ(file.GetLength(), 0);
  EXPECT_EQ(file.SeekToEdge(1), -1);
  EXPECT_EQ(file.Seek(0, 5), -1);
  EXPECT_EQ(file.Flush(), -1);
  EXPECT_EQ(file.Truncate(0), -1);
  file.Close();
  // Neither mode of Open may create a missing file.
  EXPECT_FALSE(fs::exists(PathOf("missing.bin")));
}

}  // namespace
