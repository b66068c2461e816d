/*
 * Checks the request reader, which is fed buffers of bytes and moves through start line,
 * properties and body until it is complete or in error. Bytes go in through Feed, which collects
 * whatever the reader hands back because it lies beyond the message; ReadFeeds does this for a
 * list of buffers and returns a comparable snapshot. One request keeps its state between buffers,
 * so the order of feeds is part of each case. The numeric states 5 and 6 in the tables are
 * complete and error.
 */
#include "BaseCls/XDTPRequest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "BaseCls/ModuleState.h"
#include "XDTPTestUtil.h"
#include "platform/Module.h"

namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

// Mixes LF and CR LF line ends on purpose; both must end a line.
const std::string kRelayed = "AVSNS\nContent-Length: 3\r\nFromAddr: 1.2.3.4\nFromPort: 99\n\nabc";

TEST(XDTPRequest, ReadsARelayedMessageAndHandsBackWhatFollows) {
  CXDTPRequest r;
  std::string back;
  Feed(r, kRelayed + "XY", back);
  EXPECT_EQ("XY", back);
  EXPECT_EQ(CXDTPRequest::kStateComplete, r.GetState());
  EXPECT_EQ("AVSNS", r.GetCommand());
  EXPECT_EQ("1.2.3.4", r.GetProperty("FROMADDR"));
  EXPECT_EQ(99, r.GetPropertyInt("fromport"));
  EXPECT_EQ(3, r.GetContentLength());
  EXPECT_EQ("abc", r.GetBodyBytes());
  // Zero because the start line ended with a line feed; a first buffer without one makes the whole
  // text a bare command.
  EXPECT_EQ(0, r.IsBareCommand());

  CXDTPRequest exact;
  std::string none;
  Feed(exact, kRelayed, none);
  EXPECT_EQ("", none);
  EXPECT_EQ(CXDTPRequest::kStateComplete, exact.GetState());
}

// The feeds go in order into one new request. The expected values follow the snapshot's field
// order: command, params, properties, body, state, bare, handed-back bytes.
struct ReadCase {
  const char* name;
  std::vector<std::string> feeds;
  RequestSnapshot expected;
};

TEST(XDTPRequest, EdgeCases) {
  // In the case with a leading empty line, "CMD a" is replaced by the next start line, "X: 1",
  // which leaves command "X:" with parameter "1". Negative and absent lengths both mean no body,
  // so what follows the blank line is handed back. The get and got cases decode the same text to
  // "AA" and "AS", which shows that the command picks the decoder and that lower-case get already
  // selects the UTF-8 one.
  const ReadCase cases[] = {
      {"CR LF lines and a CR inside a line",
       {"CM\rD a\r\nK\re: v\rv\r\n\r\nrest"},
       {"CMD", {"a"}, {{"ke", "vv"}}, "", 5, 0, "rest"}},
      {"escaped values", {"C\nA: %25%0A\nB: %%0A\nC:   %20x\n\n"}, {"C", {}, {{"a", "%\n"}, {"b", "%0A"}, {"c", " x"}}, "", 5, 0, ""}},
      {"no blank after the colon", {"C\nContent-Length:2\n\nabZ"}, {"C", {}, {{"content-length", "2"}}, "ab", 5, 0, "Z"}},
      {"a blank before the colon is part of the name",
       {"C\nContent-Length :2\n\nab"},
       {"C", {}, {{"content-length ", "2"}}, "", 5, 0, "ab"}},
      {"no Content-Length", {"C\nX: 1\n\nbody"}, {"C", {}, {{"x", "1"}}, "", 5, 0, "body"}},
      {"Content-Length 0 and negative", {"C\nContent-Length: -4\n\nz"}, {"C", {}, {{"content-length", "-4"}}, "", 5, 0, "z"}},
      {"IsStrCmd skips a zero byte after the body",
       {std::string("C\nContent-Length: 1\nIsStrCmd: 1\n\nb") + std::string(1, '\0') + "next"},
       {"C", {}, {{"content-length", "1"}, {"isstrcmd", "1"}}, "b", 5, 0, "next"}},
      {"IsStrCmd hands back a non-zero byte",
       {"C\nContent-Length: 1\nIsStrCmd: 1\n\nbXnext"},
       {"C", {}, {{"content-length", "1"}, {"isstrcmd", "1"}}, "b", 5, 0, "Xnext"}},
      {"IsStrCmd zero byte in the next buffer",
       {"C\nIsStrCmd: 1\n\n", std::string("\0tail", 5)},
       {"C", {}, {{"isstrcmd", "1"}}, "", 5, 0, "tail"}},
      {"parameters: doubled blank, trailing blank, escapes",
       {"CMD a%20b  c%%d \n\n"},
       {"CMD", {"a b", "", "c%d"}, {}, "", 5, 0, ""}},
      {"GET parameters go through the UTF-8 decoder", {"get %41%zz\n\n"}, {"get", {"AA"}, {}, "", 5, 0, ""}},
      {"other commands use the plain decoder", {"got %41%zz\n\n"}, {"got", {"AS"}, {}, "", 5, 0, ""}},
      {"a start line without a line feed is the whole message", {"NO LF"}, {"NO LF", {}, {}, "", 5, 1, ""}},
      {"a complete message hands back every later buffer", {"NOLF", "more"}, {"NOLF", {}, {}, "", 5, 1, "more"}},
      {"a leading empty line makes each line a start line",
       {"\nCMD a\nX: 1\n\nrest"},
       {"X:", {"1"}, {}, "", 5, 0, "rest"}},
      {"a property line without a colon is an error", {"C\nbad line\nX: 1\n\n"}, {"C", {}, {}, "", 6, 0, ""}},
      {"an error state reads nothing more", {"C\nbad\n", "C2\n\n"}, {"C", {}, {}, "", 6, 0, ""}},
      {"a body spread over buffers", {"C\nContent-Length: 5\n\nab", "c", "deXY"}, {"C", {}, {{"content-length", "5"}}, "abcde", 5, 0, "XY"}},
  };
  for (const ReadCase& c : cases) EXPECT_EQ(c.expected, ReadFeeds(c.feeds)) << c.name;
}

