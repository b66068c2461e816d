// The proxy answer readers over arbitrary bytes, fed in growing prefixes as a socket would deliver
// them, and the client's ReadLine over arbitrary chunks against a plain split of the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/ProxyClient.h"
#include "core/ProxyProtocol.h"

using proxyproto::Answer;

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

// Takes 0 to 4, as 5 selects Lines instead. The method and status outputs are dropped; only the
// answer and the used length are compared.
Answer ReadOne(int which, std::string_view in, size_t* used) {
  int method = 0, status = 0;
  switch (which) {
    case 0: return proxyproto::ReadSocks4Reply(in, used);
    case 1: return proxyproto::ReadSocks5Method(in, true, &method, used);
    case 2: return proxyproto::ReadSocks5AuthReply(in, used);
    case 3: return proxyproto::ReadSocks5ConnectReply(in, used);
    default: return proxyproto::ReadHttpConnectReply(in, used, &status);
  }
}

void Readers(int which, std::string_view in, std::string_view chunks) {
  // Once a prefix gives an answer, every longer input gives the same answer with the same length.
  size_t end = 0, ci = 0;
  Answer first = Answer::NeedMore;
  size_t firstUsed = 0;
  while (end < in.size()) {
    // Each step adds 1 to 256 bytes, or 65 once chunks runs out. The reader is given the whole
    // prefix again, not just the new bytes.
    end = std::min<size_t>(in.size(), end + 1 + (ci < chunks.size() ? static_cast<uint8_t>(chunks[ci++]) : 64));
    // An impossible start value makes the check below fail if a reader answers without setting the
    // length.
    size_t used = SIZE_MAX;
    const Answer a = ReadOne(which, in.substr(0, end), &used);
    if (a != Answer::NeedMore && a != Answer::Malformed) Check(used <= end);
    if (first == Answer::NeedMore && a != Answer::NeedMore) {
      first = a;
      firstUsed = used;
    } else if (first != Answer::NeedMore && first != Answer::Malformed) {
      // Falling back to NeedMore fails here too. After Malformed nothing more is compared.
      Check(a == first && used == firstUsed);
    }
  }
}

// The model drops every '\r' and ends a line at '\n': "a\rb\nc" expects the line "ab" and leaves
// "c" in cur.
void Lines(std::string_view text, std::string_view chunks) {
  std::vector<std::string> expected;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      expected.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  CProxyClient client;
  std::vector<std::string> got;
  size_t at = 0, ci = 0;
  while (at < text.size()) {
    const size_t n = std::min<size_t>(text.size() - at, 1 + (ci < chunks.size() ? static_cast<uint8_t>(chunks[ci++]) : 7));
    const std::string chunk(text.substr(at, n));
    // The position restarts with each chunk, while an unfinished line has to carry over inside the
    // client.
    int pos = 0;
    while (client.ReadLine(chunk.data(), static_cast<int>(chunk.size()), pos)) got.push_back(client.GetLine());
    Check(pos == static_cast<int>(chunk.size()));
    at += n;
  }
  Check(got == expected);
  // The unfinished tail must match as well; after a final '\n' it must be empty.
  Check(client.GetLine() == cur);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t split = data[1] % size;
  const std::string_view all(reinterpret_cast<const char*>(data + 2), size - 2);
  // The split can reach size - 1, one more than all holds, hence the clamp. With size 10 and
  // data[1] 9, in gets all 8 bytes and chunks is empty.
  const std::string_view in = all.substr(0, std::min(split, all.size()));
  const std::string_view chunks = all.substr(in.size());
  if (data[0] % 6 == 5) {
    Lines(in, chunks);
  } else {
    Readers(data[0] % 6, in, chunks);
  }
  return 0;
}
