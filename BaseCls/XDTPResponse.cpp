/*
 * Sends the message as a chain of stages that can stop midway and resume. OnWriteSendBuffer runs
 * command, parameters, properties and body in that order, passing from one to the next within a
 * call while there is room; a stage moves m_nState on once its text is out. The place is kept in
 * m_nCommandWritten, the two cursors, m_strPending and m_nBodyWritten. WriteToBuffer starts a
 * message and OnWriteSendBuffer is then called until state 5 or 6; the properties must stay
 * unchanged meanwhile, because m_itProperty points into their map.
 */
#include "BaseCls/XDTPResponse.h"

#include <algorithm>

namespace {

const char kSourceName[] = "XDTPResponse";

// Clamped at zero because the callers cast the result to size_t, where a negative room would
// become a huge one.
int FreeRoom(const CRefBuffer* pBuffer) { return std::max(0, pBuffer->m_nCapacity - pBuffer->m_nLength); }

}  // namespace

CXDTPResponse::CXDTPResponse()
    : m_itParam(0), m_itProperty(m_mapProperties.end()), m_nBodyWritten(0), m_nState(kStateNew) {
  m_nKind = kKindResponse;
}

CXDTPResponse::CXDTPResponse(CXDTPHandler* pHandler) : CXDTPResponse() { SetHandler(pHandler); }

void CXDTPResponse::Reset() {
  // The base clears the property map, which invalidates m_itProperty, so Restart has to come
  // afterwards to set it again.
  CXDTPMessage::Reset();
  m_nState = kStateNew;
  Restart();
}

void CXDTPResponse::Restart() {
  m_itParam = 0;
  m_itProperty = m_mapProperties.end();
  m_nBodyWritten = 0;
  m_strPending.clear();
  m_nCommandWritten = 0;
  m_bHeaderEndPending = false;
}

int CXDTPResponse::WriteToBuffer(CRefBuffer* pBuffer) {
  // State 0 makes the call below run Restart, so this also works in the middle of a message or
  // after a failure.
  m_nState = kStateNew;
  return OnWriteSendBuffer(pBuffer);
}

// Overwrites m_strPending, so nothing may be pending on entry. The stages flush first, and a cut
// text has filled the buffer, which ends their loops. With 4 bytes of room, " hello" writes " hel"
// and leaves "lo" pending.
int CXDTPResponse::WritePart(CRefBuffer* pBuffer, const std::string& strText) {
  const size_t nFit = std::min(strText.size(), static_cast<size_t>(FreeRoom(pBuffer)));
  if (nFit) pBuffer->Append(strText.data(), static_cast<uint32_t>(nFit));
  if (nFit < strText.size()) m_strPending = strText.substr(nFit);
  return static_cast<int>(nFit);
}

bool CXDTPResponse::FlushPending(CRefBuffer* pBuffer, int& nWritten) {
  if (m_strPending.empty()) return true;
  const size_t nFit = std::min(m_strPending.size(), static_cast<size_t>(FreeRoom(pBuffer)));
  if (nFit) pBuffer->Append(m_strPending.data(), static_cast<uint32_t>(nFit));
  m_strPending.erase(0, nFit);
  nWritten += static_cast<int>(nFit);
  return m_strPending.empty();
}

int CXDTPResponse::StuffMethod(CRefBuffer* pBuffer) {
  // Split like the other stages, so a buffer smaller than the command still makes progress.
  const size_t nLeft = m_strCommand.size() > m_nCommandWritten ? m_strCommand.size() - m_nCommandWritten : 0;
  const size_t nFit = std::min(nLeft, static_cast<size_t>(FreeRoom(pBuffer)));
  if (nFit) pBuffer->Append(m_strCommand.data() + m_nCommandWritten, static_cast<uint32_t>(nFit));
  m_nCommandWritten += nFit;
  if (m_nCommandWritten >= m_strCommand.size()) m_nState = kStateParams;
  return static_cast<int>(nFit);
}

int CXDTPResponse::StuffParam(CRefBuffer* pBuffer) {
  int nWritten = 0;
  if (!FlushPending(pBuffer, nWritten)) return nWritten;
  while (m_itParam < m_vecParams.size() && FreeRoom(pBuffer) > 0) {
    nWritten += WritePart(pBuffer, " " + EscapeParam(m_vecParams[m_itParam]));
    // Moves on even when the parameter was cut: its escaped rest is in m_strPending, and staying
    // here would send the parameter twice.
    ++m_itParam;
  }
  if (m_itParam >= m_vecParams.size() && m_strPending.empty()) m_nState = kStateProperties;
  return nWritten;
}

