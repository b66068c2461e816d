// The five file exports end to end over real UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/AVModuleApp.h"
#include "core/KestroExports.h"
#include "pelk/file/FileTransfer.h"
#include "pelk/file/FileTransferCore.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
// Runs the file exports by session name inside one process. A fixture test opens a receiver "rx"
// and a sender "tx" on neighbouring UDP ports, starts the send with File_Conect, polls File_IsDone
// or File_GetPercent, and then judges the result by the files on disk. The sessions sit in the
// list of GetTheApp() and the prompt handler is process-wide too, so whatever a test leaves behind
// would reach the next one. kChunk is the unit of resuming: a partial file is a whole number of
// chunks followed by a 19-byte record.
constexpr uint64_t kChunk = 2097152;

// Runs the predicate on the calling thread and returns false only after a failed check past the
// deadline, so callers must assert the result. The steady clock keeps the limit independent of the
// platform clock that one test replaces.
bool WaitUntil(const std::function<bool()>& pred, int nSeconds = 120) {
  // A guard against a hang, not a speed check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fixed seed gives the same bytes on each run, and random content makes a lost, swapped or
// zeroed chunk show up in a whole-file comparison.
Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// Opening for output truncates an existing file, so a partial file can be rewritten under the same
// name. The stream closes on return, which flushes the data before a transfer opens the file.
void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A file that cannot be opened reads as an empty vector, so an empty result does not prove that
// the file exists.
Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The start is a random even port from 21000 to 50998, chosen once per process. Steps of two leave
// the odd neighbour free: a call that returns 21000 reserves 21001 for the sender, and the next
// returns 21002.
int NextPort() {
  static std::atomic<int> s_port{[] {
    std::random_device rd;
    return 21000 + static_cast<int>(rd() % 15000) * 2;
  }()};
  return s_port.fetch_add(2);
}

// Answers the resume question from the test; records every question.
class ScriptedPrompt {
 public:
  // The handler captures this object, so the prompt must be in place before the connection that
  // raises the question and must outlive it.
  explicit ScriptedPrompt(platform::PromptAnswer answer) : m_answer(answer) {
    platform::SetPromptHandler([this](const std::string& text, const std::string&) {
      std::unique_lock<std::mutex> lock(m_lock);
      // The text is recorded before the wait, so Count() reaches 1 while the question is still
      // unanswered.
      m_texts.push_back(text);
      m_cv.notify_all();
      // Waiting gives up m_lock, which lets Texts() and Release() run on the test's thread while
      // the question is held.
      m_cv.wait(lock, [&] { return !m_hold; });
      return m_answer;
    });
  }
  // Releases first, since a handler still held would otherwise wait on a condition variable that
  // is about to be destroyed.
  ~ScriptedPrompt() {
    Release();
    platform::SetPromptHandler(nullptr);
  }
  // Takes effect only for questions that have not yet passed the wait, so call it before
  // connecting.
  void Hold() {
    std::lock_guard<std::mutex> g(m_lock);
    m_hold = true;
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_lock);
    m_hold = false;
    m_cv.notify_all();
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_texts;
  }
  size_t Count() { return Texts().size(); }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::string> m_texts;
  platform::PromptAnswer m_answer;
  bool m_hold = false;
};

class FileExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    m_dir = fs::temp_directory_path() / ("kestro_fx_" + std::to_string(rd()));
    m_save = m_dir / "save";
    fs::create_directories(m_save);
    m_recvPort = NextPort();
    m_sendPort = m_recvPort + 1;
  }
  // Closes both sessions before deleting the folder they read from and write to. Closing a name
  // that a test has already closed does nothing, and the error code keeps a failed removal from
  // throwing.
  void TearDown() override {
    File_Close("tx");
    File_Close("rx");
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  fs::path Source(const std::string& name, const Bytes& b) {
    const fs::path p = m_dir / name;
    WriteFile(p, b);
    return p;
  }
  // The receiver is opened first so that its port is bound before a test connects to it. The
  // sender gets no save folder.
  void OpenBoth() {
    File_CreateTrans("rx", m_save.string().c_str(), 0, 0, m_recvPort);
    File_CreateTrans("tx", "", 0, 0, m_sendPort);
  }
  // The flag picks the side: 1 asks about sending, 0 about receiving. Both are needed because the
  // two ends finish at different moments.
  bool BothDone() { return File_IsDone("tx", 1) && File_IsDone("rx", 0); }
  bool AnyPartial() {
    for (auto& e : fs::directory_iterator(m_save)) {
      // extension() yields only the last suffix, so "res.bin.TPELK" matches and the finished
      // "res.bin" does not.
      if (e.path().extension() == ".TPELK") return true;
    }
    return false;
  }

  fs::path m_dir, m_save;
  int m_recvPort = 0, m_sendPort = 0;
};

