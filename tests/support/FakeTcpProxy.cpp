/*
 * Runs a recording TCP target and a tunnelling proxy on loopback, each with an acceptor thread and
 * one serving thread per connection. In the proxy, Serve reads the request, records it, builds the
 * answer for the kind, bends it to the configured behaviour and, when access is granted, hands
 * over to Relay, which connects to the target and copies both directions. Sockets are shared
 * between the serving threads and a list under m_lock, so that Stop can close them and unblock
 * pending reads before it joins. Replies, credentials and behaviour are read without the lock, so
 * they must be set before Start launches the acceptor.
 */
#include "support/FakeTcpProxy.h"

#include <chrono>

namespace testsupport {

namespace {

// Limits each single receive and the connect to the target, not a whole negotiation: every chunk
// that arrives starts a new wait.
constexpr uint32_t kReadMs = 20000;

platform::SockAddrIn Loopback(uint16_t port) { return platform::MakeSockAddr("127.0.0.1", port); }

// Binds port 0 so the system picks a free port, then reads back which one it was.
bool Listen(platform::TcpSocket& s, uint16_t* port) {
  platform::SockAddrIn local;
  if (!s.Listen(Loopback(0)) || !s.GetLocalAddress(&local)) return false;
  *port = platform::GetHostPort(local);
  return true;
}

// Copies one direction until either side ends, then ends the other one too.
void Pump(platform::TcpSocket& from, platform::TcpSocket& to) {
  char buf[65536];
  for (;;) {
    const int n = from.Receive(buf, sizeof buf, 0);
    if (n <= 0 || !to.SendAll(buf, static_cast<size_t>(n))) break;
  }
  to.Shutdown();
}

}  // namespace

// --- RecordingTarget ----------------------------------------------------------------------------

RecordingTarget::~RecordingTarget() { Stop(); }

bool RecordingTarget::Start(std::string reply, bool closeAfterReply, size_t replyAfterBytes) {
  m_reply = std::move(reply);
  m_closeAfterReply = closeAfterReply;
  m_replyAfterBytes = replyAfterBytes;
  if (!Listen(m_listener, &m_port)) return false;
  m_acceptor = std::thread([this] { AcceptLoop(); });
  return true;
}

// The slot in m_data is added under the lock before the serving thread starts, so slots follow
// accept order. Serve keeps an index, not a reference, because later connections can reallocate
// the vector.
void RecordingTarget::AcceptLoop() {
  for (;;) {
    auto s = std::make_shared<platform::TcpSocket>();
    if (!m_listener.Accept(s.get())) return;
    std::lock_guard<std::mutex> guard(m_lock);
    const size_t index = m_data.size();
    m_data.emplace_back();
    m_sockets.push_back(s);
    m_servers.emplace_back([this, index, s] { Serve(index, s); });
  }
}

void RecordingTarget::Serve(size_t index, std::shared_ptr<platform::TcpSocket> s) {
  bool replied = false;
  auto reply = [&] {
    replied = true;
    if (!m_reply.empty()) s->SendAll(m_reply.data(), m_reply.size());
    return !m_closeAfterReply;
  };
  // With replyAfterBytes 0 the reply goes out before the first receive. With 5, and chunks of 3
  // and 4 bytes, got is 3 and then 7, so the reply follows the second chunk, once only because
  // replied is set.
  bool more = m_replyAfterBytes > 0 || reply();
  size_t got = 0;
  char buf[65536];
  while (more) {
    const int n = s->Receive(buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_data[index].append(buf, static_cast<size_t>(n));
      m_changed.notify_all();
    }
    if (!replied && got >= m_replyAfterBytes) more = reply();
  }
  s->Close();  // before counting it closed, so descriptor counts can rely on it
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_closed;
  m_changed.notify_all();
}

// Closing the listener ends AcceptLoop, and joining it first means no new connection can be added
// while the rest are closed. The serving threads are joined outside the lock because Serve takes
// it on its way out.
void RecordingTarget::Stop() {
  m_listener.Close();
  if (m_acceptor.joinable()) m_acceptor.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& s : m_sockets) s->Close();
    servers.swap(m_servers);
  }
  for (auto& t : servers) t.join();
}

