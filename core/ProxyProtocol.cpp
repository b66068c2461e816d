/*
 * Turns each proxy handshake step into request bytes and judges the reply bytes, without touching
 * a socket or keeping state between calls. A caller sends what a Build function returns, then
 * hands the matching Read function the bytes gathered so far, asking again with more while it says
 * NeedMore. The readers leave *used alone on NeedMore; on Granted or Refused it holds the answer's
 * length, so bytes behind it belong to the next step or the tunnel. SOCKS5 takes several steps:
 * greeting, login if method 2 was chosen, then connect.
 */
#include "core/ProxyProtocol.h"

namespace proxyproto {

namespace {

// High byte first: port 1080 is 0x0438 and goes out as 04 38.
void PutPort(std::string& s, uint16_t hostPort) {
  s += static_cast<char>(hostPort >> 8);
  s += static_cast<char>(hostPort & 0xFF);
}

// The address is in network order: its first octet is the lowest byte in memory.
void PutNetAddr(std::string& s, uint32_t netAddr) {
  // Copied in memory order with no shifts, since the value is already in network order whatever
  // the host's own byte order.
  const auto* b = reinterpret_cast<const unsigned char*>(&netAddr);
  s.append(reinterpret_cast<const char*>(b), 4);
}

// Unsigned, so that 0xFF compares as 255 even where char is signed. The index is not checked here:
// callers test the size first.
uint8_t At(std::string_view in, size_t i) { return static_cast<uint8_t>(in[i]); }

}  // namespace

bool IsSafeHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostName) return false;
  for (char c : host) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string BuildSocks4Request(uint16_t hostPort, uint32_t netAddr, std::string_view userId,
                               std::string_view hostName) {
  std::string s;
  s += '\x04';
  s += '\x01';
  PutPort(s, hostPort);
  if (hostName.empty()) {
    PutNetAddr(s, netAddr);
  } else {
    // The explicit length is needed because the literal starts with NUL; without it nothing would
    // be appended.
    s.append("\x00\x00\x00\x01", 4);
  }
  s.append(userId);
  s += '\0';
  if (!hostName.empty()) {
    s.append(hostName);
    s += '\0';
  }
  return s;
}

Answer ReadSocks4Reply(std::string_view in, size_t* used) {
  // A wrong first byte fails at once instead of waiting for eight bytes that may never come.
  if (in.size() < 8) return in.empty() || At(in, 0) == 0 ? Answer::NeedMore : Answer::Malformed;
  *used = 8;
  if (At(in, 0) != 0) return Answer::Malformed;
  const uint8_t cd = At(in, 1);
  if (cd == 90) return Answer::Granted;
  if (cd >= 91 && cd <= 93) return Answer::Refused;
  return Answer::Malformed;
}

