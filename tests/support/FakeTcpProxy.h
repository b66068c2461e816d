// Small TCP fixtures on 127.0.0.1 (port 0) for the proxy client: a recording target, and a proxy that
// speaks one kind (SOCKS4/4a, SOCKS5, HTTP CONNECT), records every byte of the negotiation, forwards
// to the target once it grants, and can refuse, answer short, answer garbage, stay silent or require
// credentials. Every name a client asks for stands for 127.0.0.1. Waits are bounded in real time.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpSocket.h"

namespace testsupport {

// Accepts connections and records what each sends until it closes; can send a reply first.
class RecordingTarget {
 public:
  RecordingTarget() = default;
  ~RecordingTarget();
  // The reply goes out right after each accept (or once replyAfterBytes came in); closeAfterReply
  // then ends the connection.
  bool Start(std::string reply = std::string(), bool closeAfterReply = false, size_t replyAfterBytes = 0);
  void Stop();
  uint16_t Port() const { return m_port; }

  // Bytes of every connection so far, in accept order.
  std::vector<std::string> Connections() const;
  // True once the connections together hold n bytes / n connections have closed.
  bool WaitForBytes(size_t n, uint32_t realMs = 20000) const;
  bool WaitForClosed(size_t n, uint32_t realMs = 20000) const;

 private:
  void AcceptLoop();
  void Serve(size_t index, std::shared_ptr<platform::TcpSocket> s);

  platform::TcpSocket m_listener;
  uint16_t m_port = 0;
  std::string m_reply;
  bool m_closeAfterReply = false;
  size_t m_replyAfterBytes = 0;
  std::thread m_acceptor;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<std::string> m_data;
  size_t m_closed = 0;
  std::vector<std::shared_ptr<platform::TcpSocket>> m_sockets;
  std::vector<std::thread> m_servers;
};

enum class ProxyBehaviour {
  Grant,         // the tunnel opens
  Refuse,        // SOCKS4 CD 91 (0x5B), SOCKS5 REP 5, HTTP 403
  Short,         // half an answer, then the connection closes
  WrongVersion,  // an answer of another version (SOCKS4 VN 5, SOCKS5 VER 4, "HTTP/2.0"-less garbage)
  Silent,        // reads the request and never answers
  EarlyBytes,    // HTTP: the tunnel's first bytes come in the same write as the answer
};

class FakeTcpProxy {
 public:
  // kind as the client's: 1 SOCKS4, 2 SOCKS4a, 3 SOCKS5, 4 HTTP.
  explicit FakeTcpProxy(int kind, ProxyBehaviour behaviour = ProxyBehaviour::Grant);
  ~FakeTcpProxy();
  // Logins with other credentials are refused (SOCKS5 status 1, HTTP 407); SOCKS5 also refuses a
  // greeting without method 2 (0xFF).
  void RequireCredentials(std::string user, std::string password);
  bool Start();
  void Stop();
  uint16_t Port() const { return m_port; }
  // The bytes each client sent up to the end of its request (greeting, login, request).
  std::vector<std::string> Negotiations() const;
  // The host text each granted request named ("127.0.0.1" or the name) with its port.
  std::vector<std::string> Requests() const;
  bool WaitForNegotiations(size_t n, uint32_t realMs = 20000) const;

  static std::string Base64(const std::string& in);

 private:
  void AcceptLoop();
  void Serve(std::shared_ptr<platform::TcpSocket> client);
  // Reads the kind's request; false when the client went away or sent garbage.
  bool ReadRequest(platform::TcpSocket& s, std::string* seen, std::string* host, uint16_t* port, bool* authOk);
  bool ReadExact(platform::TcpSocket& s, size_t n, std::string* seen);
  bool ReadUntilNul(platform::TcpSocket& s, std::string* seen, std::string* field);
  void Relay(std::shared_ptr<platform::TcpSocket> client, uint16_t port, const std::string& early);
  void Record(const std::string& seen, const std::string& request);

  int m_kind;
  ProxyBehaviour m_behaviour;
  bool m_requireAuth = false;
  std::string m_user, m_password;
  platform::TcpSocket m_listener;
  uint16_t m_port = 0;
  std::thread m_acceptor;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  bool m_stopping = false;
  std::vector<std::string> m_negotiations;
  std::vector<std::string> m_requests;
  std::vector<std::shared_ptr<platform::TcpSocket>> m_sockets;
  std::vector<std::thread> m_threads;
};

}  // namespace testsupport
