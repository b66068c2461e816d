/*
 * Checks the response writer, which turns a message into bytes across as many buffers as the
 * caller supplies. WriteToBuffer starts the message from the beginning, and OnWriteSendBuffer goes
 * on from where the last call stopped; both return the state reached. States 1 to 4 stand for
 * command, parameters, properties and body, 5 for finished and 6 for failed. The body comes from
 * the message itself or from an attached handler, and the small handlers below play the good and
 * bad suppliers.
 */
#include "BaseCls/XDTPResponse.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// The expected bytes, 54 of header and 4 of body. Names come out in lower case and in map order,
// not in the order in which BuildRelay sets them.
const std::string kPinned = "AVSNS\ncontent-length: 4\ntoaddr: 1.2.3.4\ntoport: 5000\n\nWXYZ";

void BuildRelay(CXDTPResponse& r) {
  r.SetCommand("AVSNS");
  r.SetBodyText("WXYZ");
  r.SetContentLength(4);
  r.SetProperty("ToAddr", "1.2.3.4");
  r.SetPropertyInt("ToPort", 5000);
}

// Prefilled bytes use up capacity, so Buffer(10, 10) has no room left.
CRefPtr<CRefBuffer> Buffer(int32_t nCapacity, int32_t nPrefill = 0) {
  auto p = CRefPtr<CRefBuffer>::Adopt(CreateSizedRefBuffer(nCapacity));
  for (int32_t i = 0; i < nPrefill; ++i) p->AppendByte('.');
  return p;
}

// Writes the whole message through fresh buffers of one size; returns the bytes and the states.
std::string WriteInChunks(CXDTPResponse& r, int32_t nSize, std::vector<std::pair<int, int>>* pCalls = nullptr) {
  std::string out;
  // The limit turns a writer that never finishes into a test failure instead of a hang.
  for (int i = 0; i < 10000; ++i) {
    auto buf = Buffer(nSize);
    // Only the first call may be WriteToBuffer; using it again would restart the message and
    // repeat its start.
    const int nState = i == 0 ? r.WriteToBuffer(buf.get()) : r.OnWriteSendBuffer(buf.get());
    out += buf->ToString();
    if (pCalls) pCalls->emplace_back(nState, buf->m_nLength);
    if (nState >= 5) return out;
  }
  ADD_FAILURE() << "the writer does not finish with buffers of " << nSize;
  return out;
}

TEST(XDTPResponse, WritesTheRelayMessageInOneCall) {
  CXDTPResponse r;
  BuildRelay(r);
  auto buf = Buffer(5000);
  EXPECT_EQ(5, r.WriteToBuffer(buf.get()));
  EXPECT_EQ(kPinned, buf->ToString());
  EXPECT_EQ(58u, kPinned.size());
  EXPECT_EQ(5000, buf->m_nCapacity) << "the writer never grows the buffer for the message text";
}

TEST(XDTPResponse, EightByteBuffersGiveThePinnedStates) {
  CXDTPResponse r;
  BuildRelay(r);
  std::vector<std::pair<int, int>> calls;
  EXPECT_EQ(kPinned, WriteInChunks(r, 8, &calls));
  // Six buffers carry 48 bytes, still within the 54-byte header. The seventh reaches byte 56,
  // inside the body, and the last takes the remaining 2 of 58.
  std::vector<std::pair<int, int>> expected(6, {3, 8});
  expected.push_back({4, 8});
  expected.push_back({5, 2});
  EXPECT_EQ(expected, calls);
}

TEST(XDTPResponse, AnyBufferSizeGivesTheSameBytesWithStatesByPosition) {
  CXDTPResponse r;
  r.SetCommand("LONGCOMMAND");
  r.AddParam("p one");
  r.AddParam("%2");
  r.SetProperty("Alpha", "v\nw");
  r.SetProperty("Beta", "b");
  r.SetBodyText("0123456789abcdef");
  r.SetContentLength(16);
  auto whole = Buffer(5000);
  ASSERT_EQ(5, r.WriteToBuffer(whole.get()));
  const std::string strWhole = whole->ToString();
  const size_t nCommandEnd = 11;
  // The first line feed ends the parameters, and the first empty line ends the header, because
  // line feeds inside values are escaped.
  const size_t nParamsEnd = strWhole.find('\n');
  const size_t nHeaderEnd = strWhole.find("\n\n") + 2;
  const size_t nBodyEnd = strWhole.size();
  // Gives the state expected after t bytes in total. A boundary already belongs to the next part:
  // after 11 bytes the command is complete and the state is 2, not 1.
  auto stateAt = [&](size_t t) {
    if (t < nCommandEnd) return 1;
    if (t < nParamsEnd) return 2;
    if (t < nHeaderEnd) return 3;
    if (t < nBodyEnd) return 4;
    return 5;
  };
  for (int32_t nSize = 1; nSize <= 64; ++nSize) {
    SCOPED_TRACE(testing::Message() << "buffer size " << nSize);
    std::vector<std::pair<int, int>> calls;
    EXPECT_EQ(strWhole, WriteInChunks(r, nSize, &calls));
    size_t t = 0;
    for (const auto& call : calls) {
      EXPECT_GT(call.second, 0) << "every call makes progress";
      t += static_cast<size_t>(call.second);
      EXPECT_EQ(stateAt(t), call.first) << "after " << t << " bytes";
    }
  }
}

