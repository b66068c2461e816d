/*
 * Checks the logger through the files it leaves behind: the tests write lines, read the file back,
 * split it and match the lines against a pattern of help path, time and text. The fixture gives
 * each test its own folder and a fixed help path, and a CModuleStateGuard on the writing thread
 * decides whether there is an app to log for. The last two tests work without the fixture, on the
 * default log path and on the scrambled writer.
 */
#include "BaseCls/AVLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "BaseCls/ModuleState.h"
#include "platform/Module.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Text mode on Windows writes CR LF; the lines are the same.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      // The marker makes an unterminated last line fail the pattern match, where a plain split
      // would hide the lost newline.
      lines.push_back(s.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Puts a backslash before each regex metacharacter, so that Kestro.HLP becomes Kestro\.HLP and its
// dot matches only a dot.
std::string EscapeRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

class AVLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's address and the test name keep the folders of different tests apart.
    m_dir = fs::temp_directory_path() / ("kestro-avlog-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir);
    m_strLog = (m_dir / "test.log").string();
    platform::SetHelpFilePathOverride("/opt/kestro/Kestro.HLP");
  }
  void TearDown() override {
    platform::SetHelpFilePathOverride("");
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  CAVLog& Logger() {
    // A fresh CAVLog points at its default path, so the tests reach it through here; calling again
    // also undoes an earlier SetPath.
    m_log.SetPath(m_strLog);
    return m_log;
  }
  std::regex LinePattern(const std::string& strText) const {
    return std::regex("^" + EscapeRegex("/opt/kestro/Kestro.HLP") + R"(:  \d\d/\d\d/\d{4} \d\d:\d\d:\d\d : )" +
                      EscapeRegex(strText) + "$");
  }

  fs::path m_dir;
  std::string m_strLog;
  CAVLog m_log;
};

TEST_F(AVLogTest, ALineHoldsHelpPathTimeAndText) {
  CModuleStateGuard state(true);
  Logger().Log("x=%d", 5);
  const auto lines = SplitLines(ReadFile(m_strLog));
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0], LinePattern("x=5"))) << lines[0];
}

TEST_F(AVLogTest, TextIsCutTo2999CharactersAndLogTextNeverFormats) {
  CModuleStateGuard state(true);
  const std::string strLong(5000, 'q');
  Logger().Log("%s", strLong.c_str());
  Logger().LogText("100%d %s");
  // The cut applies to LogText too: 5004 characters come back as 2999 and the tail is gone.
  Logger().LogText(strLong + "tail");
  const auto lines = SplitLines(ReadFile(m_strLog));
  ASSERT_EQ(3u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0], LinePattern(std::string(2999, 'q'))));
  EXPECT_TRUE(std::regex_match(lines[1], LinePattern("100%d %s"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], LinePattern(std::string(2999, 'q'))));
}

TEST_F(AVLogTest, NothingIsWrittenWithoutAnAppObjectAPathOrAFormat) {
  {
    CModuleStateGuard noApp(false);
    Logger().Log("no app %d", 1);
    Logger().LogText("no app");
  }
  {
    CModuleStateGuard state(true);
    Logger().Log(nullptr);
    m_log.SetPath("");
    // Uses m_log directly, since Logger() would set the path again.
    m_log.Log("no path");
  }
  std::thread([&] {
    // A thread without a state of its own sees the base state; without an app there it writes nothing.
    platform::SetBaseStateHasApp(false);
    Logger().Log("library thread");
    // Set back before the thread ends, because the base state is shared beyond this test.
    platform::SetBaseStateHasApp(true);
  }).join();
  EXPECT_FALSE(fs::exists(m_strLog) && fs::file_size(m_strLog) > 0);
}

TEST_F(AVLogTest, LinesOfTwoLoggersOnEightThreadsNeverMix) {
  CAVLog other;
  other.SetPath(m_strLog);
  // Sets the path before the threads start, so they only log and never change the path under each
  // other.
  Logger();
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (CAVLog* p : {&m_log, &other}) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([p, t] {
        CModuleStateGuard state(true);
        for (int i = 0; i < kLines; ++i) p->Log("thread %d line %d %s", t, i, "payload-payload-payload-payload");
      });
    }
  }
  for (auto& t : threads) t.join();
  const auto lines = SplitLines(ReadFile(m_strLog));
  // Two loggers with 4 threads of 500 lines each make 4000; a lost line shows here, a mixed one in
  // the pattern check.
  ASSERT_EQ(2u * kThreads * kLines, lines.size());
  const std::regex pattern("^" + EscapeRegex("/opt/kestro/Kestro.HLP") +
                           R"(:  \d\d/\d\d/\d{4} \d\d:\d\d:\d\d : thread [0-3] line \d+ payload-payload-payload-payload$)");
  size_t nBad = 0;
  for (const std::string& line : lines) {
    if (!std::regex_match(line, pattern) && nBad++ < 3) ADD_FAILURE() << "broken line: " << line;
  }
  EXPECT_EQ(0u, nBad);
}

TEST(AVLogFile, ConstructionEmptiesTheLogFile) {
#if !defined(_WIN32)
  // A folder of our own for drive c:, so other test processes cannot write into the file meanwhile.
  const fs::path dir = fs::temp_directory_path() / "kestro-avlog-drive";
  fs::create_directories(dir);
  const char* pOld = std::getenv("KESTRO_DRIVE_C");
  // Copied because setenv may invalidate the string that getenv returned; afterwards pOld serves
  // only to tell whether the variable was set.
  const std::string strOld = pOld ? pOld : "";
  setenv("KESTRO_DRIVE_C", dir.string().c_str(), 1);
#endif
  const std::string strPath = platform::MapDrivePath(CAVLog::kDefaultPath);
  {
    std::ofstream out(strPath, std::ios::binary);
    out << "old-marker-kestro\n";
  }
  CAVLog log;
  EXPECT_EQ(CAVLog::kDefaultPath, log.GetPath());
  const std::string strContent = ReadFile(strPath);
  // On Windows the real default path is used and another process may log into it, so only the
  // marker is checked there.
  EXPECT_EQ(std::string::npos, strContent.find("old-marker-kestro"));
#if !defined(_WIN32)
  EXPECT_TRUE(strContent.empty());
  if (pOld)
    setenv("KESTRO_DRIVE_C", strOld.c_str(), 1);
  else
    unsetenv("KESTRO_DRIVE_C");
  std::error_code ec;
  fs::remove_all(dir, ec);
#endif
}

TEST(AVLogFile, ScrambledLinesAppendAndUnscrambleToTheText) {
  const fs::path dir = fs::temp_directory_path() / "kestro-avlog-writers";
  fs::create_directories(dir);
  const std::string strPath = (dir / "scrambled.bin").string();
  fs::remove(strPath);  // the writer appends; a file left by an earlier run would count
  AppendScrambledLine(strPath, "abc");
  AppendScrambledLine(strPath, "de");
  // Five bytes for abc with CR LF and four for de with CR LF: nothing else is stored per line.
  ASSERT_EQ(9u, std::ifstream(strPath, std::ios::binary | std::ios::ate).tellg());
  std::ifstream in(strPath, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One call over the whole file restores both lines, so unscrambling does not need to know where
  // a line starts.
  ScrambleBytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  EXPECT_EQ("abc\r\nde\r\n", raw);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