TEST_F(FileExportsTest, LoopbackTransferArrivesWholeAndStaysDoneAfterTheSenderCloses) {
  // 4194311 bytes: two whole chunks and a tail of 7, so the short last chunk is covered as well.
  const Bytes src = RandomBytes(2 * kChunk + 7, 1);
  const fs::path p = Source("loop.bin", src);
  OpenBoth();
  ASSERT_EQ(File_Conect("tx", p.string().c_str(), "127.0.0.1", m_recvPort), 1);
  ASSERT_TRUE(WaitUntil([&] { return BothDone(); }));
  EXPECT_EQ(ReadFile(m_save / "loop.bin"), src);
  EXPECT_FALSE(AnyPartial());
  EXPECT_FLOAT_EQ(File_GetPercent("tx", 1), 1.0f);
  EXPECT_FLOAT_EQ(File_GetPercent("rx", 0), 1.0f);
  EXPECT_FLOAT_EQ(File_GetPercent("rx", 7), File_GetPercent("rx", 1)) << "any non-zero flag means the sender";

  File_Close("tx");
  // The receiver notices the close; its completed result stays.
  CFileTransferSession* pRx = GetTheApp().m_FileTransferList.FindTrans("rx");
  ASSERT_NE(pRx, nullptr);
  // Without this wait the checks below could run before the receiver has seen the close, and would
  // prove nothing about the kept result.
  ASSERT_TRUE(WaitUntil([&] { return pRx->IsConnected() == 0; }));
  EXPECT_EQ(File_IsDone("rx", 0), 1);
  EXPECT_FLOAT_EQ(File_GetPercent("rx", 0), 1.0f);
}

TEST_F(FileExportsTest, EmptyFileAndNamesThatAreNotListed) {
  const fs::path p = Source("empty.bin", {});
  OpenBoth();
  ASSERT_EQ(File_Conect("tx", p.string().c_str(), "127.0.0.1", m_recvPort), 1);
  ASSERT_TRUE(WaitUntil([&] { return BothDone(); }));
  // Existence is checked separately, because ReadFile would return the same empty vector for a
  // missing file.
  EXPECT_TRUE(fs::exists(m_save / "empty.bin"));
  EXPECT_EQ(fs::file_size(m_save / "empty.bin"), 0u);

  EXPECT_EQ(File_Conect("nobody", p.string().c_str(), "127.0.0.1", m_recvPort), 0);
  EXPECT_FLOAT_EQ(File_GetPercent("nobody", 1), 0.0f);
  EXPECT_EQ(File_IsDone("nobody", 0), 0);
  File_Close("nobody");
  // Names match without regard to case.
  EXPECT_EQ(File_IsDone("RX", 0), 1);
}

TEST_F(FileExportsTest, ConnectReturnsZeroWhenTheSendCannotStart) {
  OpenBoth();
  EXPECT_EQ(File_Conect("tx", (m_dir / "missing.bin").string().c_str(), "127.0.0.1", m_recvPort), 0);
  EXPECT_EQ(File_Conect("tx", m_dir.string().c_str(), "127.0.0.1", m_recvPort), 0) << "a folder is not sent";
  EXPECT_FALSE(AnyPartial());
}