TEST(XDTPResponse, EscapesParametersAndValuesSoNoTextCanStartAHeaderLine) {
  CXDTPResponse r;
  r.SetCommand("C");
  r.AddParam("a b%");
  // The percent sign is doubled to "%%20", so a reader gets back the text "%20" and not a blank.
  r.AddParam("%20");
  r.AddParam("x\ny\rz");
  r.SetProperty("V", "x\ny%\rq");
  r.SetContentLength(0);
  auto buf = Buffer(500);
  EXPECT_EQ(5, r.WriteToBuffer(buf.get()));
  EXPECT_EQ("C a%20b%% %%20 x%0Ay%0Dz\ncontent-length: 0\nv: x%0Ay%%%0Dq\n\n", buf->ToString());
}

TEST(XDTPResponse, OneByteOfRoomWritesOneLineFeedAndTheNextCallGoesOn) {
  CXDTPResponse r;
  BuildRelay(r);
  // 1 byte while properties remain: only the line feed that starts the next property.
  auto first = Buffer(6, 0);
  EXPECT_EQ(3, r.WriteToBuffer(first.get()));
  EXPECT_EQ("AVSNS\n", first->ToString());
  // Room for the rest of the header but the last line feed.
  const size_t nHeader = kPinned.find("\n\n") + 2;
  // Room for 54 - 6 - 1 = 47 bytes. The third buffer then takes the last line feed and the 4 body
  // bytes.
  auto second = Buffer(static_cast<int32_t>(nHeader - 6 - 1));
  EXPECT_EQ(3, r.OnWriteSendBuffer(second.get()));
  auto third = Buffer(100);
  EXPECT_EQ(5, r.OnWriteSendBuffer(third.get()));
  EXPECT_EQ(kPinned, first->ToString() + second->ToString() + third->ToString());

  // A buffer with 1 byte of room after the last property takes the first line feed of the blank line.
  CXDTPResponse s;
  BuildRelay(s);
  auto a = Buffer(static_cast<int32_t>(nHeader - 1));
  EXPECT_EQ(3, s.WriteToBuffer(a.get()));
  EXPECT_EQ(kPinned.substr(0, nHeader - 1), a->ToString());
  auto b = Buffer(100);
  EXPECT_EQ(5, s.OnWriteSendBuffer(b.get()));
  EXPECT_EQ(kPinned.substr(nHeader - 1), b->ToString());
}

TEST(XDTPResponse, BodyCasesAndTheStrCmdZeroByte) {
  {
    CXDTPResponse r;  // Content-Length 10 but a 6-byte body and no handler
    r.SetCommand("C");
    r.SetBodyText("123456");
    r.SetContentLength(10);
    auto buf = Buffer(500);
    // The header is written, but none of the 6 body bytes: a body shorter than the announced
    // length, with no handler to supply it, ends in failure.
    EXPECT_EQ(6, r.WriteToBuffer(buf.get()));
    EXPECT_EQ("C\ncontent-length: 10\n\n", buf->ToString());
    EXPECT_EQ(6, r.OnWriteSendBuffer(buf.get())) << "failed stays failed";
  }
  {
    CXDTPResponse r;  // Content-Length never set and no body
    r.SetCommand("C");
    r.SetProperty("K", "v");
    auto buf = Buffer(500);
    // Without a Content-Length the message is finished after the blank line.
    EXPECT_EQ(5, r.WriteToBuffer(buf.get()));
    EXPECT_EQ("C\nk: v\n\n", buf->ToString());
  }
  {
    CXDTPResponse r;  // IsStrCmd into a buffer that the body fills exactly
    r.SetCommand("C");
    r.SetBodyText("bb");
    r.SetContentLength(2);
    r.SetPropertyInt("IsStrCmd", 1);
    const std::string strText = "C\ncontent-length: 2\nisstrcmd: 1\n\nbb";
    // The text fills all 35 bytes. The zero byte that ends a string command is the 36th, so here
    // the buffer does have to grow.
    auto buf = Buffer(static_cast<int32_t>(strText.size()));
    EXPECT_EQ(5, r.WriteToBuffer(buf.get()));
    EXPECT_EQ(strText + std::string(1, '\0'), buf->ToString());
    EXPECT_GT(buf->m_nCapacity, static_cast<int32_t>(strText.size()));
  }
}