std::vector<std::string> RecordingTarget::Connections() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_data;
}

bool RecordingTarget::WaitForBytes(size_t n, uint32_t realMs) const {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(realMs), [&] {
    size_t total = 0;
    for (const auto& d : m_data) total += d.size();
    return total >= n;
  });
}

bool RecordingTarget::WaitForClosed(size_t n, uint32_t realMs) const {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(realMs), [&] { return m_closed >= n; });
}

// --- FakeTcpProxy -------------------------------------------------------------------------------

FakeTcpProxy::FakeTcpProxy(int kind, ProxyBehaviour behaviour) : m_kind(kind), m_behaviour(behaviour) {}

FakeTcpProxy::~FakeTcpProxy() { Stop(); }

void FakeTcpProxy::RequireCredentials(std::string user, std::string password) {
  m_requireAuth = true;
  m_user = std::move(user);
  m_password = std::move(password);
}

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for each missing byte. "Ma"
// gives v = 0x4D6100, digits 19, 22 and 4, and so "TWE=".
std::string FakeTcpProxy::Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

bool FakeTcpProxy::Start() {
  if (!Listen(m_listener, &m_port)) return false;
  m_acceptor = std::thread([this] { AcceptLoop(); });
  return true;
}

void FakeTcpProxy::AcceptLoop() {
  for (;;) {
    auto s = std::make_shared<platform::TcpSocket>();
    if (!m_listener.Accept(s.get())) return;
    std::lock_guard<std::mutex> guard(m_lock);
    // A connection accepted while Stop is under way is let go here without a thread.
    if (m_stopping) return;
    m_sockets.push_back(s);
    m_threads.emplace_back([this, s] { Serve(s); });
  }
}

void FakeTcpProxy::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Set before anything is closed: AcceptLoop and Relay check it under the same lock before they
    // register a socket or thread.
    m_stopping = true;
  }
  m_listener.Close();
  if (m_acceptor.joinable()) m_acceptor.join();
  // Relays add threads while they run: close everything, join, repeat until none is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (auto& s : m_sockets) s->Close();
      threads.swap(m_threads);
    }
    if (threads.empty()) break;
    // Joined without the lock, since Serve needs it in Record and Relay to finish.
    for (auto& t : threads) t.join();
  }
}