TEST_F(FileExportsTest, DuplicateNamesAreAllClosed) {
  CFileTransferList& list = GetTheApp().m_FileTransferList;
  // The list is shared by the whole process, so the counts are compared with this starting value
  // and not with zero.
  const size_t before = list.GetCount();
  File_CreateTrans("dup", "", 0, 0, NextPort());
  File_CreateTrans("Dup", "", 0, 0, NextPort());
  ASSERT_EQ(list.GetCount(), before + 2);
  CFileTransferSession* pFirst = list.FindTrans("dup");
  ASSERT_NE(pFirst, nullptr);
  EXPECT_EQ(pFirst->m_strName, "dup") << "the first listed wins";
  File_Close("DUP");
  EXPECT_EQ(list.GetCount(), before) << "both entries are gone, not only the first";
  EXPECT_EQ(list.FindTrans("dup"), nullptr);
  const fs::path p = Source("d.bin", Bytes(10, 1));
  // The source file exists, so the 0 can only come from the name no longer being listed.
  EXPECT_EQ(File_Conect("dup", p.string().c_str(), "127.0.0.1", m_recvPort), 0);
}

// A partial file left by an earlier transfer: the first two chunks hold zeros and a valid record
// follows, so a resumed result (zeros, then the source from the record on) differs from a new one.
TEST_F(FileExportsTest, ResumeQuestionDecidesBetweenResumingAndStartingAnew) {
  const uint64_t size = 3 * kChunk + 5;
  const Bytes src = RandomBytes(size, 3);
  const fs::path p = Source("res.bin", src);
  // Two chunks of zeros and 19 bytes for the record, 4194323 in all. The record goes in at offset
  // 4194304 and states that same number as the bytes already written.
  Bytes partial(2 * kChunk + 19, 0);
  EncodeResumeRecord(size, 2 * kChunk, partial.data() + 2 * kChunk);

  Bytes resumed = src;
  std::fill(resumed.begin(), resumed.begin() + 2 * kChunk, 0);

  struct Case {
    platform::PromptAnswer answer;
    const Bytes* expect;
  };
  // Cancel must act like No: the old partial is discarded and the whole source is sent.
  const Case cases[] = {{platform::PromptAnswer::Yes, &resumed},
                        {platform::PromptAnswer::No, &src},
                        {platform::PromptAnswer::Cancel, &src}};
  for (const Case& c : cases) {
    ScriptedPrompt prompt(c.answer);
    // Written anew for each answer, since a completed transfer leaves no partial file.
    WriteFile(m_save / "res.bin.TPELK", partial);
    OpenBoth();
    ASSERT_EQ(File_Conect("tx", p.string().c_str(), "127.0.0.1", m_recvPort), 1);
    ASSERT_TRUE(WaitUntil([&] { return BothDone(); }));
    ASSERT_EQ(prompt.Count(), 1u);
    EXPECT_EQ(prompt.Texts()[0], "是否断点续传？选择否将重新下载！");
    EXPECT_TRUE(ReadFile(m_save / "res.bin") == *c.expect) << static_cast<int>(c.answer);
    EXPECT_FALSE(AnyPartial());
    // Both names and ports are used again in the next round. The finished file goes too, so that a
    // later comparison cannot pass on an old result.
    File_Close("tx");
    File_Close("rx");
    fs::remove(m_save / "res.bin");
  }
}

TEST_F(FileExportsTest, ClosingWhileTheQuestionIsPendingReturnsAndTakesANewFile) {
  const uint64_t size = kChunk + 100;
  const fs::path p = Source("q.bin", RandomBytes(size, 4));
  Bytes partial(kChunk, 0);
  uint8_t rec[19];
  EncodeResumeRecord(size, kChunk, rec);
  partial.insert(partial.end(), rec, rec + 19);
  WriteFile(m_save / "q.bin.TPELK", partial);

  ScriptedPrompt prompt(platform::PromptAnswer::Yes);
  prompt.Hold();
  OpenBoth();
  ASSERT_EQ(File_Conect("tx", p.string().c_str(), "127.0.0.1", m_recvPort), 1);
  // From here the question is open and its handler is blocked until Release, which comes only
  // after both closes. A close that waited for the answer would therefore hang the test.
  ASSERT_TRUE(WaitUntil([&] { return prompt.Count() == 1; }));
  File_Close("rx");  // must not wait for the user
  File_Close("tx");
  prompt.Release();
  // The answer is Yes, but it arrives after both sessions are closed, so no finished file may
  // appear.
  EXPECT_FALSE(fs::exists(m_save / "q.bin"));
}

