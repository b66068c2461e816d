// The incremental XDTP reader. The caller hands it one buffer at a time; it keeps a partial line between
// buffers, reads the start line, the property lines and the body, and once the message is complete hands
// back the bytes that follow it.
//
// States: 0/1 start line, 3 property lines, 4 body, 5 complete, 6 error (a property line without a
// colon, a line or a Content-Length above the limits, or a body that cannot be stored).
#pragma once
#include "BaseCls/XDTPMessage.h"

class CXDTPRequest : public CXDTPMessage {
 public:
  enum { kStateStart = 0, kStateStartAlt = 1, kStateProperties = 3, kStateBody = 4, kStateComplete = 5, kStateError = 6 };
  // Largest body accepted. The body grows as its bytes arrive, so an announced length alone never
  // allocates anything.
  static constexpr int32_t kMaxContentLength = 16 * 1024 * 1024;

  CXDTPRequest();
  ~CXDTPRequest() override = default;
  void Reset() override;

  // Consumes the input (its length is set to 0 on every return). Returns null, or a new buffer holding
  // one reference for the caller with the bytes that follow a completed message.
  CRefBuffer* ProcessDataStream(CRefBuffer* pInput);

  bool ParseLine(const std::string& strLine);
  // True when a body is to be read.
  bool ReadContentLength();
  // True when the body is complete. On a failure to store it, sets state 6 and returns false.
  bool AddToBody(CRefBuffer* pInput, int& nPosition);
  // "MSG", "DUPF", "DDNF", "GET", "HTTP/1.0", "HTTP/1.1", compared with case.
  static bool IsBufferSizedCommand(const std::string& strCommand);

  int GetState() const { return m_nState; }
  int GetBodyReceived() const { return m_nBodyReceived; }
  bool IsComplete() const { return m_nState == kStateComplete; }

 protected:
  int32_t m_nBodyReceived;
  int32_t m_nState;

 private:
  // The property-line loop and what follows the blank line; false when the request failed.
  bool ReadHeaderLines(CRefBuffer* pInput, int& nPosition);
  void Fail();
};