std::string BuildSocks5Greeting(bool withAuth) {
  return withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

Answer ReadSocks5Method(std::string_view in, bool offeredAuth, int* method, size_t* used) {
  if (!in.empty() && At(in, 0) != 5) return Answer::Malformed;
  if (in.size() < 2) return Answer::NeedMore;
  *used = 2;
  const uint8_t m = At(in, 1);
  if (m == 0xFF) return Answer::Refused;
  if (m == 0 || (m == 2 && offeredAuth)) {
    *method = m;
    return Answer::Granted;
  }
  return Answer::Malformed;
}

bool BuildSocks5Auth(std::string_view user, std::string_view password, std::string* out) {
  // Each length travels in a single byte, hence the 255 limit. On false *out is left as it was.
  if (user.size() > 255 || password.size() > 255 || user.empty()) return false;
  std::string s;
  s += '\x01';
  s += static_cast<char>(user.size());
  s.append(user);
  s += static_cast<char>(password.size());
  s.append(password);
  *out = std::move(s);
  return true;
}

Answer ReadSocks5AuthReply(std::string_view in, size_t* used) {
  if (!in.empty() && At(in, 0) != 1) return Answer::Malformed;
  if (in.size() < 2) return Answer::NeedMore;
  *used = 2;
  return At(in, 1) == 0 ? Answer::Granted : Answer::Refused;
}

std::string BuildSocks5Connect(uint16_t hostPort, uint32_t netAddr, std::string_view hostName) {
  std::string s("\x05\x01\x00", 3);
  if (hostName.empty()) {
    s += '\x01';
    PutNetAddr(s, netAddr);
  } else {
    s += '\x03';
    // One length byte again, so the name must already be within the 255 bytes that IsSafeHostName
    // allows.
    s += static_cast<char>(hostName.size());
    s.append(hostName);
  }
  PutPort(s, hostPort);
  return s;
}

Answer ReadSocks5ConnectReply(std::string_view in, size_t* used) {
  if (!in.empty() && At(in, 0) != 5) return Answer::Malformed;
  if (in.size() >= 3 && At(in, 2) != 0) return Answer::Malformed;
  if (in.size() < 4) return Answer::NeedMore;
  size_t addrLen = 0;
  switch (At(in, 3)) {
    case 1: addrLen = 4; break;
    case 4: addrLen = 16; break;
    case 3:
      if (in.size() < 5) return Answer::NeedMore;
      // The name's length byte counts too: a 9-byte name gives 10, and a whole reply of 4 + 10 + 2
      // = 16 bytes.
      addrLen = 1 + static_cast<size_t>(At(in, 4));
      break;
    default: return Answer::Malformed;
  }
  const size_t total = 4 + addrLen + 2;
  // A refusal also waits for the full reply, so *used covers the address and port in both
  // outcomes.
  if (in.size() < total) return Answer::NeedMore;
  *used = total;
  return At(in, 1) == 0 ? Answer::Granted : Answer::Refused;
}

std::string Base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    const uint32_t v = static_cast<uint32_t>(At(in, i)) << 16 | static_cast<uint32_t>(At(in, i + 1)) << 8 |
                       At(in, i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    // One or two bytes remain; the missing low bits are zero and '=' fills the group to four: "M"
    // gives "TQ==", "Ma" gives "TWE=".
    const bool two = i + 1 < in.size();
    const uint32_t v = static_cast<uint32_t>(At(in, i)) << 16 | (two ? static_cast<uint32_t>(At(in, i + 1)) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string BuildHttpConnect(std::string_view host, uint16_t hostPort, std::string_view user,
                             std::string_view password, bool withAuth) {
  const std::string authority = std::string(host) + ":" + std::to_string(hostPort);
  std::string s = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (withAuth) {
    std::string credentials(user);
    credentials += ':';
    credentials.append(password);
    s += "Proxy-Authorization: Basic " + Base64(credentials) + "\r\n";
  }
  s += "\r\n";
  return s;
}

Answer ReadHttpConnectReply(std::string_view in, size_t* used, int* status) {
  // The header ends at the first empty line (CRLF CRLF, or bare LFs from a lax proxy).
  size_t end = std::string_view::npos;
  size_t lineStart = 0;
  for (size_t i = 0; i < in.size() && i < kMaxHttpHeader; ++i) {
    if (in[i] != '\n') continue;
    const size_t len = i - lineStart;
    if (len == 0 || (len == 1 && in[lineStart] == '\r')) {
      end = i + 1;
      break;
    }
    lineStart = i + 1;
  }
  // The scan stops at the size cap, so a header with no end inside it fails instead of asking for
  // more forever.
  if (end == std::string_view::npos) return in.size() >= kMaxHttpHeader ? Answer::Malformed : Answer::NeedMore;
  // "HTTP/1.x SSS" with three digits.
  const std::string_view line = in.substr(0, in.find('\n'));
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' || line[8] != ' ')
    return Answer::Malformed;
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return Answer::Malformed;
    // For "HTTP/1.1 200 OK" the code grows 2, 20, 200.
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r') return Answer::Malformed;
  *used = end;
  if (status) *status = code;
  return code >= 200 && code <= 299 ? Answer::Granted : Answer::Refused;
}

}  // namespace proxyproto
