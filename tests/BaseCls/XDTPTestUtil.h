// Helpers shared by the XDTP tests: feeding a reader and reading back what it holds.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "BaseCls/XDTPRequest.h"

// Plain copy of a reader's visible results, so that whole outcomes compare with one EXPECT_EQ. The
// state starts at -1, which differs from the states the tests expect.
struct RequestSnapshot {
  std::string command;
  std::vector<std::string> params;
  std::vector<std::pair<std::string, std::string>> properties;
  std::string body;
  int state = -1;
  int bare = 0;
  std::string handedBack;

  bool operator==(const RequestSnapshot& o) const {
    return command == o.command && params == o.params && properties == o.properties && body == o.body &&
           state == o.state && bare == o.bare && handedBack == o.handedBack;
  }
};

// Lets gtest print a readable difference; PrintToString shows control characters and zero bytes as
// escapes.
inline std::ostream& operator<<(std::ostream& os, const RequestSnapshot& s) {
  os << "{cmd=" << testing::PrintToString(s.command) << " params=" << testing::PrintToString(s.params) << " props=";
  for (const auto& p : s.properties) os << testing::PrintToString(p.first) << ":" << testing::PrintToString(p.second) << ",";
  os << " body=" << testing::PrintToString(s.body) << " state=" << s.state << " bare=" << s.bare
     << " back=" << testing::PrintToString(s.handedBack) << "}";
  return os;
}

// Feeds one buffer and appends what the reader hands back.
inline void Feed(CXDTPRequest& r, const std::string& bytes, std::string& handedBack) {
  CRefBuffer* pIn = CreateSizedRefBuffer(static_cast<int32_t>(bytes.size()));
  pIn->Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
  CRefBuffer* pOut = r.ProcessDataStream(pIn);
  // Leftover bytes come back only through pOut, so the input must be empty even when the message
  // ended in its middle.
  EXPECT_EQ(0, pIn->m_nLength) << "the input always counts as consumed";
  pIn->Release();
  // Null means nothing was left over. Otherwise the caller owns the only reference and has to
  // release it, and the buffer is never empty.
  if (pOut) {
    EXPECT_EQ(1, pOut->GetRefCount());
    EXPECT_GT(pOut->m_nLength, 0);
    handedBack += pOut->ToString();
    pOut->Release();
  }
}

inline RequestSnapshot Snapshot(CXDTPRequest& r, std::string handedBack) {
  RequestSnapshot s;
  s.command = r.GetCommand();
  s.params = r.GetParams();
  for (const auto& e : r.GetPropertyMap()) s.properties.emplace_back(e.first.m_str, e.second);
  s.body = r.GetBodyBytes();
  s.state = r.GetState();
  s.bare = r.IsBareCommand();
  s.handedBack = std::move(handedBack);
  return s;
}

// One request takes the buffers in turn, so its state carries over. Handed-back bytes are joined
// together, not fed in again.
inline RequestSnapshot ReadFeeds(const std::vector<std::string>& feeds) {
  CXDTPRequest r;
  std::string back;
  for (const std::string& f : feeds) Feed(r, f, back);
  return Snapshot(r, back);
}