TEST_F(FileExportsTest, CloseDuringALargeSendEndsItAndFreesThePort) {
  const Bytes src = RandomBytes(50 * 1024 * 1024, 5);
  const fs::path p = Source("big.bin", src);
  OpenBoth();
  ASSERT_EQ(File_Conect("tx", p.string().c_str(), "127.0.0.1", m_recvPort), 1);
  ASSERT_TRUE(WaitUntil([&] { return File_GetPercent("rx", 0) > 0.0f; }));
  File_Close("tx");
  EXPECT_EQ(File_IsDone("tx", 1), 0);
  // The receiver's fraction falls back to 0 once it gives up the broken transfer. The second
  // condition ends the wait if the transfer completed first, and the next check then fails.
  ASSERT_TRUE(WaitUntil([&] { return File_GetPercent("rx", 0) == 0.0f || File_IsDone("rx", 0); }));
  EXPECT_EQ(File_IsDone("rx", 0), 0);
  // The partial file keeps a valid last record.
  const Bytes part = ReadFile(m_save / "big.bin.TPELK");
  // The close may come before a chunk is on disk, in which case there is no record to check. With
  // one chunk written, the size is 2097152 + 19 = 2097171.
  if (part.size() >= kChunk + 19) {
    PelkResumeRecord r{};
    ASSERT_TRUE(DecodeResumeRecord(part.data() + part.size() - 19, &r));
    EXPECT_EQ(uint64_t{r.nWritten} + 19, part.size());
    EXPECT_EQ(uint64_t{r.nSize}, src.size());
  }
  // The sender's port can be bound again: a new session there completes a small transfer.
  File_CreateTrans("tx", "", 0, 0, m_sendPort);
  const fs::path small = Source("small.bin", Bytes(3000, 9));
  ASSERT_EQ(File_Conect("tx", small.string().c_str(), "127.0.0.1", m_recvPort), 1);
  ASSERT_TRUE(WaitUntil([&] { return BothDone(); }));
  EXPECT_EQ(ReadFile(m_save / "small.bin"), Bytes(3000, 9));
}

}  // namespace

namespace {

TEST_F(FileExportsTest, ABrokenTransferLeavesARecordThatAResumeContinues) {
  // Closed by the sender once two whole chunks are on disk; the record follows the last whole chunk.
  const uint64_t size = 12 * kChunk + 3;
  const Bytes src = RandomBytes(size, 8);
  const fs::path p = Source("brk.bin", src);
  const fs::path partial = m_save / "brk.bin.TPELK";
  OpenBoth();
  ASSERT_EQ(File_Conect("tx", p.string().c_str(), "127.0.0.1", m_recvPort), 1);
  // The partial file may not exist yet, and the error code turns that into another poll instead of
  // an exception. A finished transfer also ends the wait, so a run that was too fast fails at once
  // with its own message.
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    const auto n = fs::file_size(partial, ec);
    return (!ec && n >= 2 * kChunk + 19) || File_IsDone("rx", 0);
  }));
  File_Close("tx");
  ASSERT_EQ(File_IsDone("rx", 0), 0) << "the transfer outran the break";
  // Wait until the receiver has dropped the transfer before reading the file, as it may still be
  // writing until then.
  ASSERT_TRUE(WaitUntil([&] { return File_GetPercent("rx", 0) == 0.0f; }));
  const Bytes part = ReadFile(partial);
  ASSERT_GE(part.size(), 2 * kChunk + 19);
  ASSERT_EQ((part.size() - 19) % kChunk, 0u);
  PelkResumeRecord r{};
  ASSERT_TRUE(DecodeResumeRecord(part.data() + part.size() - 19, &r));
  EXPECT_EQ(uint64_t{r.nWritten}, part.size() - 19);
  EXPECT_EQ(uint64_t{r.nSize}, size);

  // Installed only now, so the count of 1 below belongs to the resumed transfer alone.
  ScriptedPrompt prompt(platform::PromptAnswer::Yes);
  File_CreateTrans("tx", "", 0, 0, m_sendPort);
  ASSERT_EQ(File_Conect("tx", p.string().c_str(), "127.0.0.1", m_recvPort), 1);
  ASSERT_TRUE(WaitUntil([&] { return BothDone(); }));
  EXPECT_EQ(prompt.Count(), 1u);
  // The kept chunks hold real source data here, so a resume at a wrong offset would show as a
  // difference.
  EXPECT_EQ(ReadFile(m_save / "brk.bin"), src);
  EXPECT_FALSE(AnyPartial());
}

