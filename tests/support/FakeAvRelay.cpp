/*
 * Plays a relay that takes text messages made of a command line, header lines, an empty line and a
 * body. OnDatagram parses each datagram, keeps those that are not valid send requests, and
 * forwards the body of the others to the address in the header, bare or wrapped in a reply that
 * names the sender. One lock guards the bare destinations, the rejected datagrams and the forward
 * count.
 */
#include "support/FakeAvRelay.h"

#include <cctype>

namespace testsupport {

namespace {

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Digits only: a sign, a space or an empty text fails, and *out is then left alone.
bool ParseDecimal(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseRelayMessage(const std::string& bytes, RelayMessage* out) {
  // The first empty line ends the header, so the body may contain empty lines of its own.
  const size_t end = bytes.find("\n\n");
  if (end == std::string::npos) return false;
  RelayMessage m;
  const std::string header = bytes.substr(0, end);
  size_t pos = 0;
  bool first = true;
  // The last line sets pos to one past the size, which ends the loop; an empty header still gets
  // one pass.
  while (pos <= header.size()) {
    size_t lf = header.find('\n', pos);
    if (lf == std::string::npos) lf = header.size();
    const std::string line = header.substr(pos, lf - pos);
    pos = lf + 1;
    if (first) {
      m.command = line;
      first = false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    // Names match in any case, and a repeated name keeps its last value.
    m.properties[Lower(line.substr(0, colon))] = line.substr(v);
  }
  m.body = bytes.substr(end + 2);
  const auto cl = m.properties.find("content-length");
  unsigned long length = 0;
  // The length is required and must equal the bytes that follow, so a cut or padded datagram
  // fails.
  if (cl == m.properties.end() || !ParseDecimal(cl->second, 1u << 20, &length) || length != m.body.size())
    return false;
  *out = std::move(m);
  return true;
}

std::string MakeRelayReply(const platform::SockAddrIn& from, const std::string& body) {
  return "AVSNR\nfromaddr: " + platform::FormatIPv4(from.sin_addr) +
         "\nfromport: " + std::to_string(platform::GetHostPort(from)) +
         "\ncontent-length: " + std::to_string(body.size()) + "\n\n" + body;
}

// Stops while the members that OnDatagram uses still exist.
FakeAvRelay::~FakeAvRelay() { Stop(); }

void FakeAvRelay::DeliverRawTo(const platform::SockAddrIn& dest) {
  std::lock_guard<std::mutex> lock(m_relayLock);
  m_raw.insert({dest.sin_addr, dest.sin_port});
}

std::vector<Datagram> FakeAvRelay::Rejected() const {
  std::lock_guard<std::mutex> lock(m_relayLock);
  return m_rejected;
}

size_t FakeAvRelay::ForwardedCount() const {
  std::lock_guard<std::mutex> lock(m_relayLock);
  return m_forwarded;
}

void FakeAvRelay::OnDatagram(const Datagram& d) {
  RelayMessage m;
  uint32_t addr = 0;
  unsigned long port = 0;
  // Parsing comes first because the later tests read the properties it fills in.
  const bool ok = ParseRelayMessage(d.bytes, &m) && m.command == "AVSNS" &&
                  m.properties.count("toaddr") && m.properties.count("toport") &&
                  platform::TryParseIPv4(m.properties["toaddr"], &addr) &&
                  ParseDecimal(m.properties["toport"], 65535, &port);
  bool raw;
  const platform::SockAddrIn to = platform::MakeSockAddr(addr, static_cast<uint16_t>(port));
  {
    std::lock_guard<std::mutex> lock(m_relayLock);
    if (!ok) {
      m_rejected.push_back(d);
      return;
    }
    ++m_forwarded;
    raw = m_raw.count({to.sin_addr, to.sin_port}) != 0;
  }
  // Sent after the lock is released, so output does not hold up callers reading the counters.
  Output(to, raw ? m.body : MakeRelayReply(d.from, m.body));
}

}  // namespace testsupport
