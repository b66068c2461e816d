// Random messages through the writer (random buffer sizes) and the reader (random chunks).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "BaseCls/XDTPResponse.h"
#include "XDTPTestUtil.h"

namespace {

// The length is 1 to nMax, never 0. The alphabet must not be empty, or size() - 1 would wrap
// around.
std::string RandomBytes(std::mt19937& rng, size_t nMax, const std::string& alphabet) {
  std::uniform_int_distribution<size_t> len(1, nMax);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

std::string TextAlphabet() {
  // Everything a host text can carry except NUL, with the characters the escapes are about.
  std::string s = " %\n\r:;=abcXYZ019\t";
  // Adds eight bytes above ASCII, from 0x80 to 0xF7 in steps of 17.
  for (int c = 0x80; c < 0x100; c += 17) s += static_cast<char>(c);
  return s;
}

TEST(XDTPRoundTrip, RandomMessagesSurviveChunkedWritingAndReading) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(20240611);
  const std::string text = TextAlphabet();
  for (int iter = 0; iter < 400; ++iter) {
    SCOPED_TRACE(testing::Message() << "iteration " << iter);
    CXDTPResponse w;
    // The alphabet has no G, which rules out GET and its different parameter decoder.
    w.SetCommand(RandomBytes(rng, 8, "ABCDEFMNOPQRSTUVWXYZ/._-"));  // never GET
    const int nParams = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < nParams; ++i) w.AddParam(RandomBytes(rng, 12, text));
    std::set<std::string> names;
    const int nProps = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < nProps; ++i) {
      std::string name = RandomBytes(rng, 10, "abcdefghijklmnopqrstuvwxyz-");
      // The two reserved names would change where the body ends, and a repeated name would
      // overwrite an earlier value.
      if (name == "content-length" || name == "isstrcmd" || !names.insert(name).second) continue;
      std::string value = RandomBytes(rng, 16, text);
      if (std::string(" \t\v\f").find(value[0]) != std::string::npos) value[0] = 'v';  // leading white space is trimmed
      w.SetProperty(name, value);
    }
    std::string body;
    if (rng() % 4 != 0) {
      // A zero byte is allowed here because the body is delimited by its length, not by its
      // content.
      body = RandomBytes(rng, 300, text + std::string(1, '\0'));
      w.SetBodyText(body);
      w.SetContentLength(static_cast<int>(body.size()));
    }
    const bool bStrCmd = rng() % 3 == 0;
    if (bStrCmd) w.SetPropertyInt("IsStrCmd", 1);

    std::string wire;
    int nState = 0;
    for (int call = 0; call < 5000 && nState < 5; ++call) {
      auto buf = CRefPtr<CRefBuffer>::Adopt(CreateSizedRefBuffer(std::uniform_int_distribution<int>(1, 40)(rng)));
      nState = call == 0 ? w.WriteToBuffer(buf.get()) : w.OnWriteSendBuffer(buf.get());
      wire += buf->ToString();
    }
    ASSERT_EQ(5, nState);

    // Feed in random chunks; the first one holds the whole start line.
    const size_t nStartEnd = wire.find('\n') + 1;
    ASSERT_GT(nStartEnd, 0u);
    std::vector<std::string> feeds;
    size_t pos = 0;
    // A first buffer cut inside the start line would be taken as a complete bare command, so the
    // random part is added after nStartEnd.
    size_t first = nStartEnd + std::uniform_int_distribution<size_t>(0, wire.size() - nStartEnd)(rng);
    feeds.push_back(wire.substr(0, first));
    pos = first;
    while (pos < wire.size()) {
      const size_t n = std::uniform_int_distribution<size_t>(1, 50)(rng);
      // substr stops at the end of the data, so the last chunk may be shorter than n.
      feeds.push_back(wire.substr(pos, n));
      pos += n;
    }
    const RequestSnapshot got = ReadFeeds(feeds);
    EXPECT_EQ(5, got.state);
    EXPECT_EQ(w.GetCommand(), got.command);
    EXPECT_EQ(w.GetParams(), got.params);
    std::vector<std::pair<std::string, std::string>> props;
    // Both lists come from the property map in key order, so they compare directly, with
    // content-length and isstrcmd included when set.
    for (const auto& e : w.GetPropertyMap()) props.emplace_back(e.first.m_str, e.second);
    EXPECT_EQ(props, got.properties);
    EXPECT_EQ(body, got.body);
    // Also shows that the zero byte sent after an IsStrCmd message was consumed and not handed
    // back.
    EXPECT_EQ("", got.handedBack);
  }
}

}  // namespace