int CXDTPResponse::StuffProperty(CRefBuffer* pBuffer) {
  int nWritten = 0;
  if (!FlushPending(pBuffer, nWritten)) return nWritten;
  // The flush above has just sent the second line feed. Without this flag the code below would
  // write the blank line again.
  if (m_bHeaderEndPending) {
    m_bHeaderEndPending = false;
    m_nState = kStateBody;
    return nWritten;
  }
  while (m_itProperty != m_mapProperties.end() && FreeRoom(pBuffer) > 0) {
    nWritten += WritePart(pBuffer, "\n" + m_itProperty->first.m_str + ": " + EscapeValue(m_itProperty->second));
    ++m_itProperty;
  }
  if (m_itProperty == m_mapProperties.end() && m_strPending.empty()) {
    const int nRoom = FreeRoom(pBuffer);
    if (nRoom >= 2) {
      pBuffer->Append("\n\n", 2);
      nWritten += 2;
      m_nState = kStateBody;
    } else if (nRoom == 1) {
      // One byte of room: the first line feed now, the second on the next call.
      pBuffer->Append("\n", 1);
      nWritten += 1;
      m_strPending = "\n";
      m_bHeaderEndPending = true;
    }
  }
  return nWritten;
}

int CXDTPResponse::Fail(const char* pszText, int nLine) {
  Report(pszText, kSourceName, nLine);
  m_nState = kStateFailed;
  return kStateFailed;
}

int CXDTPResponse::OnWriteSendBuffer(CRefBuffer* pBuffer) {
  if (m_nState > kStateComplete || m_nState < kStateNew) return kStateFailed;
  if (!pBuffer) return Fail("CXDTPResponse::OnWriteSendBuffer(): no buffer", 0);
  const int32_t nStartLength = pBuffer->m_nLength;
  bool bEnd = false;

  if (m_nState == kStateNew || m_nState == kStateCommand) {
    // A new write starts from nothing: a body or a pending line from an earlier write must not leak in.
    if (m_nState == kStateNew) Restart();
    m_nState = kStateCommand;
    // An exception, such as a failed allocation, becomes state 6 here and in the later stages
    // instead of reaching the caller.
    try {
      StuffMethod(pBuffer);
    } catch (...) {
      return Fail("CXDTPResponse::OnWriteSendBuffer():StuffMethod()", 69);
    }
    if (m_nState == kStateCommand)
      bEnd = true;
    else
      m_itParam = 0;
  }
  if (!bEnd && m_nState == kStateParams) {
    try {
      StuffParam(pBuffer);
    } catch (...) {
      return Fail("CXDTPResponse::RecvBuf():StuffParam()", 84);
    }
    if (m_nState == kStateParams)
      bEnd = true;
    else
      m_itProperty = m_mapProperties.begin();
  }
  if (!bEnd && m_nState == kStateProperties) {
    try {
      StuffProperty(pBuffer);
    } catch (...) {
      return Fail("CXDTPResponse::RecvBuf():StuffProperty()", 99);
    }
    if (m_nState == kStateProperties) {
      bEnd = true;
    } else if (m_nContentLength == 0) {
      // Without a body the message ends at the blank line, so no handler is needed.
      m_nState = kStateComplete;
      bEnd = true;
    }
  }
  if (!bEnd && m_nState == kStateBody) {
    if (m_nContentLength <= m_nBodyWritten) {
      m_nState = kStateComplete;
    } else {
      const int32_t nBefore = pBuffer->m_nLength;
      // The message's own body is used when its length is exactly the announced one; otherwise the
      // handler has to supply the bytes. A body of 1000 bytes through buffers with 400 free goes
      // out as 400, 400 and 200.
      if (m_pBody && m_pBody->m_nLength == m_nContentLength) {
        const int nTake = std::min(FreeRoom(pBuffer), m_nContentLength - m_nBodyWritten);
        if (nTake > 0) pBuffer->Append(m_pBody->m_pData + m_nBodyWritten, static_cast<uint32_t>(nTake));
      } else {
        if (!m_ptrBaseHandle) {
          m_nState = kStateFailed;
          return kStateFailed;
        }
        int nResult = 0;
        try {
          nResult = m_ptrBaseHandle->OnWriteSendBuffer(this, pBuffer);
        } catch (...) {
          return Fail("m_ptrBaseHandle->OnWriteSendBuffer error", 153);
        }
        if (nResult == 0) {
          m_nState = kStateFailed;
          return kStateFailed;
        }
      }
      // Progress is measured by how much the buffer grew, so the handler's result counts just as
      // zero or not zero.
      m_nBodyWritten += pBuffer->m_nLength - nBefore;
      if (m_nBodyWritten >= m_nContentLength) m_nState = kStateComplete;
    }
  }

  // This byte is not part of Content-Length; the reader skips it after the body when the same
  // property is 1.
  if (m_nState == kStateComplete && GetPropertyInt("IsStrCmd") == 1) pBuffer->AddByte(0);
  // A call that could write nothing would make the caller loop for ever.
  if (m_nState >= kStateCommand && m_nState <= kStateBody && pBuffer->m_nLength == nStartLength)
    return Fail("CXDTPResponse::OnWriteSendBuffer(): no room in the buffer", 0);
  return m_nState;
}

void CXDTPResponse::NotifyHandler() {
  if (m_ptrBaseHandle) m_ptrBaseHandle->OnNotify(this);
}

void CXDTPResponse::NotifyHandlerCode() {
  if (m_ptrBaseHandle) m_ptrBaseHandle->OnNotifyCode(this, -1);
}
