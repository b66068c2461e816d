// A stand-in for the AV server's relay on 127.0.0.1. It reads each "AVSNS" message with a small
// reader of its own (not the library's XDTP reader, so one bug cannot hide on both sides) and
// forwards the body to ToAddr:ToPort wrapped as
//   "AVSNR\nfromaddr: <sender ip>\nfromport: <sender port>\ncontent-length: N\n\n" + body
// or bare for destinations set with DeliverRawTo.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/FakeUdpNode.h"

namespace testsupport {

struct RelayMessage {
  std::string command;
  std::map<std::string, std::string> properties;  // names in lower case
  std::string body;
};

// The header ends at the first "\n\n"; the first line is the command; every other line is
// "name:value", the name compared without case and the value's leading blanks dropped. Fails on a
// line without a colon or when content-length is missing, not a number, or not the body's length.
bool ParseRelayMessage(const std::string& bytes, RelayMessage* out);

// The relay's reply carrying body from the given sender.
std::string MakeRelayReply(const platform::SockAddrIn& from, const std::string& body);

class FakeAvRelay : public FakeUdpNode {
 public:
  ~FakeAvRelay() override;
  // This destination gets the bare datagram (it is not in relay mode).
  void DeliverRawTo(const platform::SockAddrIn& dest);
  // Datagrams that were not a well-formed AVSNS message, in order.
  std::vector<Datagram> Rejected() const;
  size_t ForwardedCount() const;

 protected:
  void OnDatagram(const Datagram& d) override;

 private:
  mutable std::mutex m_relayLock;
  std::set<std::pair<uint32_t, uint16_t>> m_raw;
  std::vector<Datagram> m_rejected;
  size_t m_forwarded = 0;
};

}  // namespace testsupport
