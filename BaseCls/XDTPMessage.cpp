/*
 * Holds one message, made of a command, parameters, named properties and a reference-counted body,
 * and turns its head into text and back. Serialize writes or reads the command line with its
 * parameters, then SerializeProperties handles one line per property up to a blank line; the body
 * takes no part in either. Property changes go through StoreProperty, which keeps the cached CmdID
 * in step with the map. Numbers are stored as text and read back by TextToInt. ReadLine stands
 * apart from Serialize and builds lines from successive input pieces, keeping an unfinished line
 * in the message.
 */
#include "BaseCls/XDTPMessage.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "BaseCls/StringUtil.h"
#include "BaseCls/TextDecode.h"
#include "platform/Text.h"

namespace {

const char kCmdIDName[] = "cmdid";

}  // namespace

void CXDTPHandler::OnNotify(CXDTPMessage*) {}

void CXDTPHandler::OnNotifyCode(CXDTPMessage*, int) {}

int CXDTPHandler::OnWriteSendBuffer(CXDTPMessage* pMessage, CRefBuffer* pBuffer) {
  if (!pMessage || !pBuffer || !pMessage->GetBodyData()) return 0;
  pBuffer->Append(pMessage->GetBodyData(), static_cast<uint32_t>(pMessage->GetBodyLength()));
  return 1;
}

bool CXDTPStream::Read(void*, int, int* pnRead) {
  if (pnRead) *pnRead = 0;
  return false;
}

CXDTPMessage::CXDTPMessage()
    : m_nKind(kKindMessage),
      m_bCmdIDRead(0),
      m_nContentLength(-1),
      m_pBody(nullptr),
      m_bBareCommand(0),
      m_ptrBaseHandle(nullptr) {}

CXDTPMessage::~CXDTPMessage() {
  ReleaseBody();
  if (m_ptrBaseHandle) m_ptrBaseHandle->Release();
}

// The extra values, the handler and the message kind stay as they are.
void CXDTPMessage::Reset() {
  m_vecParams.clear();
  m_mapProperties.clear();
  ReleaseBody();
  m_nContentLength = 0;
  m_strCommand.clear();
  // A reused message must not report the previous message's CmdID or continue its partial line.
  m_bCmdIDRead = 0;
  m_strCmdID.clear();
  m_lineBuffer.SetLength(0);
}

void CXDTPMessage::Report(const std::string&, const char*, int) {}