TEST(XDTPResponse, WritingAgainRestartsAndGivesTheSameBytes) {
  CXDTPResponse r;
  BuildRelay(r);
  auto first = Buffer(5000);
  ASSERT_EQ(5, r.WriteToBuffer(first.get()));
  auto second = Buffer(5000);
  EXPECT_EQ(5, r.WriteToBuffer(second.get()));
  EXPECT_EQ(first->ToString(), second->ToString());
  // Also after a write abandoned in the middle of a property line.
  auto part = Buffer(20);
  // The 20 bytes end right after "content-length", before its colon. The restart below must not
  // carry over the rest of that line.
  EXPECT_EQ(3, r.WriteToBuffer(part.get()));
  auto third = Buffer(5000);
  EXPECT_EQ(5, r.WriteToBuffer(third.get()));
  EXPECT_EQ(kPinned, third->ToString());
}

struct SilentHandler : CXDTPHandler {
  int OnWriteSendBuffer(CXDTPMessage*, CRefBuffer*) override { return 1; }  // claims success, adds nothing
};
struct TextHandler : CXDTPHandler {
  explicit TextHandler(std::string s) : text(std::move(s)) {}
  // Appends its whole text without looking at the room left, and reports success with 1.
  int OnWriteSendBuffer(CXDTPMessage*, CRefBuffer* pBuffer) override {
    pBuffer->Append(text.data(), static_cast<uint32_t>(text.size()));
    return 1;
  }
  std::string text;
};
struct ThrowingHandler : CXDTPHandler {
  int OnWriteSendBuffer(CXDTPMessage*, CRefBuffer*) override { throw std::runtime_error("boom"); }
};
// Inherits the constructors so that it can be given a handler, and records reports for checking.
struct ReportingResponse : CXDTPResponse {
  using CXDTPResponse::CXDTPResponse;
  std::vector<std::pair<std::string, int>> reports;
  void Report(const std::string& text, const char* file, int line) override {
    EXPECT_STREQ("XDTPResponse", file);
    reports.emplace_back(text, line);
  }
};

TEST(XDTPResponse, ACallThatCanWriteNothingFailsInsteadOfLooping) {
  CXDTPResponse r;
  BuildRelay(r);
  auto full = Buffer(10, 10);
  // With no room at all the call makes no progress and fails at once, leaving the buffer as it
  // was.
  EXPECT_EQ(6, r.WriteToBuffer(full.get()));
  EXPECT_EQ(10, full->m_nLength);

  auto* pSilent = new SilentHandler();
  // This reference covers the time until the response has taken its own. After the Release below,
  // the response alone keeps the handler alive.
  pSilent->AddRef();
  CXDTPResponse h(pSilent);
  pSilent->Release();
  h.SetCommand("C");
  h.SetContentLength(5);
  auto buf = Buffer(100);
  // The header counts as progress, so this call succeeds even though the handler added nothing.
  // The next call has only the body left, gets no bytes and fails.
  EXPECT_EQ(4, h.WriteToBuffer(buf.get())) << "the header went out";
  auto next = Buffer(100);
  EXPECT_EQ(6, h.OnWriteSendBuffer(next.get())) << "a handler that supplies nothing must not loop";
}

TEST(XDTPResponse, TheHandlerSuppliesTheBodyAndItsFailureIsReported) {
  auto* pSupplier = new TextHandler("HELLO");
  pSupplier->AddRef();
  CXDTPResponse r(pSupplier);
  pSupplier->Release();
  r.SetCommand("C");
  r.SetContentLength(5);  // no body of its own, so the handler supplies it
  auto buf = Buffer(200);
  EXPECT_EQ(5, r.WriteToBuffer(buf.get()));
  EXPECT_EQ("C\ncontent-length: 5\n\nHELLO", buf->ToString());

  auto* pThrowing = new ThrowingHandler();
  pThrowing->AddRef();
  ReportingResponse t(pThrowing);
  pThrowing->Release();
  t.SetCommand("C");
  t.SetContentLength(5);
  auto b = Buffer(200);
  // The exception does not reach the caller; it becomes state 6 and a single report.
  EXPECT_EQ(6, t.WriteToBuffer(b.get()));
  ASSERT_EQ(1u, t.reports.size());
  EXPECT_EQ("m_ptrBaseHandle->OnWriteSendBuffer error", t.reports[0].first);
  EXPECT_EQ(153, t.reports[0].second);
}

TEST(XDTPResponse, ResetStartsOver) {
  CXDTPResponse r;
  BuildRelay(r);
  auto part = Buffer(20);
  r.WriteToBuffer(part.get());
  r.Reset();
  EXPECT_EQ(0, r.GetState());
  EXPECT_EQ(0, r.GetPropertyCount());
  r.SetCommand("X");
  auto buf = Buffer(100);
  // After Reset the message can be started with OnWriteSendBuffer too, and nothing of the
  // half-written line comes out.
  EXPECT_EQ(5, r.OnWriteSendBuffer(buf.get()));
  EXPECT_EQ("X\n\n", buf->ToString());
}

}  // namespace