TEST(XDTPRequest, SplittingTheBytesAnywhereAfterTheStartLineGivesTheSameMessage) {
  // The 6 body bytes are "ab", CR, LF and "cd", so line ends inside a body must survive. The zero
  // byte after them is swallowed because IsStrCmd is set.
  const std::string bytes = std::string("AVSNS x%20y\nContent-Length: 6\r\nToAddr: 1.2.3.4\nIsStrCmd: 1\nV: a%0Ab\n\nab\r\ncd") +
                            std::string(1, '\0') + "NEXT";
  const RequestSnapshot whole = ReadFeeds({bytes});
  ASSERT_EQ(5, whole.state);
  ASSERT_EQ("ab\r\ncd", whole.body);
  ASSERT_EQ("NEXT", whole.handedBack);
  // The start line takes 12 bytes with its line feed, so cuts begin at 12, where the first buffer
  // holds all of it.
  const size_t nStartEnd = bytes.find('\n') + 1;
  for (size_t i = nStartEnd; i < bytes.size(); ++i) {
    EXPECT_EQ(whole, ReadFeeds({bytes.substr(0, i), bytes.substr(i)})) << "split at " << i;
    for (size_t j = i + 1; j < bytes.size(); j += 3)
      ASSERT_EQ(whole, ReadFeeds({bytes.substr(0, i), bytes.substr(i, j - i), bytes.substr(j)})) << "split at " << i << "," << j;
  }
  // Cut inside the start line, the first part is the whole message and the rest comes back as it is.
  for (size_t i = 1; i < nStartEnd; ++i) {
    const RequestSnapshot s = ReadFeeds({bytes.substr(0, i), bytes.substr(i)});
    // The text is not divided into parameters or decoded: for i = 11 the command is "AVSNS x%20y",
    // blank and escape included.
    EXPECT_EQ(bytes.substr(0, i), s.command);
    EXPECT_EQ(1, s.bare);
    EXPECT_EQ(bytes.substr(i), s.handedBack);
  }
}

TEST(XDTPRequest, AnAnnouncedLengthAloneAllocatesNothing) {
  {
    // Above the limit: refused outright.
    std::string msg = "AVSNS\nContent-Length: 2000000000\n\n";
    // Pads the message to 100 bytes: 34 of header and 66 of body.
    msg += std::string(100 - msg.size(), 'b');
    CXDTPRequest r;
    std::string back;
    Feed(r, msg, back);
    EXPECT_EQ(CXDTPRequest::kStateError, r.GetState());
    EXPECT_EQ(nullptr, r.GetBodyData());
  }
  {
    // Within the limit: the body grows with what arrives, never to the announced size at once.
    std::string msg = "AVSNS\nContent-Length: 10000000\n\n";
    msg += std::string(100 - msg.size(), 'b');
    CXDTPRequest r;
    std::string back;
    Feed(r, msg, back);
    EXPECT_EQ(CXDTPRequest::kStateBody, r.GetState());
    // GetBody hands out a counted reference, which Adopt takes over and releases at the end of the
    // block.
    CRefPtr<CRefBuffer> body = CRefPtr<CRefBuffer>::Adopt(r.GetBody());
    ASSERT_TRUE(body);
    // The header takes 32 bytes here, so 68 body bytes have arrived out of the 10000000 announced.
    EXPECT_EQ(static_cast<int32_t>(msg.size() - msg.find("\n\n") - 2), body->m_nLength);
    EXPECT_LE(body->m_nCapacity, 1024);
  }
}

TEST(XDTPRequest, ABodyLargerThanTheInputBufferIsReadWhole) {
  // A buffer-sized command once got a body as large as the input buffer, and the rest of its body came
  // back as if it were the next message.
  const std::string body(12000, 'q');
  const std::string msg = "MSG\nContent-Length: 12000\n\n" + body + "AFTER";
  std::vector<std::string> feeds;
  // The message has 12032 bytes, so there are three buffers of 4000 and one of 32. The last
  // carries the final 27 body bytes and "AFTER".
  for (size_t i = 0; i < msg.size(); i += 4000) feeds.push_back(msg.substr(i, 4000));
  const RequestSnapshot s = ReadFeeds(feeds);
  EXPECT_EQ(5, s.state);
  EXPECT_EQ(body, s.body);
  EXPECT_EQ("AFTER", s.handedBack);
}

