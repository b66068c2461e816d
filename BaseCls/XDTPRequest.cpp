/*
 * Parses one message from successive buffers, keeping the state, the partial line and the body in
 * the object between calls. ProcessDataStream picks the work by state; ReadHeaderLines takes the
 * property lines, settles the body length at the blank line and lets AddToBody start on the rest
 * of the same buffer. The helpers share one position, passed by reference, so each goes on where
 * the last one stopped. Completion and error both last until Reset, which must come before the
 * next message is fed in.
 */
#include "BaseCls/XDTPRequest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "BaseCls/AVLog.h"
#include "BaseCls/StringUtil.h"
#include "BaseCls/TextDecode.h"

namespace {

CStaticAVLog s_log;

const char kSourceName[] = "XDTPRequest";

}  // namespace

CXDTPRequest::CXDTPRequest() : m_nBodyReceived(0), m_nState(kStateStart) { m_nKind = kKindRequest; }

void CXDTPRequest::Reset() {
  CXDTPMessage::Reset();
  m_nState = kStateStart;
  m_nBodyReceived = 0;
}

bool CXDTPRequest::IsBufferSizedCommand(const std::string& strCommand) {
  static const char* const kCommands[] = {"MSG", "DUPF", "DDNF", "GET", "HTTP/1.0", "HTTP/1.1"};
  for (const char* p : kCommands) {
    if (strCommand == p) return true;
  }
  return false;
}

// Reads the line by the current state and leaves moving that state on to the callers. "MSG a b"
// gives the command "MSG" and hands "a b" to ParseParams.
bool CXDTPRequest::ParseLine(const std::string& strLine) {
  if (m_nState == kStateStart || m_nState == kStateStartAlt) {
    const size_t nBlank = strLine.find(' ');
    if (nBlank == std::string::npos) {
      m_strCommand = strLine;
    } else {
      m_strCommand = strLine.substr(0, nBlank);
      ParseParams(strLine.substr(nBlank + 1));
    }
    return true;
  }
  if (m_nState == kStateProperties) {
    // The first colon splits, so "Url: a:b" gives the name "Url" and the value "a:b". The value is
    // trimmed before it is decoded, so a leading blank sent as "%20" survives.
    const size_t nColon = strLine.find(':');
    if (nColon == std::string::npos) return false;
    // The name is taken as it stands: a blank before the colon stays part of it.
    SetProperty(strLine.substr(0, nColon), UrlDecode(TrimLeftText(strLine.substr(nColon + 1))));
    return true;
  }
  return true;
}

bool CXDTPRequest::ReadContentLength() {
  const std::string strValue = GetProperty("Content-Length");
  if (strValue.empty()) {
    m_nContentLength = 0;
    return false;
  }
  m_nContentLength = TextToInt(strValue);
  return m_nContentLength > 0;
}

void CXDTPRequest::Fail() {
  m_nState = kStateError;
  m_lineBuffer.SetLength(0);
}

bool CXDTPRequest::AddToBody(CRefBuffer* pInput, int& nPosition) {
  const int nAvailable = pInput ? pInput->m_nLength - nPosition : 0;
  const int nRemaining = m_nContentLength - m_nBodyReceived;
  if (nRemaining <= 0) return true;
  if (nAvailable <= 0) return false;
  if (!m_pBody) m_pBody = CreateRefBuffer();
  // Taking no more than the body still lacks leaves the bytes of a following message in the input
  // for ProcessDataStream to hand back.
  const int nTake = std::min(nAvailable, nRemaining);
  bool bStored = false;
  if (m_pBody) {
    // Room for what has arrived, doubling at most, never beyond the announced length.
    const int64_t nNeeded = static_cast<int64_t>(m_pBody->m_nLength) + nTake;
    // With 300 bytes in a capacity of 300, 100 arriving and 1000 announced, Reserve is asked for
    // max(400, 600) = 600. From a full 600 the doubling gives 1200 and is cut to 1000.
    if (nNeeded > m_pBody->m_nCapacity) {
      const int64_t nDoubled = static_cast<int64_t>(m_pBody->m_nCapacity) * 2;
      m_pBody->Reserve(static_cast<int32_t>(std::min<int64_t>(m_nContentLength, std::max(nNeeded, nDoubled))));
    }
    if (m_pBody->GetFreeRoom() >= nTake) {
      m_pBody->Append(pInput->m_pData + nPosition, static_cast<uint32_t>(nTake));
      bStored = true;
    }
  }
  if (!bStored) {
    char szText[160];
    std::snprintf(szText, sizeof(szText), "CXDTPRequest::AddToBody 出错,Cmdname=%.64s,Size=%d", m_strCommand.c_str(),
                  m_nContentLength);
    Report(szText, kSourceName, 89);
    Report("CXDTPRequest::AddToBody 出错,收到的数据无法加到Buffer中,可能当前Cmd的长度大于VOzOVEVOze::AllocateBuffer()申请出来的长度",
           kSourceName, 90);
    Fail();
    return false;
  }
  nPosition += nTake;
  m_nBodyReceived += nTake;
  return m_nBodyReceived >= m_nContentLength;
}

