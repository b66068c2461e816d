/*
 * Exercises the message base class directly: parameters, case-blind properties, the
 * reference-counted body, the attached handler and the line-oriented stream form. Each test builds
 * its own messages, so no state passes between tests. Two small helpers stand in for outside
 * parts: a handler that records notifications and a stream held in a string, which Serialize uses
 * for writing and then for reading back. Where a test holds a raw body or handler pointer it must
 * also balance the reference count, so the order of taking and releasing matters.
 */
#include "BaseCls/XDTPMessage.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "BaseCls/XDTPRequest.h"
#include "BaseCls/XDTPResponse.h"

namespace {

TEST(XDTPMessage, NewAndResetState) {
  CXDTPMessage m;
  EXPECT_EQ(CXDTPMessage::kKindMessage, m.GetKind());
  EXPECT_EQ(-1, m.GetContentLength());
  EXPECT_EQ(nullptr, m.GetBodyData());
  EXPECT_EQ(0, m.GetBodyLength());
  m.SetCommand("AVSNS");
  m.AddParam("p");
  m.SetProperty("A", "1");
  m.SetBodyText("xyz");
  m.SetExtra("Keep", "me");
  m.Reset();
  // Reset leaves 0, not the -1 of a new message, so the two states can be told apart.
  EXPECT_EQ(0, m.GetContentLength());
  EXPECT_EQ("", m.GetCommand());
  EXPECT_EQ(0, m.GetParamCount());
  EXPECT_EQ(0, m.GetPropertyCount());
  EXPECT_EQ(nullptr, m.GetBodyData());
  // Extras outlive Reset, unlike properties, and are also looked up without regard to case.
  EXPECT_EQ("me", m.GetExtra("keep"));
  EXPECT_EQ(CXDTPMessage::kKindRequest, CXDTPRequest().GetKind());
  EXPECT_EQ(CXDTPMessage::kKindResponse, CXDTPResponse().GetKind());
}

TEST(XDTPMessage, PropertiesAreStoredLowerCaseAndMatchedWithoutCase) {
  CXDTPMessage m;
  m.SetPropertyInt("ToPort", 5000);
  EXPECT_EQ("5000", m.GetProperty("TOPORT"));
  EXPECT_EQ(5000, m.GetPropertyInt("toport"));
  EXPECT_EQ("toport", m.GetPropertyMap().begin()->first.m_str);
  m.SetProperty("A", "first");
  m.SetProperty("a", "second");
  EXPECT_EQ(2, m.GetPropertyCount());
  EXPECT_EQ("second", m.GetProperty("A"));
  EXPECT_EQ("", m.GetProperty("absent"));
  EXPECT_EQ(0, m.GetPropertyInt("absent"));
  m.SetProperty("Big", "99999999999");
  EXPECT_EQ(2147483647, m.GetPropertyInt("big")) << "atoi saturates instead of overflowing";
}

TEST(XDTPMessage, PropertyValuesComeInMapOrder) {
  CXDTPMessage m;
  m.SetProperty("ToPort", "5000");
  m.SetContentLength(4);
  m.SetProperty("ToAddr", "1.2.3.4");
  // SetContentLength stores an ordinary property. The lower-case keys sort as content-length,
  // toaddr, toport, which gives indexes 0, 1 and 2 whatever the order of the calls.
  EXPECT_EQ(4, m.GetContentLength());
  EXPECT_EQ("4", m.GetPropertyValueAt(0));
  EXPECT_EQ("1.2.3.4", m.GetPropertyValueAt(1));
  EXPECT_EQ("5000", m.GetPropertyValueAt(2));
  EXPECT_EQ("", m.GetPropertyValueAt(3));
  EXPECT_EQ("", m.GetPropertyValueAt(-1));
}

TEST(XDTPMessage, CmdIDCacheFollowsSetPropertyAndReset) {
  CXDTPMessage m;
  m.SetProperty("CmdID", "7");
  EXPECT_EQ("7", m.GetCmdID());
  m.SetProperty("CMDID", "8");  // a later write refreshes the cached value
  EXPECT_EQ("8", m.GetCmdID());
  m.Reset();
  EXPECT_EQ("", m.GetCmdID()) << "a reused message must not report the previous CmdID";
  m.SetProperty("cmdid", "9");
  EXPECT_EQ("9", m.GetCmdID());

  CXDTPMessage other;
  other.SetCmdID("42");
  other.SetPropertyInt("IsStrCmd", 1);
  CXDTPMessage reply;
  // Takes over both CmdID and IsStrCmd, and the id is readable through the cache as well as the
  // property map.
  reply.TakeCmdIDFrom(other);
  EXPECT_EQ("42", reply.GetCmdID());
  EXPECT_EQ("42", reply.GetProperty("CmdID"));
  EXPECT_EQ(1, reply.GetPropertyInt("IsStrCmd"));
}

TEST(XDTPMessage, Parameters) {
  CXDTPMessage m;
  // The inner catch checks the message text and then rethrows, because EXPECT_THROW has to see the
  // exception leave the block.
  EXPECT_THROW(
      {
        try {
          m.SetParam(0, "x");
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ("invalid vector<T> subscript", e.what());
          throw;
        }
      },
      std::out_of_range);
  EXPECT_THROW(m.SetParamInt(0, 1), std::out_of_range);
  // SetParamText ignores an index outside the list, where SetParam and SetParamInt throw.
  m.SetParamText(0, "x");
  m.SetParamText(-1, "x");
  EXPECT_EQ(0, m.GetParamCount());
  m.AddParam("a");
  m.AddParamInt(-5);
  // Inserts two copies at the front, so a, -5 becomes z, z, a, -5 and the number moves from index
  // 1 to 3.
  m.InsertParams("z", 2);
  EXPECT_EQ((std::vector<std::string>{"z", "z", "a", "-5"}), m.GetParams());
  EXPECT_EQ(-5, m.GetParamInt(3));
  EXPECT_EQ("", m.GetParam(4));
  EXPECT_EQ(0, m.GetParamInt(-1));
  m.SetParam(0, "y");
  m.SetParamText(1, "w");
  EXPECT_EQ("y", m.GetParam(0));
  EXPECT_EQ("w", m.GetParam(1));
  m.ClearParams();
  EXPECT_EQ(0, m.GetParamCount());
}

TEST(XDTPMessage, BodyOperations) {
  CXDTPMessage m;
  char data[30];
  for (int i = 0; i < 30; ++i) data[i] = static_cast<char>('a' + i % 26);
  m.SetBody(data, 20);
  // GetBody returns a counted reference. The temporary from Adopt gives it back at the end of the
  // statement, while the message keeps the body, now with length 0 and room for 20.
  CRefPtr<CRefBuffer>::Adopt(m.GetBody())->SetLength(0);  // a body made for 20 bytes, still empty
  EXPECT_EQ(20, m.AppendBody(data, 30));
  EXPECT_EQ(0, m.AppendBody(data, 10)) << "an existing body never grows";
  EXPECT_EQ(20, m.GetBodySize());
  CXDTPMessage fresh;
  EXPECT_EQ(7, fresh.AppendBody(data, 7)) << "without a body one is made for the bytes offered";

  CXDTPMessage exact;
  exact.SetBody(data, 0);
  EXPECT_EQ(0, exact.GetBodyLength());
  EXPECT_EQ(3, exact.SetBody("abc", 3));
  std::string text = "old";
  exact.GetBodyText(text);
  EXPECT_EQ("abc", text);
  // The stored body has 5 bytes, but the text form stops at the zero byte and yields "ab".
  exact.SetBody("ab\0cd", 5);
  exact.GetBodyText(text);
  EXPECT_EQ("ab", text);
  // This raw pointer carries its own reference: 2 with the message's, 1 after ReleaseBody. The
  // explicit Release below gives up the last one, so pBody must not be used after it.
  CRefBuffer* pBody = exact.GetBody();
  ASSERT_NE(nullptr, pBody);
  EXPECT_EQ(2, pBody->GetRefCount());
  exact.ReleaseBody();
  EXPECT_EQ(1, pBody->GetRefCount());
  EXPECT_EQ(5, pBody->m_nLength);
  pBody->Release();
  text = "kept";
  // Without a body the argument is left untouched instead of being cleared.
  exact.GetBodyText(text);
  EXPECT_EQ("kept", text);
}

TEST(XDTPMessage, CopyFromTakesHeaderAndAppendsTheBody) {
  CXDTPMessage src;
  src.SetCommand("CMD");
  src.AddParam("p1");
  src.SetProperty("Name", "v");
  src.SetContentLength(3);
  src.SetBodyText("xyz");
  CXDTPMessage dst;
  dst.SetProperty("own", "1");
  // The result is the number of body bytes appended. Properties are merged, so "own" stays beside
  // the copied "name".
  EXPECT_EQ(3, dst.CopyFrom(src));
  EXPECT_EQ("CMD", dst.GetCommand());
  EXPECT_EQ("p1", dst.GetParam(0));
  EXPECT_EQ("v", dst.GetProperty("name"));
  EXPECT_EQ("1", dst.GetProperty("own"));
  EXPECT_EQ(3, dst.GetContentLength());
  EXPECT_EQ("xyz", dst.GetBodyBytes());
  EXPECT_EQ(0, dst.CopyFrom(src)) << "a full body takes no more (as documented)";
  CXDTPMessage empty;
  EXPECT_EQ(0, dst.CopyFrom(empty));
}

// Counts plain notifications and keeps the last code it was given.
struct CountingHandler : CXDTPHandler {
  int nNotify = 0, nCode = 0;
  void OnNotify(CXDTPMessage*) override { ++nNotify; }
  void OnNotifyCode(CXDTPMessage*, int n) override { nCode = n; }
};

TEST(XDTPMessage, HandlerIsCountedAndTheDefaultAppendsTheBody) {
  auto* pHandler = new CountingHandler();
  // The test holds one reference of its own so that the handler outlives the response: the count
  // goes 1, then 2 inside the block, then 1 again.
  pHandler->AddRef();
  {
    CXDTPResponse r(pHandler);
    EXPECT_EQ(2, pHandler->GetRefCount());
    EXPECT_EQ(pHandler, r.GetHandler());
    r.NotifyHandler();
    r.NotifyHandlerCode();
    EXPECT_EQ(1, pHandler->nNotify);
    // NotifyHandlerCode without an argument delivers -1.
    EXPECT_EQ(-1, pHandler->nCode);
  }
  EXPECT_EQ(1, pHandler->GetRefCount());
  pHandler->Release();

  CXDTPHandler plain;
  CXDTPMessage m;
  auto buf = CRefPtr<CRefBuffer>::Adopt(CreateRefBuffer());
  // The default handler returns 0 when the message has no body to add and 1 once it has appended
  // one.
  EXPECT_EQ(0, plain.OnWriteSendBuffer(&m, buf.get()));
  m.SetBodyText(std::string(3000, 'b'));
  EXPECT_EQ(1, plain.OnWriteSendBuffer(&m, buf.get()));
  EXPECT_EQ(3000, buf->m_nLength);
}

// A stream over a string, for the line-oriented form.
struct StringStream : CXDTPStream {
  std::string data;
  size_t pos = 0;
  bool bFailWrites = false;
  bool Write(const void* p, int n, int* pn) override {
    if (bFailWrites) return false;
    data.append(static_cast<const char*>(p), static_cast<size_t>(n));
    *pn = n;
    return true;
  }
  bool ReadLine(std::string& line, int* pn) override {
    if (pos >= data.size()) return false;
    size_t nl = data.find("\r\n", pos);
    if (nl == std::string::npos) nl = data.size();
    // The line loses its CR LF but *pn counts it: "CMD\r\n" gives "CMD" and 5. The min calls keep
    // the count and pos inside the data when the last line has no line end.
    line = data.substr(pos, nl - pos);
    *pn = static_cast<int>(std::min(nl + 2, data.size()) - pos);
    pos = std::min(nl + 2, data.size());
    return true;
  }
  void Rewind(int n) override { pos = static_cast<size_t>(n); }
};

TEST(XDTPMessage, SerializeWritesCrLfLinesAndReadsThemBack) {
  CXDTPMessage m;
  m.SetCommand("CMD");
  m.AddParam("a b");
  m.AddParam("%");
  m.SetProperty("Key", "x\ny");
  m.SetBodyText("not written");
  StringStream s;
  // Returns the bytes written, here 28. In the text a blank becomes %20, a line feed %0A and a
  // percent sign is doubled; the body is left out.
  EXPECT_EQ(static_cast<int>(std::string("CMD a%20b %%\r\nkey: x%0Ay\r\n\r\n").size()), m.Serialize(s, true));
  EXPECT_EQ("CMD a%20b %%\r\nkey: x%0Ay\r\n\r\n", s.data);

  s.data += "ignored";
  CXDTPMessage back;
  EXPECT_GT(back.Serialize(s, false), 0);
  EXPECT_EQ("CMD", back.GetCommand());
  EXPECT_EQ((std::vector<std::string>{"a b", "%"}), back.GetParams());
  EXPECT_EQ("x\ny", back.GetProperty("KEY"));

  StringStream failing;
  failing.bFailWrites = true;
  // A refused write and a stream with no first line both give -1.
  EXPECT_EQ(-1, m.Serialize(failing, true));
  StringStream empty;
  EXPECT_EQ(-1, back.Serialize(empty, false));
}

}  // namespace