TEST(XDTPRequest, ResetForgetsAPartialLine) {
  CXDTPRequest r;
  std::string back;
  // "Partial-li" has no line feed yet, so the reader holds it as a pending line.
  Feed(r, "CMD\nPartial-li", back);
  EXPECT_EQ(CXDTPRequest::kStateProperties, r.GetState());
  EXPECT_GT(r.GetPendingLineLength(), 0);
  r.Reset();
  EXPECT_EQ(0, r.GetPendingLineLength());
  // If the pending text survived Reset, it would be joined to this start line and the command
  // would not be "NEW".
  Feed(r, "NEW\nK: v\n\n", back);
  EXPECT_EQ("NEW", r.GetCommand());
  EXPECT_EQ("v", r.GetProperty("k"));
  EXPECT_EQ(0, r.GetBodyReceived());
}

TEST(XDTPRequest, ALineBeyondTheLimitIsAnError) {
  CXDTPRequest r;
  std::string back;
  Feed(r, "CMD\nName: ", back);
  const std::string chunk(64 * 1024, 'v');
  // Up to limit / chunk + 1 chunks without a line feed are fed, which together are longer than the
  // limit whatever its value. The loop ends early once the reader is in state 6.
  for (int i = 0; i <= CXDTPMessage::kMaxLineLength / static_cast<int>(chunk.size()) && r.GetState() != 6; ++i) Feed(r, chunk, back);
  EXPECT_EQ(CXDTPRequest::kStateError, r.GetState());
  // The error also drops the text collected for the overlong line.
  EXPECT_EQ(0, r.GetPendingLineLength());
}

// Records reports in place of the normal handling, so a test can check their text and number.
struct ReportingRequest : CXDTPRequest {
  std::vector<std::pair<std::string, int>> reports;
  void Report(const std::string& text, const char* file, int line) override {
    EXPECT_STREQ("XDTPRequest", file);
    reports.emplace_back(text, line);
  }
};

TEST(XDTPRequest, ABadPropertyLineIsReported) {
  ReportingRequest r;
  std::string back;
  Feed(r, "C\nno colon\n\n", back);
  // Exactly one report, although a blank line follows the bad one: the error state reads no
  // further. The assert also guards the index below.
  ASSERT_EQ(1u, r.reports.size());
  EXPECT_EQ("***Process prop Is Error", r.reports[0].first);
  EXPECT_EQ(271, r.reports[0].second);
}

// The whole name must match, in upper case, so "Get" and "HTTP/2" fail.
TEST(XDTPRequest, BufferSizedCommandsCompareWithCase) {
  for (const char* p : {"MSG", "DUPF", "DDNF", "GET", "HTTP/1.0", "HTTP/1.1"}) EXPECT_TRUE(CXDTPRequest::IsBufferSizedCommand(p)) << p;
  for (const char* p : {"msg", "Get", "AVSNS", "HTTP/2", ""}) EXPECT_FALSE(CXDTPRequest::IsBufferSizedCommand(p)) << p;
}

TEST(XDTPRequest, EveryCallWritesTheBeginLineWhileAnAppIsCurrent) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a drive c: mapped to a folder of its own (not on Windows)";
#else
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "kestro-xdtp-log";
  fs::create_directories(dir);
  const char* pOld = std::getenv("KESTRO_DRIVE_C");
  // Copied before setenv, which may invalidate the text getenv returned. Afterwards pOld only
  // tells whether the variable was set at all.
  const std::string strOld = pOld ? pOld : "";
  setenv("KESTRO_DRIVE_C", dir.string().c_str(), 1);
  const std::string strLog = platform::MapDrivePath("c://ostrelAV.log");
  // Starts the log empty, so lines left by an earlier run cannot change the count.
  std::ofstream(strLog, std::ios::trunc).close();
  {
    // With an app current, two calls must write two lines. The block below makes one more call
    // without an app, which must add none, so the total stays 2.
    CModuleStateGuard app(true);
    CXDTPRequest r;
    std::string back;
    Feed(r, "C\n", back);
    Feed(r, "\n", back);
  }
  {
    CModuleStateGuard noApp(false);
    CXDTPRequest r;
    std::string back;
    Feed(r, "C\n\n", back);
  }
  std::ifstream in(strLog);
  std::string line;
  int nLines = 0;
  while (std::getline(in, line)) {
    ++nLines;
    EXPECT_NE(std::string::npos, line.find(" : Begin ProcessDataStream")) << line;
  }
  EXPECT_EQ(2, nLines);
  if (pOld)
    setenv("KESTRO_DRIVE_C", strOld.c_str(), 1);
  else
    unsetenv("KESTRO_DRIVE_C");
  // The error_code overload keeps a failed cleanup from throwing out of the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
#endif
}

}  // namespace
