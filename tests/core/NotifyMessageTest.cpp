// The notification block: layout, cutting, pair parsing and the synchronous cross-thread send.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/NotifyMessage.h"
#include "platform/HostWindow.h"

namespace {

// Checks how a message turns into a fixed block and back. AddParam collects pairs, Serialize lays
// them out as name=value joined by semicolons behind a 30-byte command, and Parse reads such a
// block into a new message. The block travels as a bare pointer in a window message, so the
// sender's message object must live until the handler has returned; the last test relies on the
// send being synchronous.
TEST(NotifyMessage, BeginAudioBlockLayout) {
  CNotifyMessage msg("_BeginAudio");
  msg.AddParam("LoginName", "Alice");
  const AV_NOTIFY_DATA* p = msg.Serialize();
  EXPECT_EQ(std::memcmp(p->szCommand, "_BeginAudio\0", 12), 0);
  const char* raw = reinterpret_cast<const char*>(p);
  EXPECT_EQ(std::memcmp(raw + 30, "LoginName=Alice\0", 16), 0);
  EXPECT_EQ(sizeof(AV_NOTIFY_DATA), 3056u);
  CNotifyMessage two;
  two.AddParam("A", "1");
  two.AddParamInt("B", 2);
  EXPECT_STREQ(two.Serialize()->szParams, "A=1;B=2");
}

TEST(NotifyMessage, LongTextsAreCutInsideTheBlock) {
  // The block is serialised inside a heap copy of exactly its size, so ASan sees any write past it.
  auto* pMsg = new CNotifyMessage(std::string(40, 'c'));
  const std::string login(4000, 'L');
  pMsg->AddParam("LoginName", login);
  const AV_NOTIFY_DATA* p = pMsg->Serialize();
  auto copy = std::make_unique<AV_NOTIFY_DATA>(*p);
  const char* raw = reinterpret_cast<const char*>(copy.get());
  // The command field keeps 29 characters and a terminator out of the 40 given.
  EXPECT_EQ(raw[29], '\0');
  EXPECT_EQ(std::string(raw, 29), std::string(29, 'c'));
  EXPECT_EQ(raw[3055], '\0');
  const std::string pairs(raw + 30);
  // The 3056-byte block leaves 3026 after the command: 3025 characters and a terminator at index
  // 3055. "LoginName=" takes 10 of them, so 3015 of the 4000 letters remain.
  EXPECT_EQ(pairs.size(), 3025u);
  EXPECT_EQ(pairs, ("LoginName=" + login).substr(0, 3025));
  delete pMsg;
}

TEST(NotifyMessage, ParsePairsTableAndParseOfUnterminatedBlock) {
  std::vector<std::string> names, values;
  // Spaces around names and values and either kind of quote are stripped. "=z" has no name and "c"
  // has no equals sign, so neither gives a pair.
  CNotifyMessage::ParsePairs(" a = \"x\" ;b='y';=z;c", names, values, ';');
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(values, (std::vector<std::string>{"x", "y"}));
  AV_NOTIFY_DATA block;
  std::memset(&block, 'q', sizeof(block));  // no terminator anywhere
  std::memcpy(block.szParams, "K=v;", 4);
  CNotifyMessage in;
  in.Parse(&block);
  // Reading stops at the field's 30 bytes, as no terminator is there to end it.
  EXPECT_EQ(in.GetCommand().size(), 30u);
  // The lookup ignores case. The run of q after the semicolon has no equals sign and adds no pair.
  EXPECT_EQ(in.GetParam("k"), "v");
  EXPECT_EQ(in.GetParam("missing"), "");
}

TEST(NotifyMessage, CrossThreadSendRunsHandlerOnWindowThreadBeforeSenderResumes) {
  std::atomic<bool> inHandler{false}, handlerDone{false};
  std::string copied;
  std::thread::id handlerThread;
  HWND hwnd = platform::CreateHostWindow([&](HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM lParam) -> platform::LRESULT {
    if (msg != WM_AV_NOTIFY) return 0;
    inHandler = true;
    handlerThread = std::this_thread::get_id();
    CNotifyMessage in;
    in.Parse(reinterpret_cast<const AV_NOTIFY_DATA*>(lParam));  // copied inside the handler
    copied = in.GetCommand() + "|" + in.GetParam("LoginName");
    handlerDone = true;
    return 0;
  });
  ASSERT_NE(hwnd, nullptr);
  std::atomic<bool> resumedAfterHandler{false};
  std::thread worker([&] {
    CNotifyMessage msg("_BeginVideo");
    msg.AddParam("LoginName", "bob");
    platform::SendHostMessage(hwnd, WM_AV_NOTIFY, 0, reinterpret_cast<platform::LPARAM>(msg.Serialize()));
    // Read straight after the send returns, so it is true only if the handler had already
    // finished.
    resumedAfterHandler = handlerDone.load();
  });
  // The window belongs to this thread, so it must pump before joining: the worker stays blocked in
  // the send until the handler has run here. That also lets the plain copied and handlerThread be
  // read without a lock.
  ASSERT_TRUE(platform::PumpUntil([&] { return handlerDone.load(); }, 30000));
  worker.join();
  EXPECT_TRUE(resumedAfterHandler.load());
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  EXPECT_EQ(copied, "_BeginVideo|bob");
  platform::DestroyHostWindow(hwnd);
}

}  // namespace
