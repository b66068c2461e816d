// Sends one XDTP message through CProxyClient, directly or through a proxy, and prints the answer's
// lines until the peer closes or 10 s pass. The proxy password comes from KESTRO_PROXY_PASSWORD, never
// from the command line, so it does not show in process lists.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "BaseCls/XDTPResponse.h"
#include "core/ProxyClient.h"
#include "platform/Clock.h"
#include "platform/Process.h"

namespace {

const char kUsage[] =
    "usage: kestro_xdtp_send HOST PORT COMMAND [NAME=VALUE ...] [--body FILE] [--proxy KIND:HOST:PORT] [--user NAME]\n"
    "  KIND: 0 none, 1 SOCKS4, 2 SOCKS4a, 3 SOCKS5, 4 HTTP CONNECT (or socks4, socks4a, socks5, http)\n"
    "  the proxy password is read from KESTRO_PROXY_PASSWORD\n";

// The budget for the whole answer, not for each receive.
constexpr uint32_t kAnswerMs = 10000;

// Returns 2 for a wrong command line, while Fail returns 1 for trouble on the network, so a script
// can tell them apart.
int Usage(const char* why) {
  std::fprintf(stderr, "kestro_xdtp_send: %s\n%s", why, kUsage);
  return 2;
}

// Accepts digits only, at most five, so atoi cannot overflow. "0" and "70000" pass the first test
// and fail the range test. The output may then already be written, so callers must not use it
// after false.
bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::atoi(text.c_str());
  return *port > 0 && *port <= 65535;
}

// The position in the table is the kind number, so "socks5" and "3" both give 3. Order and loop
// bound must stay in step with the numbers in the usage text.
bool ParseKind(const std::string& text, int* kind) {
  static const char* const kNames[] = {"none", "socks4", "socks4a", "socks5", "http"};
  for (int i = 0; i <= 4; ++i) {
    if (text == kNames[i] || text == std::to_string(i)) {
      *kind = i;
      return true;
    }
  }
  return false;
}

int Fail(const char* what, const CProxyClient& client) {
  // Read first, before any other call here can overwrite the last socket error.
  const int code = platform::GetLastSocketError();
  std::fprintf(stderr, "kestro_xdtp_send: %s: error %d, system error %d (%s)\n", what, client.GetError(), code,
               platform::SystemErrorText(code).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage("too few arguments");
  const std::string host = argv[1];
  int port = 0;
  if (!ParsePort(argv[2], &port)) return Usage("bad PORT");
  CRefPtr<CXDTPResponse> message = CRefPtr<CXDTPResponse>::Adopt(new CXDTPResponse);
  message->AddRef();
  message->SetCommand(argv[3]);
  std::string bodyFile, user;
  int kind = 0, proxyPort = 0;
  std::string proxyHost;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--body" && i + 1 < argc) {
      bodyFile = argv[++i];
    } else if (a == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else if (a == "--proxy" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const size_t c1 = spec.find(':'), c2 = spec.rfind(':');
      if (c1 == std::string::npos || c2 == c1 || !ParseKind(spec.substr(0, c1), &kind) ||
          !ParsePort(spec.substr(c2 + 1), &proxyPort))
        return Usage("bad --proxy, expected KIND:HOST:PORT");
      proxyHost = spec.substr(c1 + 1, c2 - c1 - 1);
    } else if (a.size() > 1 && a.find('=') != std::string::npos && a[0] != '=' && a.rfind("--", 0) != 0) {
      // Splits at the first equals sign, so "A=b=c" sets A to "b=c", and "A=" sets an empty value.
      // Words starting with "--" never get here, so a mistyped option is reported and not sent as
      // a property.
      message->SetProperty(a.substr(0, a.find('=')), a.substr(a.find('=') + 1));
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  if (!bodyFile.empty()) {
    // Binary mode and stream buffer iterators keep each byte, including line ends and white space,
    // so the length set below matches the file.
    std::ifstream in(bodyFile, std::ios::binary);
    if (!in) return Usage(("cannot read " + bodyFile).c_str());
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    message->SetBody(body.data(), static_cast<int>(body.size()));
    message->SetContentLength(static_cast<int>(body.size()));
  }

  CProxyClient client;
  client.SetTarget(host, port);
  // Only a direct connection looks the host up here. With a proxy, the target goes to the client
  // by name through SetTarget.
  if (kind == 0) {
    if (!client.ResolveServer(host, port)) return Fail("cannot resolve the host", client);
  } else if (!user.empty()) {
    // The password is read only when --user is given together with a proxy. An unset variable
    // counts as an empty password.
    const char* password = std::getenv("KESTRO_PROXY_PASSWORD");
    client.SetProxyAuth(kind, proxyHost, proxyPort, user, password ? password : "");
  } else {
    client.SetProxy(kind, proxyHost, proxyPort);
  }
  if (!client.Connect()) return Fail("connect failed", client);
  if (!client.SendXdtp(message.get())) return Fail("send failed", client);

  // Every line of the answer until the peer closes or the time is up.
  const uint32_t start = platform::NowMs();
  char buf[16384];
  for (;;) {
    // Each receive gets only what is left of the budget: after 3000 ms it may wait 7000. The test
    // below comes first so that the subtraction cannot go under zero.
    const uint32_t spent = platform::NowMs() - start;
    if (spent >= kAnswerMs) break;
    const int n = client.ReceiveFor(buf, sizeof buf, kAnswerMs - spent);
    // A closed connection, an error and the end of the time all end the loop alike.
    if (n <= 0) break;
    // The position starts over with each buffer, while the client keeps an unfinished line, so a
    // line split between two receives still prints as one.
    int pos = 0;
    while (client.ReadLine(buf, n, pos)) std::printf("%s\n", client.GetLine().c_str());
  }
  // Each buffer's last ReadLine ended without a line feed: what it holds is an unfinished last line.
  if (!client.GetLine().empty()) std::printf("%s\n", client.GetLine().c_str());
  std::fflush(stdout);
  client.Close();
  // Success means the message was sent. It is returned even when no answer line came.
  return 0;
}
