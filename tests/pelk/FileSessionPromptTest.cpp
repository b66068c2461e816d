/*
 * Checks how a file session answers a resume question and what it returns before it is open. The
 * prompt handler stands in for the user: it stores each text it is shown and returns the answer
 * the test has set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pelk/file/FileTransfer.h"
#include "platform/Diagnostics.h"

namespace {

TEST(FileSessionPrompt, AnswersMapToResumeOrNewFileAndNothingIsAskedWithoutARecord) {
  std::vector<std::string> asked;
  platform::PromptAnswer next = platform::PromptAnswer::Yes;
  platform::SetPromptHandler([&](const std::string& text, const std::string&) {
    asked.push_back(text);
    return next;
  });
  CFileTransferSession session;
  PelkFileInfo info{};
  // With no record found the answer is 1, a new file, and the user isn't troubled.
  EXPECT_EQ(session.OnAskResume(&info, 0), 1);
  EXPECT_TRUE(asked.empty());

  const std::pair<platform::PromptAnswer, int> table[] = {
      {platform::PromptAnswer::Yes, 2}, {platform::PromptAnswer::No, 1}, {platform::PromptAnswer::Cancel, 1}};
  for (auto [answer, result] : table) {
    next = answer;
    EXPECT_EQ(session.OnAskResume(&info, 1), result) << static_cast<int>(answer);
  }
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& t : asked) EXPECT_EQ(t, "是否断点续传？选择否将重新下载！");
  // The handler holds references to this test's locals, so it must be removed before they go.
  platform::SetPromptHandler(nullptr);
}

TEST(FileSessionPrompt, SessionsThatCannotServeAnswerZero) {
  CFileTransferSession session;
  EXPECT_EQ(session.Open(1, 0, 0), 0) << "only the reliable-UDP type is served";
  EXPECT_EQ(session.Connect("127.0.0.1", 1), 0);
  EXPECT_EQ(session.SendFile("x"), 0);
  EXPECT_FLOAT_EQ(session.GetPercent(1), 0.0f);
  EXPECT_EQ(session.IsDone(0), 0);
  EXPECT_EQ(session.IsConnected(), 0);
  session.Close();
}

}  // namespace
