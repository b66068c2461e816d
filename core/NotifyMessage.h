// The host notifications: WM_AV_NOTIFY carries the address of an AV_NOTIFY_DATA block on the sender's
// stack, valid only while the send runs; a host copies what it keeps inside its handler.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Types.h"

constexpr platform::UINT WM_AV_CONNECTED = 2025;  // 0x7E9: a link to or from the first actor is up
constexpr platform::UINT WM_AV_ACCEPTED = 4406;   // 0x1136: an accepted link, before WM_AV_CONNECTED, with flag 0x80
constexpr platform::UINT WM_AV_NOTIFY = 0x49AF;   // 18863: lParam is an AV_NOTIFY_DATA*

struct AV_NOTIFY_DATA {
  static constexpr int kCommandSize = 30;
  static constexpr int kParamsSize = 3026;
  char szCommand[kCommandSize];
  char szParams[kParamsSize];
};
static_assert(sizeof(AV_NOTIFY_DATA) == 3056, "the host reads a 3056-byte block");

class CNotifyMessage {
 public:
  CNotifyMessage() = default;
  explicit CNotifyMessage(const std::string& strCommand) : m_strCommand(strCommand) {}
  virtual ~CNotifyMessage() = default;

  void SetCommand(const std::string& strCommand) { m_strCommand = strCommand; }
  const std::string& GetCommand() const { return m_strCommand; }
  void AddParam(const std::string& strName, const std::string& strValue);
  void AddParamInt(const std::string& strName, int nValue);
  // Fills the zeroed block: the command cut to 29 bytes, the "name=value" pairs joined by ";" cut to
  // 3025 bytes, each NUL-terminated. Values are not escaped.
  AV_NOTIFY_DATA* Serialize();
  // Reads a block; each field is read only up to its own end, terminated or not.
  void Parse(const AV_NOTIFY_DATA* pData);
  std::string GetParam(const std::string& strName) const;
  const std::vector<std::string>& GetNames() const { return m_Names; }
  const std::vector<std::string>& GetValues() const { return m_Values; }

  static void ParsePairs(std::string strText, std::vector<std::string>& names, std::vector<std::string>& values,
                         char cSeparator);
  static bool SplitToken(std::string& strText, std::string& strToken, char cSeparator);

 private:
  std::string m_strCommand;
  std::vector<std::string> m_Names;
  std::vector<std::string> m_Values;
  AV_NOTIFY_DATA m_Data{};
};
