// The XDTP text message: a start line (command and parameters), property lines, a blank line and a body.
//
// Wire form: the command, then " " and the escaped parameter for each parameter; per property in map
// order "\n", the lower-case name, ": " and the escaped value; then "\n\n"; then exactly Content-Length
// body bytes; then one zero byte when "IsStrCmd" is 1. Parameters escape "%" "%%", blank "%20", LF "%0A"
// and CR "%0D"; values escape "%" "%%", LF "%0A" and CR "%0D". The reader drops every raw CR and decodes
// every "%XX", and matches names without regard to case.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "BaseCls/RefBuffer.h"
#include "BaseCls/StringKey.h"

class CXDTPMessage;

// Body supplier of the writer. The default appends the message's whole body to the buffer (growing it)
// and returns 1, or returns 0 when the message has no body.
class CXDTPHandler : public CRefCounted {
 public:
  ~CXDTPHandler() override = default;
  virtual void OnNotify(CXDTPMessage* pMessage);
  virtual void OnNotifyCode(CXDTPMessage* pMessage, int nCode);
  virtual int OnWriteSendBuffer(CXDTPMessage* pMessage, CRefBuffer* pBuffer);
};

// The line-oriented stream of Serialize (nothing in the library implements it).
class CXDTPStream {
 public:
  virtual ~CXDTPStream() = default;
  virtual bool Write(const void* pData, int nLength, int* pnWritten) = 0;
  virtual bool Read(void* pData, int nLength, int* pnRead);
  // One line without its line end.
  virtual bool ReadLine(std::string& strLine, int* pnRead) = 0;
  virtual void Rewind(int nPosition) = 0;
};

class CXDTPMessage : public CRefCounted {
 public:
  enum { kKindMessage = 1, kKindRequest = 2, kKindResponse = 3 };
  // Longest line the reader keeps between buffers; a longer one is an error.
  static constexpr int32_t kMaxLineLength = 1 << 20;

  CXDTPMessage();
  ~CXDTPMessage() override;

  // Clears command, parameters, properties, body and the partial line; Content-Length becomes 0.
  virtual void Reset();
  // The diagnostic hook of the reader's and the writer's error paths; it does nothing by default.
  virtual void Report(const std::string& strText, const char* pszSourceFile, int nLine);

  int GetKind() const { return m_nKind; }

  // Command and properties. Names are stored in lower case and matched without regard to case.
  void SetCommand(const std::string& strCommand) { m_strCommand = strCommand; }
  const std::string& GetCommand() const { return m_strCommand; }
  void SetProperty(const std::string& strName, const std::string& strValue);
  void SetPropertyInt(const std::string& strName, int nValue);
  std::string GetProperty(const std::string& strName) const;
  int GetPropertyInt(const std::string& strName) const;
  int GetPropertyCount() const { return static_cast<int>(m_mapProperties.size()); }
  std::string GetPropertyValueAt(int nIndex) const;
  const CStringKeyMap& GetPropertyMap() const { return m_mapProperties; }
  void CopyProperties(const CXDTPMessage& other);

  // Sets the member and the property "Content-Length".
  void SetContentLength(int nLength);
  int GetContentLength() const { return m_nContentLength; }
  std::string GetCmdID();
  void SetCmdID(const std::string& strCmdID);
  void TakeCmdIDFrom(CXDTPMessage& other);

  void SetExtra(const std::string& strName, const std::string& strValue);
  void SetExtraInt(const std::string& strName, int nValue);
  std::string GetExtra(const std::string& strName) const;

  // Parameters.
  void AddParam(const std::string& strParam) { m_vecParams.push_back(strParam); }
  void AddParamInt(int nValue);
  std::string GetParam(int nIndex) const;
  int GetParamInt(int nIndex) const;
  int GetParamCount() const { return static_cast<int>(m_vecParams.size()); }
  // Throw std::out_of_range("invalid vector<T> subscript") at or past the end.
  void SetParam(int nIndex, const std::string& strParam);
  void SetParamInt(int nIndex, int nValue);
  // Does nothing out of range.
  void SetParamText(int nIndex, const std::string& strParam);
  void InsertParams(const std::string& strParam, int nCount);
  void ClearParams() { m_vecParams.clear(); }
  const std::vector<std::string>& GetParams() const { return m_vecParams; }

  // Body. AppendBody never grows an existing body: it takes what the free room holds.
  int AppendBody(const void* pData, int nLength);
  int SetBody(const void* pData, int nLength);
  int SetBodyText(const std::string& strText);
  const uint8_t* GetBodyData() const { return m_pBody ? m_pBody->m_pData : nullptr; }
  int GetBodyLength() const { return m_pBody ? m_pBody->m_nLength : 0; }
  int GetBodySize() const { return GetBodyLength(); }
  // The body bytes up to the first zero byte; the out text is untouched when the body is empty.
  void GetBodyText(std::string& strText) const;
  std::string GetBodyBytes() const { return m_pBody ? m_pBody->ToString() : std::string(); }
  // The body with one more reference for the caller, or null.
  CRefBuffer* GetBody();
  void ReleaseBody();

  int CopyFrom(const CXDTPMessage& other);
  void SetHandler(CXDTPHandler* pHandler);
  CXDTPHandler* GetHandler() const { return m_ptrBaseHandle; }

  int IsBareCommand() const { return m_bBareCommand; }
  int GetPendingLineLength() const { return m_lineBuffer.m_nLength; }

  // The reader's line: bytes from nPosition up to a line feed, CRs dropped, a partial line kept in
  // m_lineBuffer for the next buffer. False when the input ends first, and also (with nPosition short of
  // the end) when the line would grow past kMaxLineLength.
  bool ReadLine(const char* pInput, int nLength, int& nPosition, std::string& strLine);
  // Fills the parameters from the text after the command (decoded as UTF-8 for a GET command).
  void ParseParams(const std::string& strRest);

  // The line-oriented form: "\r\n" line ends, no body. Result: bytes written or read, or -1.
  int Serialize(CXDTPStream& stream, bool bStoring);
  int SerializeProperties(CXDTPStream& stream, bool bStoring);

  static std::string EscapeParam(const std::string& strParam);
  static std::string EscapeValue(const std::string& strValue);
  // atoi that saturates instead of overflowing.
  static int TextToInt(const std::string& strText);

 protected:
  void StoreProperty(const CStringKey& key, const std::string& strValue);

  int32_t m_nKind;
  uint8_t m_bCmdIDRead;
  std::string m_strCommand;
  int32_t m_nContentLength;
  CRefBuffer* m_pBody;
  CStringKeyMap m_mapProperties;
  std::vector<std::string> m_vecParams;
  std::string m_strCmdID;
  int32_t m_bBareCommand;
  CRefBuffer m_lineBuffer;
  CXDTPHandler* m_ptrBaseHandle;
  CStringKeyMap m_mapExtra;
};
