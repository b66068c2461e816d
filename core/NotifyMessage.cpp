/*
 * Turns a command and its ordered name/value pairs into the fixed-size block sent to the host, and
 * reads such a block back. Names and values sit in two parallel vectors, so entry i of one belongs
 * to entry i of the other. Serialize joins the pairs and cuts the text to the field; Parse reads
 * each field within its bounds and lets ParsePairs take the text apart token by token.
 */
#include "core/NotifyMessage.h"

#include <algorithm>
#include <cstring>

#include "platform/Text.h"

namespace {

// Keeps one byte for the terminator, so nSize must be at least 1: a 30-byte field takes 29
// characters.
void CopyCut(char* pOut, size_t nSize, const std::string& strText) {
  const size_t n = std::min(strText.size(), nSize - 1);
  std::memcpy(pOut, strText.data(), n);
  pOut[n] = '\0';
}

std::string ReadBounded(const char* p, size_t nSize) {
  const void* pEnd = std::memchr(p, '\0', nSize);
  return std::string(p, pEnd != nullptr ? static_cast<const char*>(pEnd) - p : nSize);
}

std::string Trim(std::string s, const char* pszSet) {
  const size_t b = s.find_first_not_of(pszSet);
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(pszSet);
  return s.substr(b, e - b + 1);
}

}  // namespace

void CNotifyMessage::AddParam(const std::string& strName, const std::string& strValue) {
  m_Names.push_back(strName);
  m_Values.push_back(strValue);
}

void CNotifyMessage::AddParamInt(const std::string& strName, int nValue) {
  AddParam(strName, std::to_string(nValue));
}

// The returned block is a member of this object, so the next Serialize overwrites it and it dies
// with the object.
AV_NOTIFY_DATA* CNotifyMessage::Serialize() {
  std::memset(&m_Data, 0, sizeof(m_Data));
  CopyCut(m_Data.szCommand, sizeof(m_Data.szCommand), m_strCommand);
  std::string strPairs;
  for (size_t i = 0; i < m_Names.size(); ++i) {
    if (i != 0) strPairs += ';';
    strPairs += m_Names[i];
    strPairs += '=';
    strPairs += m_Values[i];
  }
  CopyCut(m_Data.szParams, sizeof(m_Data.szParams), strPairs);
  return &m_Data;
}

void CNotifyMessage::Parse(const AV_NOTIFY_DATA* pData) {
  m_Names.clear();
  m_Values.clear();
  // A null block leaves no pairs but keeps the earlier command.
  if (pData == nullptr) return;
  m_strCommand = ReadBounded(pData->szCommand, sizeof(pData->szCommand));
  ParsePairs(ReadBounded(pData->szParams, sizeof(pData->szParams)), m_Names, m_Values, ';');
}

std::string CNotifyMessage::GetParam(const std::string& strName) const {
  for (size_t i = 0; i < m_Names.size(); ++i) {
    if (platform::MbsICmp(m_Names[i], strName) == 0) return m_Values[i];
  }
  return std::string();
}

void CNotifyMessage::ParsePairs(std::string strText, std::vector<std::string>& names,
                                std::vector<std::string>& values, char cSeparator) {
  names.clear();
  values.clear();
  std::string strToken;
  while (SplitToken(strText, strToken, cSeparator)) {
    const size_t nEq = strToken.find('=');
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c", while "abc" and "=c" are dropped.
    if (nEq == std::string::npos || nEq == 0) continue;
    names.push_back(Trim(strToken.substr(0, nEq), " "));
    std::string strValue = Trim(strToken.substr(nEq + 1), " ");
    // Double quotes come off before single ones, so "'x'" ends as x, but '"x"' keeps its double
    // quotes.
    strValue = Trim(strValue, "\"");
    strValue = Trim(strValue, "'");
    values.push_back(strValue);
  }
}

bool CNotifyMessage::SplitToken(std::string& strText, std::string& strToken, char cSeparator) {
  if (strText.empty()) return false;
  const size_t n = strText.find(cSeparator);
  if (n == std::string::npos) {
    strToken = strText;
    strText.clear();
  } else {
    strToken = strText.substr(0, n);
    strText.erase(0, n + 1);
  }
  return true;
}
