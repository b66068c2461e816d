// Cuts random pieces of one input into both message families: the reassembler itself (received
// and acknowledged), and a message server's connection with a server sink and a link sink.
// Input: byte 0 picks the family and whether sinks are set; then records of [piece length][bytes].
// Checked: the buffered bytes never exceed one whole message, reported data lies inside what was
// fed (ASan), and a set reports its parts' lengths consistently.
#include <cstdint>
#include <cstdlib>

#include "pelk/message/MessageReassembly.h"
#include "pelk/message/PelkMessageServer.h"
#include "pelk/wire/PacketSet.h"

namespace {

struct Sinks : CPelkMessageServerSink, CPelkMessageLinkSink {
  uint32_t sum = 0;
  void Touch(const uint8_t* p, int32_t n) {
    if (n > 0) sum += p[0] + p[n - 1];
  }
  void TouchSet(CPelkMessage* s) {
    int32_t total = 0;
    for (int32_t i = 0; s != nullptr && i < s->GetPartCount(); ++i) {
      const uint8_t* p = nullptr;
      int32_t n = 0;
      s->GetPart(i, &p, &n);
      Touch(p, n);
      total += n;
    }
    if (s != nullptr && total != s->GetTotalLength()) std::abort();
  }
  void OnMessage(CPelkMessageLink*, const uint8_t* p, int32_t n, int32_t) override { Touch(p, n); }
  void OnMessageSet(CPelkMessageLink*, CPelkMessage* s) override { TouchSet(s); }
  void OnChannelMessageSet(CPelkMessageLink*, int32_t, CPelkMessage* s) override { TouchSet(s); }
  void OnMessageSent(CPelkMessageLink*, const uint8_t* p, int32_t n, int32_t) override { Touch(p, n); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  CMessageReassembly recv, ack;
  static CPelkMessageServer* server = new CPelkMessageServer();
  Sinks sinks;
  server->SetMessageSink((mode & 2) ? &sinks : nullptr);
  auto* link = static_cast<CPelkMessageConnection*>(server->FindOrCreate(0x7F00000100010000ll + (mode & 1)));
  link->SetMessageSink((mode & 4) ? &sinks : nullptr);
  auto report = [&](const PelkMessageView& v) {
    if (v.bSet) {
      sinks.TouchSet(v.pSet);
    } else {
      sinks.Touch(v.pData, v.nLength);
    }
  };
  size_t at = 1;
  while (at < size) {
    size_t n = data[at] + 1u;
    ++at;
    if (n > size - at) n = size - at;
    const uint8_t* p = data + at;
    const int32_t len = static_cast<int32_t>(n);
    recv.Feed(p, len, true, report);
    ack.Feed(p, len, false, report);
    link->FeedReceived(mode >> 4 & 3, (mode & 8) != 0, p, len);
    link->FeedAcked(mode >> 6 & 3, (mode & 8) != 0, p, len);
    if (recv.GetBuffered() > 6u + CMessageReassembly::kMaxBody || ack.GetBuffered() > 6u + CMessageReassembly::kMaxBody + 256u) {
      std::abort();
    }
    at += n;
  }
  link->OnReuse();
  server->SetMessageSink(nullptr);
  return 0;
}
