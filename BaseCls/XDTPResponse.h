// The incremental XDTP writer. It serialises the message into the free room of the caller's buffer
// (capacity - length) without growing it, remembers where it stopped, down to the middle of a line, and
// continues on the next call, so a message goes out through buffers of any size of at least one byte.
//
// States: 0 new, 1 command, 2 parameters, 3 property lines and the blank line, 4 body, 5 complete,
// 6 failed (no body source, the handler supplied nothing, a stage failed, or a call could write nothing).
#pragma once
#include "BaseCls/XDTPMessage.h"

class CXDTPResponse : public CXDTPMessage {
 public:
  enum {
    kStateNew = 0,
    kStateCommand = 1,
    kStateParams = 2,
    kStateProperties = 3,
    kStateBody = 4,
    kStateComplete = 5,
    kStateFailed = 6
  };

  CXDTPResponse();
  explicit CXDTPResponse(CXDTPHandler* pHandler);
  ~CXDTPResponse() override = default;
  void Reset() override;

  // Starts the message from the beginning and writes what fits; returns the state.
  int WriteToBuffer(CRefBuffer* pBuffer);
  // Continues the message; returns the state after the call.
  int OnWriteSendBuffer(CRefBuffer* pBuffer);
  // The header stages; each returns the bytes it wrote.
  int StuffMethod(CRefBuffer* pBuffer);
  int StuffParam(CRefBuffer* pBuffer);
  int StuffProperty(CRefBuffer* pBuffer);

  int GetState() const { return m_nState; }
  void SetState(int nState) { m_nState = nState; }
  void NotifyHandler();
  void NotifyHandlerCode();

 protected:
  size_t m_itParam;
  CStringKeyMap::const_iterator m_itProperty;
  int32_t m_nBodyWritten;
  std::string m_strPending;
  int32_t m_nState;

 private:
  void Restart();
  // Writes what fits of the text; the rest becomes pending. Returns the bytes written.
  int WritePart(CRefBuffer* pBuffer, const std::string& strText);
  // Writes what fits of the pending text; true when nothing is left pending.
  bool FlushPending(CRefBuffer* pBuffer, int& nWritten);
  int Fail(const char* pszText, int nLine);

  size_t m_nCommandWritten = 0;
  bool m_bHeaderEndPending = false;  // the blank line was split: its second line feed is pending
};