// Never takes more than n bytes, so whatever follows the request stays in the socket for Relay.
// Bytes read before a failure remain in seen and still get recorded. An n of 0, such as an empty
// user name, succeeds without reading.
bool FakeTcpProxy::ReadExact(platform::TcpSocket& s, size_t n, std::string* seen) {
  while (n > 0) {
    char buf[512];
    const int got = s.ReceiveFor(buf, static_cast<int>(std::min(n, sizeof buf)), kReadMs);
    if (got <= 0) return false;
    seen->append(buf, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The terminator goes into seen but not into field. Fails when 1024 bytes bring no NUL.
bool FakeTcpProxy::ReadUntilNul(platform::TcpSocket& s, std::string* seen, std::string* field) {
  for (size_t i = 0; i < 1024; ++i) {
    if (!ReadExact(s, 1, seen)) return false;
    if (seen->back() == '\0') return true;
    *field += seen->back();
  }
  return false;
}

// Parses by offset into seen, which keeps growing, so each u8 index is valid only after the
// ReadExact before it. A wrong SOCKS4 user or HTTP login still returns true with authOk false,
// leaving the refusal to Serve; a failed SOCKS5 login is answered here and returns false.
bool FakeTcpProxy::ReadRequest(platform::TcpSocket& s, std::string* seen, std::string* host, uint16_t* port,
                               bool* authOk) {
  *authOk = !m_requireAuth;
  auto u8 = [&](size_t i) { return static_cast<uint8_t>((*seen)[i]); };
  if (m_kind == 1 || m_kind == 2) {
    // Version 4 and command 1 (connect), then the port, high byte first: 0x1F 0x90 is 8080. The
    // last four bytes are the address.
    if (!ReadExact(s, 8, seen) || u8(0) != 4 || u8(1) != 1) return false;
    *port = static_cast<uint16_t>(u8(2) << 8 | u8(3));
    std::string user;
    if (!ReadUntilNul(s, seen, &user)) return false;
    if (m_requireAuth) *authOk = user == m_user;
    // An address of 0.0.0.x with x not zero is the SOCKS4a mark that a host name follows the
    // user's NUL.
    if (u8(4) == 0 && u8(5) == 0 && u8(6) == 0 && u8(7) != 0) {
      if (m_kind == 1) return false;  // plain SOCKS4 has no names
      return ReadUntilNul(s, seen, host);
    }
    *host = std::to_string(u8(4)) + "." + std::to_string(u8(5)) + "." + std::to_string(u8(6)) + "." +
            std::to_string(u8(7));
    return true;
  }
  if (m_kind == 3) {
    // The second byte counts the methods that follow. Only the greeting has been read so far, so
    // everything from offset 2 is the method list.
    if (!ReadExact(s, 2, seen) || u8(0) != 5 || !ReadExact(s, u8(1), seen)) return false;
    const std::string methods = seen->substr(2);
    const bool offers2 = methods.find('\x02') != std::string::npos;
    if (m_requireAuth && !offers2) {
      // 0xFF tells the client that no offered method is acceptable. It must go out here, as Serve
      // sends nothing after a failed read.
      s.SendAll("\x05\xFF", 2);
      return false;
    }
    if (m_requireAuth) {
      s.SendAll("\x05\x02", 2);
      // After a greeting of 05 01 02, at is 3: the login version is at 3, the name's length at 4
      // and the name from 5.
      const size_t at = seen->size();
      if (!ReadExact(s, 2, seen) || u8(at) != 1) return false;
      std::string user, pass;
      if (!ReadExact(s, u8(at + 1), seen)) return false;
      user = seen->substr(at + 2);
      const size_t plenAt = seen->size();
      if (!ReadExact(s, 1, seen) || !ReadExact(s, u8(plenAt), seen)) return false;
      pass = seen->substr(plenAt + 1);
      *authOk = user == m_user && pass == m_password;
      s.SendAll(*authOk ? "\x01\x00" : "\x01\x01", 2);
      if (!*authOk) return false;
    } else {
      s.SendAll("\x05\x00", 2);
    }
    const size_t at = seen->size();
    if (!ReadExact(s, 4, seen) || u8(at) != 5 || u8(at + 1) != 1) return false;
    // Type 1 is four address bytes and type 3 a length byte plus a name. Other types, IPv6 among
    // them, end the negotiation.
    if (u8(at + 3) == 1) {
      if (!ReadExact(s, 4, seen)) return false;
      *host = std::to_string(u8(at + 4)) + "." + std::to_string(u8(at + 5)) + "." + std::to_string(u8(at + 6)) +
              "." + std::to_string(u8(at + 7));
    } else if (u8(at + 3) == 3) {
      if (!ReadExact(s, 1, seen) || !ReadExact(s, u8(at + 4), seen)) return false;
      *host = seen->substr(at + 5);
    } else {
      return false;
    }
    const size_t p = seen->size();
    if (!ReadExact(s, 2, seen)) return false;
    *port = static_cast<uint16_t>(u8(p) << 8 | u8(p + 1));
    return true;
  }
  // HTTP: the header up to its blank line.
  while (seen->find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so that tunnel data sent right behind the blank line is not swallowed
    // with the header.
    if (seen->size() > 16384 || !ReadExact(s, 1, seen)) return false;
  }
  if (seen->compare(0, 8, "CONNECT ") != 0) return false;
  const size_t sp = seen->find(' ', 8);
  const std::string authority = seen->substr(8, sp - 8);
  // Splits at the last colon: "example.org:443" gives the host "example.org" and port 443.
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return false;
  *host = authority.substr(0, colon);
  *port = static_cast<uint16_t>(std::stoi(authority.substr(colon + 1)));
  if (m_requireAuth) {
    *authOk = seen->find("\r\nProxy-Authorization: Basic " + Base64(m_user + ":" + m_password) + "\r\n") !=
              std::string::npos;
  }
  return true;
}

// Serve calls this before it answers, so a client that has its answer also finds its negotiation
// recorded. An empty request, from a failed read or login, adds only the negotiation.
void FakeTcpProxy::Record(const std::string& seen, const std::string& request) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_negotiations.push_back(seen);
  if (!request.empty()) m_requests.push_back(request);
  m_changed.notify_all();
}

void FakeTcpProxy::Serve(std::shared_ptr<platform::TcpSocket> client) {
  std::string seen, host;
  uint16_t port = 0;
  bool authOk = false;
  if (!ReadRequest(*client, &seen, &host, &port, &authOk)) {
    Record(seen, std::string());
    client->Shutdown();
    return;
  }
  Record(seen, authOk ? host + ":" + std::to_string(port) : std::string());
  std::string answer;
  switch (m_kind) {
    case 1:
    case 2: answer = std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8); break;
    case 3: answer = std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x00", 10); break;
    default: answer = "HTTP/1.1 200 Connection established\r\nVia: fixture\r\n\r\n"; break;
  }
  switch (m_behaviour) {
    case ProxyBehaviour::Refuse:
      if (m_kind <= 2) answer[1] = '\x5B';
      if (m_kind == 3) answer[1] = '\x05';
      if (m_kind == 4) answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      break;
    // Cuts 8 bytes to 4 for SOCKS4 and 10 to 5 for SOCKS5.
    case ProxyBehaviour::Short: answer.resize(answer.size() / 2); break;
    case ProxyBehaviour::WrongVersion:
      if (m_kind <= 2) answer[0] = '\x05';
      if (m_kind == 3) answer[0] = '\x04';
      if (m_kind == 4) answer = "SMTP 220 hello\r\n\r\n";
      break;
    case ProxyBehaviour::Silent: {
      // Drains the client until it leaves or Stop closes the socket.
      char buf[256];
      while (client->Receive(buf, sizeof buf, 0) > 0) {
      }
      return;
    }
    default: break;
  }
  // Comes after the behaviour switch, so an HTTP login failure gets its 407 whatever answer was
  // chosen above. SOCKS5 has no line here because ReadRequest has already refused.
  if (m_kind == 4 && !authOk) answer = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
  if (m_kind <= 2 && !authOk) answer[1] = '\x5D';
  const bool grant = authOk && (m_behaviour == ProxyBehaviour::Grant || m_behaviour == ProxyBehaviour::EarlyBytes);
  if (!grant) {
    client->SendAll(answer.data(), answer.size());
    client->Shutdown();
    return;
  }
  // The extra bytes join the answer in one SendAll, so a client may receive tunnel data together
  // with the answer and has to keep it.
  Relay(client, port, m_behaviour == ProxyBehaviour::EarlyBytes ? answer + "EARLY\n" : answer);
}

// Only the port picks the target; the host is always loopback. The target socket is registered
// before it connects, so that Stop can close it too. If the connect fails, the client is shut down
// without an answer.
void FakeTcpProxy::Relay(std::shared_ptr<platform::TcpSocket> client, uint16_t port, const std::string& answer) {
  auto target = std::make_shared<platform::TcpSocket>();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping) return;
    m_sockets.push_back(target);
  }
  if (!target->Open() || !target->Connect(Loopback(port), kReadMs)) {
    client->Shutdown();
    return;
  }
  // Must precede both pumps, or the target's bytes could reach the client ahead of the proxy's
  // answer.
  if (!client->SendAll(answer.data(), answer.size())) return;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping) return;
    // Target to client gets a thread of its own, while client to target stays on the serving
    // thread.
    m_threads.emplace_back([client, target] { Pump(*target, *client); });
  }
  Pump(*client, *target);
}

std::vector<std::string> FakeTcpProxy::Negotiations() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_negotiations;
}

std::vector<std::string> FakeTcpProxy::Requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

// Counts failed negotiations as well as granted ones.
bool FakeTcpProxy::WaitForNegotiations(size_t n, uint32_t realMs) const {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_changed.wait_for(guard, std::chrono::milliseconds(realMs), [&] { return m_negotiations.size() >= n; });
}

}  // namespace testsupport
