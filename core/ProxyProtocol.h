// The proxy negotiations the TCP client speaks right after its connection to the proxy: SOCKS4,
// SOCKS4a, SOCKS5 (RFC 1928, with RFC 1929 user and password) and HTTP CONNECT. Requests are built
// and answers read here and nowhere else; the readers take the bytes received so far and say whether
// they are a whole answer, with every length checked against what arrived.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proxyproto {

enum class Answer {
  NeedMore,   // not a whole answer yet
  Granted,    // the step succeeded
  Refused,    // the proxy said no (a refusal code, a failed login, an HTTP status other than 2xx)
  Malformed,  // wrong version, an unknown code or form, an oversized header
};

// Longest HTTP answer header read before giving up.
constexpr size_t kMaxHttpHeader = 16 * 1024;
// Longest target name the SOCKS and HTTP forms carry.
constexpr size_t kMaxHostName = 255;

// A name that can go into a request: 1-255 bytes, no CR, LF or NUL (nothing can be injected).
bool IsSafeHostName(std::string_view host);

// SOCKS4 CONNECT to an IPv4 address (network order) or, SOCKS4a, to a name (address 0.0.0.1).
std::string BuildSocks4Request(uint16_t hostPort, uint32_t netAddr, std::string_view userId,
                               std::string_view hostName);
// The 8-byte answer: VN 0, CD 90 granted, 91-93 refused.
Answer ReadSocks4Reply(std::string_view in, size_t* used);

// Greeting offering "no authentication", and user/password beside it when withAuth.
std::string BuildSocks5Greeting(bool withAuth);
// The method choice: Granted with *method 0 or 2 (2 only when offered); 0xFF is a refusal.
Answer ReadSocks5Method(std::string_view in, bool offeredAuth, int* method, size_t* used);
// RFC 1929; false when the user or password is longer than 255 bytes.
bool BuildSocks5Auth(std::string_view user, std::string_view password, std::string* out);
Answer ReadSocks5AuthReply(std::string_view in, size_t* used);
// CONNECT to an IPv4 address (ATYP 1) or, when hostName is not empty, a name (ATYP 3).
std::string BuildSocks5Connect(uint16_t hostPort, uint32_t netAddr, std::string_view hostName);
// VER 5, REP 0 granted (else refused), RSV, then BND.ADDR by its ATYP and BND.PORT.
Answer ReadSocks5ConnectReply(std::string_view in, size_t* used);

// "CONNECT host:port HTTP/1.1", a Host line and, when user is set, "Proxy-Authorization: Basic".
std::string BuildHttpConnect(std::string_view host, uint16_t hostPort, std::string_view user,
                             std::string_view password, bool withAuth);
// The status line and header up to the blank line; *used is the header's length, so the bytes after
// it belong to the tunnel. 2xx granted, any other status refused.
Answer ReadHttpConnectReply(std::string_view in, size_t* used, int* status);

std::string Base64(std::string_view in);

}  // namespace proxyproto