bool CXDTPRequest::ReadHeaderLines(CRefBuffer* pInput, int& nPosition) {
  const char* pData = reinterpret_cast<const char*>(pInput->m_pData);
  const int nLength = pInput->m_nLength;
  for (;;) {
    std::string strLine;
    if (!ReadLine(pData, nLength, nPosition, strLine)) {
      if (nPosition < nLength) {  // the line outgrew the limit
        Report("CXDTPRequest::ReadLine: line too long", kSourceName, 0);
        Fail();
        return false;
      }
      return true;  // the partial line waits for the next buffer
    }
    if (strLine.empty()) {
      m_nState = kStateBody;
      break;
    }
    if (!ParseLine(strLine)) {
      Report("***Process prop Is Error", kSourceName, 271);
      Fail();
      return false;
    }
  }
  if (!ReadContentLength()) {
    m_nState = kStateComplete;
    return true;
  }
  // Checked before a body byte is stored. TextToInt saturates, so 99999999999 arrives here as the
  // largest int and is refused instead of wrapping to a small or negative length.
  if (m_nContentLength > kMaxContentLength) {
    char szText[160];
    std::snprintf(szText, sizeof(szText), "CXDTPRequest::AddToBody 出错,Cmdname=%.64s,Size=%d", m_strCommand.c_str(),
                  m_nContentLength);
    Report(szText, kSourceName, 89);
    Fail();
    return false;
  }
  // False can also mean that more body bytes are due, which is no failure: state 4 stays and the
  // next buffer goes on. The result below is therefore taken from the state.
  if (AddToBody(pInput, nPosition)) m_nState = kStateComplete;
  return m_nState != kStateError;
}

// A null result does not show whether the message is finished, so the caller has to ask the state.
CRefBuffer* CXDTPRequest::ProcessDataStream(CRefBuffer* pInput) {
  s_log->LogText("Begin ProcessDataStream");
  if (!pInput) return nullptr;
  const char* pData = reinterpret_cast<const char*>(pInput->m_pData);
  const int nLength = pInput->m_pData ? pInput->m_nLength : 0;
  int nPosition = 0;
  CRefBuffer* pResult = nullptr;
  bool bDone = false;
  while (!bDone && nPosition < nLength) {
    switch (m_nState) {
      case kStateStart:
      case kStateStartAlt: {
        std::string strLine;
        // Unlike a property line, a start line is not continued in the next buffer: "MS" with "G
        // a" in a later buffer completes as the bare command "MS".
        if (!ReadLine(pData, nLength, nPosition, strLine)) {
          if (nPosition < nLength) {
            Report("CXDTPRequest::ReadLine: line too long", kSourceName, 0);
            Fail();
            bDone = true;
            break;
          }
          // No line feed in the rest of the input: the line is the whole message.
          m_bBareCommand = 1;
          // The command stops at the first zero byte, so a text sent with its terminator is stored
          // without it. The length bounds strnlen, so the line buffer need not end in a zero.
          const char* pLine = reinterpret_cast<const char*>(m_lineBuffer.m_pData);
          m_strCommand = pLine ? std::string(pLine, strnlen(pLine, static_cast<size_t>(m_lineBuffer.m_nLength))) : std::string();
          m_lineBuffer.SetLength(0);
          m_nState = kStateComplete;
          bDone = true;
          break;
        }
        if (!strLine.empty()) {
          ParseLine(strLine);
          m_nState = kStateProperties;
        }
        if (!ReadHeaderLines(pInput, nPosition)) bDone = true;
        break;
      }
      case kStateProperties:
        if (!ReadHeaderLines(pInput, nPosition)) bDone = true;
        break;
      case kStateBody:
        if (AddToBody(pInput, nPosition))
          m_nState = kStateComplete;
        else if (m_nState == kStateError)
          bDone = true;
        break;
      case kStateComplete:
        // Skipping the zero byte in this state, not with the body, also catches one that comes
        // alone in a later buffer.
        if (GetPropertyInt("IsStrCmd") == 1 && nPosition < nLength && pData[nPosition] == '\0') ++nPosition;
        if (nPosition < nLength) {
          pResult = CreateStreamBuffer();
          if (pResult) pResult->Append(pData + nPosition, static_cast<uint32_t>(nLength - nPosition));
        }
        bDone = true;
        break;
      default:  // state 6 (or anything unknown): nothing more is read
        bDone = true;
        break;
    }
  }
  pInput->SetLength(0);
  return pResult;
}