TEST_F(FileExportsTest, ConnectToASilentPortFailsAtTheConnectTimeOut) {
  platform::ScopedFakeClock clock(5000);
  const fs::path p = Source("s.bin", Bytes(10, 1));
  // Only the sender is opened, so nothing in this test answers on m_recvPort.
  File_CreateTrans("tx", "", 0, 0, m_sendPort);
  std::atomic<int> result{-1};
  std::atomic<uint32_t> endedAt{0};
  // The connect blocks until its time-out, and this thread has to move the fake clock meanwhile.
  std::thread t([&] {
    const int n = File_Conect("tx", p.string().c_str(), "127.0.0.1", m_recvPort);
    // Stored before result, which is what ends the loop below, so the end time is set by the time
    // it is read.
    endedAt = clock->NowMs();
    result = n;
  });
  // Fake time runs ahead of the waiting thread; what counts is the time at which the call ended.
  while (result.load() < 0) {
    clock->Advance(20);
    std::this_thread::yield();
  }
  t.join();
  File_Close("tx");  // its threads read the fake clock; they end before it goes
  EXPECT_EQ(result.load(), 0);
  // The clock started at 5000, so the call must have ended at 14500 or later.
  EXPECT_GE(endedAt.load() - 5000u, 9500u) << "not before the connect time-out";
}

TEST(FileTransferEndpoint, PlainStreamAndChannelZeroNeverTravelOnAFileLink) {
  CPelkFileTransfer a, b;
  const int port = NextPort();
  ASSERT_TRUE(b.Open(nullptr, port));
  ASSERT_TRUE(a.Open(nullptr, port + 1));
  ASSERT_EQ(a.Connect("127.0.0.1", port, 1), 1);
  const uint8_t data[16] = {1, 2, 3};
  // Called through the base class, so the refusal is checked for code that holds the endpoint as a
  // plain link. Channel 0 is refused as well, and channel 1 accepts the same bytes.
  EXPECT_EQ(static_cast<CPelkLink&>(a).Send(data, 16), 0);
  EXPECT_EQ(a.GetChannelApi()->Send(0, data, 16), 0);
  EXPECT_EQ(a.GetChannelApi()->Send(1, data, 16), 1);
  EXPECT_EQ(a.GetQueueLimit(), 262144);
}

}  // namespace

namespace {

TEST_F(FileExportsTest, ReceiverClosingMidSendStopsTheSender) {
  const Bytes src = RandomBytes(40 * 1024 * 1024, 6);
  const fs::path p = Source("mid.bin", src);
  OpenBoth();
  ASSERT_EQ(File_Conect("tx", p.string().c_str(), "127.0.0.1", m_recvPort), 1);
  // Some data must have arrived first, so that the close hits a running transfer and not one still
  // being set up.
  ASSERT_TRUE(WaitUntil([&] { return File_GetPercent("rx", 0) > 0.0f; }));
  File_Close("rx");
  // The sender hears the close on its delivery thread, which ends the sender thread.
  CFileTransferSession* pTx = GetTheApp().m_FileTransferList.FindTrans("tx");
  ASSERT_NE(pTx, nullptr);
  // pTx stays usable here because "tx" remains listed until the File_Close at the end.
  ASSERT_TRUE(WaitUntil([&] { return pTx->GetTransfer()->GetCore().HasFailed() != 0; }));
  // It keeps the fraction it reached: never the 100% of a finished file.
  const float f = File_GetPercent("tx", 1);
  EXPECT_LT(f, 1.0f);
  // A second reading must match the first: a sender still running would have moved on.
  EXPECT_FLOAT_EQ(File_GetPercent("tx", 1), f);
  EXPECT_EQ(File_IsDone("tx", 1), 0);
  File_Close("tx");
}

}  // namespace