// Skips leading white space, takes one sign and stops at the first non-digit: " -12ab" gives -12,
// and text without digits gives 0.
int CXDTPMessage::TextToInt(const std::string& strText) {
  size_t i = 0;
  while (i < strText.size() && (strText[i] == ' ' || (strText[i] >= '\t' && strText[i] <= '\r'))) ++i;
  bool bNegative = false;
  if (i < strText.size() && (strText[i] == '+' || strText[i] == '-')) bNegative = strText[i++] == '-';
  long long n = 0;
  for (; i < strText.size() && strText[i] >= '0' && strText[i] <= '9'; ++i) {
    n = n * 10 + (strText[i] - '0');
    // Stops before n can overflow. The bound is one above INT_MAX so that -2147483648 still comes
    // out exactly; values beyond the int range are clamped.
    if (n > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (bNegative) n = -n;
  return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

void CXDTPMessage::StoreProperty(const CStringKey& key, const std::string& strValue) {
  m_mapProperties[key] = strValue;
  // Keeps the cache right whichever route sets the property, CopyProperties included.
  if (platform::MbsICmp(key.m_str, kCmdIDName) == 0) {
    m_strCmdID = strValue;
    m_bCmdIDRead = 1;
  }
}

void CXDTPMessage::SetProperty(const std::string& strName, const std::string& strValue) {
  StoreProperty(CStringKey(MbsToLower(strName)), strValue);
}

void CXDTPMessage::SetPropertyInt(const std::string& strName, int nValue) { SetProperty(strName, std::to_string(nValue)); }

std::string CXDTPMessage::GetProperty(const std::string& strName) const {
  // The name is not lower-cased here, so matching a stored lower-case key rests on how CStringKey
  // compares.
  auto it = m_mapProperties.find(CStringKey(strName));
  return it == m_mapProperties.end() ? std::string() : it->second;
}

int CXDTPMessage::GetPropertyInt(const std::string& strName) const { return TextToInt(GetProperty(strName)); }

std::string CXDTPMessage::GetPropertyValueAt(int nIndex) const {
  if (nIndex < 0 || nIndex >= GetPropertyCount()) return std::string();
  // The index counts in the map's own order, so adding a property can shift it.
  auto it = m_mapProperties.begin();
  std::advance(it, nIndex);
  return it->second;
}

void CXDTPMessage::CopyProperties(const CXDTPMessage& other) {
  if (&other == this) return;
  for (const auto& entry : other.m_mapProperties) StoreProperty(entry.first, entry.second);
}

void CXDTPMessage::SetContentLength(int nLength) {
  m_nContentLength = nLength;
  // Keeps the member and the property equal; SetProperty alone changes only the property.
  SetPropertyInt("Content-Length", nLength);
}

std::string CXDTPMessage::GetCmdID() {
  if (!m_bCmdIDRead) {
    m_strCmdID = GetProperty("CmdID");
    // An absent CmdID is cached as empty; a later SetProperty still replaces it through
    // StoreProperty.
    m_bCmdIDRead = 1;
  }
  return m_strCmdID;
}

void CXDTPMessage::SetCmdID(const std::string& strCmdID) { SetProperty("CmdID", strCmdID); }

void CXDTPMessage::TakeCmdIDFrom(CXDTPMessage& other) {
  SetCmdID(other.GetCmdID());
  if (other.GetPropertyInt("IsStrCmd") == 1) SetPropertyInt("IsStrCmd", 1);
}

void CXDTPMessage::SetExtra(const std::string& strName, const std::string& strValue) { m_mapExtra[CStringKey(strName)] = strValue; }

void CXDTPMessage::SetExtraInt(const std::string& strName, int nValue) { SetExtra(strName, std::to_string(nValue)); }

std::string CXDTPMessage::GetExtra(const std::string& strName) const {
  auto it = m_mapExtra.find(CStringKey(strName));
  return it == m_mapExtra.end() ? std::string() : it->second;
}

void CXDTPMessage::AddParamInt(int nValue) { AddParam(std::to_string(nValue)); }

std::string CXDTPMessage::GetParam(int nIndex) const {
  if (nIndex < 0 || nIndex >= GetParamCount()) return std::string();
  return m_vecParams[static_cast<size_t>(nIndex)];
}

int CXDTPMessage::GetParamInt(int nIndex) const { return TextToInt(GetParam(nIndex)); }

void CXDTPMessage::SetParam(int nIndex, const std::string& strParam) {
  // Throws on a bad index, where SetParamText ignores it.
  if (nIndex < 0 || nIndex >= GetParamCount()) throw std::out_of_range("invalid vector<T> subscript");
  m_vecParams[static_cast<size_t>(nIndex)] = strParam;
}

void CXDTPMessage::SetParamInt(int nIndex, int nValue) { SetParam(nIndex, std::to_string(nValue)); }

void CXDTPMessage::SetParamText(int nIndex, const std::string& strParam) {
  if (nIndex < 0 || nIndex >= GetParamCount()) return;
  m_vecParams[static_cast<size_t>(nIndex)] = strParam;
}

// Puts the copies in front: "x" twice before "a" gives x, x, a, and older indexes rise by nCount.
void CXDTPMessage::InsertParams(const std::string& strParam, int nCount) {
  if (nCount <= 0) return;
  m_vecParams.insert(m_vecParams.begin(), static_cast<size_t>(nCount), strParam);
}

int CXDTPMessage::AppendBody(const void* pData, int nLength) {
  if (nLength < 0 || (!pData && nLength > 0)) return 0;
  if (!m_pBody) {
    // The first append sizes the buffer by its own length, so later ones only fill the room that
    // is left.
    m_pBody = CreateSizedRefBuffer(nLength);
    if (!m_pBody) return 0;
  }
  const int nTake = std::min(nLength, std::max(0, m_pBody->GetFreeRoom()));
  if (nTake <= 0) return 0;
  const int32_t nBefore = m_pBody->m_nLength;
  // Append's result includes the bytes already there, so 8 minus an earlier 5 reports 3 taken.
  return m_pBody->Append(pData, static_cast<uint32_t>(nTake)) - nBefore;
}

// The old body is released before the copy, so pData must not point into it.
int CXDTPMessage::SetBody(const void* pData, int nLength) {
  ReleaseBody();
  if (nLength < 0) return 0;
  m_pBody = CreateSizedRefBuffer(nLength);
  if (!m_pBody) return 0;
  return m_pBody->Append(pData, static_cast<uint32_t>(nLength));
}

int CXDTPMessage::SetBodyText(const std::string& strText) { return SetBody(strText.data(), static_cast<int>(strText.size())); }

void CXDTPMessage::GetBodyText(std::string& strText) const {
  // Without body bytes strText keeps what the caller had in it.
  if (!m_pBody || m_pBody->m_nLength <= 0) return;
  const char* p = reinterpret_cast<const char*>(m_pBody->m_pData);
  strText.assign(p, strnlen(p, static_cast<size_t>(m_pBody->m_nLength)));
}

// Adds a reference that the caller must release; null when there is no body.
CRefBuffer* CXDTPMessage::GetBody() {
  if (m_pBody) m_pBody->AddRef();
  return m_pBody;
}

void CXDTPMessage::ReleaseBody() {
  if (m_pBody) m_pBody->Release();
  m_pBody = nullptr;
}

// Replaces the command and parameters, merges the properties and appends the body to any body
// already here. Returns the bytes appended.
int CXDTPMessage::CopyFrom(const CXDTPMessage& other) {
  if (&other != this) {
    m_strCommand = other.m_strCommand;
    m_vecParams = other.m_vecParams;
    CopyProperties(other);
  }
  m_nContentLength = other.m_nContentLength;
  if (other.m_pBody && other.m_pBody->m_nLength > 0) {
    // From a copy of the bytes: appending a message's own body to itself must not read what it writes.
    const std::string strBytes = other.m_pBody->ToString();
    return AppendBody(strBytes.data(), static_cast<int>(strBytes.size()));
  }
  return 0;
}

void CXDTPMessage::SetHandler(CXDTPHandler* pHandler) {
  // The new reference comes first, so setting the handler already held cannot free it in between.
  if (pHandler) pHandler->AddRef();
  if (m_ptrBaseHandle) m_ptrBaseHandle->Release();
  m_ptrBaseHandle = pHandler;
}

// Collects a line over several calls: "GE" returns false and is kept, then a new piece "T a\r\n"
// read from 0 returns true with "GET a" and nPosition 5.
bool CXDTPMessage::ReadLine(const char* pInput, int nLength, int& nPosition, std::string& strLine) {
  strLine.clear();
  if (!pInput || nPosition < 0 || nPosition >= nLength) return false;
  // Copy runs between CRs in one step each rather than byte by byte.
  while (nPosition < nLength) {
    const char* pStart = pInput + nPosition;
    const int nRest = nLength - nPosition;
    int n = 0;
    while (n < nRest && pStart[n] != '\n' && pStart[n] != '\r') ++n;
    if (n > 0) {
      // On refusal nPosition stays at the start of the run, whereas input that merely ran out
      // leaves nPosition at nLength.
      if (static_cast<int64_t>(m_lineBuffer.m_nLength) + n > kMaxLineLength) return false;
      const int32_t nBefore = m_lineBuffer.m_nLength;
      if (m_lineBuffer.Append(pStart, static_cast<uint32_t>(n)) == nBefore) return false;
      nPosition += n;
    }
    if (nPosition >= nLength) return false;
    const char c = pInput[nPosition++];
    if (c == '\n') {
      const char* pLine = reinterpret_cast<const char*>(m_lineBuffer.m_pData);
      if (pLine) strLine.assign(pLine, strnlen(pLine, static_cast<size_t>(m_lineBuffer.m_nLength)));
      m_lineBuffer.SetLength(0);
      return true;
    }
    // A CR is dropped wherever it stands.
  }
  return false;
}

// Splits before decoding, so "a%20b c" gives "a b" and "c". m_strCommand must be set first,
// because it selects the decoder.
void CXDTPMessage::ParseParams(const std::string& strRest) {
  m_vecParams.clear();
  const bool bGet = platform::MbsICmp(m_strCommand, "GET") == 0;
  std::string strText = strRest;
  std::string strToken;
  while (GetNextToken(strText, strToken, " ")) m_vecParams.push_back(bGet ? UrlDecodeUtf8(strToken) : UrlDecode(strToken));
}

namespace {

// A raw line end would start a new header line, and the reader drops a raw CR. Parameters are
// separated by spaces, so theirs are escaped too.
std::string EscapeText(const std::string& strText, bool bSpace) {
  std::string strOut;
  strOut.reserve(strText.size());
  for (char c : strText) {
    switch (c) {
      // Doubled because UrlDecode reads "%%" as "%": the parameter "5% a" is sent as "5%%%20a".
      case '%': strOut += "%%"; break;
      case ' ': strOut += bSpace ? "%20" : " "; break;
      case '\n': strOut += "%0A"; break;
      case '\r': strOut += "%0D"; break;
      default: strOut += c; break;
    }
  }
  return strOut;
}

}  // namespace

std::string CXDTPMessage::EscapeParam(const std::string& strParam) { return EscapeText(strParam, true); }

std::string CXDTPMessage::EscapeValue(const std::string& strValue) { return EscapeText(strValue, false); }

namespace {

bool WriteText(CXDTPStream& stream, const std::string& strText, int& nTotal) {
  int nWritten = 0;
  if (!stream.Write(strText.data(), static_cast<int>(strText.size()), &nWritten)) return false;
  nTotal += nWritten;
  return true;
}

}  // namespace

// Storing returns the bytes written, loading the count from the property lines alone; -1 means a
// stream call failed.
int CXDTPMessage::Serialize(CXDTPStream& stream, bool bStoring) {
  stream.Rewind(0);
  if (bStoring) {
    int nTotal = 0;
    std::string strLine = m_strCommand;
    for (const std::string& strParam : m_vecParams) strLine += " " + EscapeParam(strParam);
    strLine += "\r\n";
    if (!WriteText(stream, strLine, nTotal)) return -1;
    const int nProps = SerializeProperties(stream, true);
    if (nProps < 0) return -1;
    return nTotal + nProps;
  }
  std::string strLine;
  int nRead = 0;
  if (!stream.ReadLine(strLine, &nRead)) return -1;
  const size_t nBlank = strLine.find(' ');
  // Without a blank, or with one in front, the whole line is the command and ParseParams is not
  // run.
  if (nBlank == 0 || nBlank == std::string::npos) {
    m_strCommand = strLine;
  } else {
    m_strCommand = strLine.substr(0, nBlank);
    ParseParams(strLine.substr(nBlank + 1));
  }
  return SerializeProperties(stream, false);
}

int CXDTPMessage::SerializeProperties(CXDTPStream& stream, bool bStoring) {
  int nTotal = 0;
  if (bStoring) {
    for (const auto& entry : m_mapProperties) {
      if (!WriteText(stream, entry.first.m_str + ": " + EscapeValue(entry.second) + "\r\n", nTotal)) return -1;
    }
    if (!WriteText(stream, "\r\n", nTotal)) return -1;
    return nTotal;
  }
  for (;;) {
    std::string strLine;
    int nRead = 0;
    // A stream that ends before the blank line gives -1, though properties read so far are already
    // stored.
    if (!stream.ReadLine(strLine, &nRead)) return -1;
    nTotal += nRead;
    if (strLine.empty()) return nTotal;
    const size_t nColon = strLine.find(':');
    if (nColon == std::string::npos) continue;
    // Splits at the first colon, so "host: a:80" keeps "a:80". Trimming precedes decoding, so a
    // leading "%20" survives as a space; a repeated name keeps its last value.
    SetProperty(strLine.substr(0, nColon), UrlDecode(TrimLeftText(strLine.substr(nColon + 1))));
  }
}
