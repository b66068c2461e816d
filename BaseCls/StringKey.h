// The case-insensitive key of the XDTP property maps.
#pragma once
#include <map>
#include <string>

// Keys are ordered by a case-insensitive comparison of the texts as multibyte text of the ANSI code page
// (ASCII letters fold; a double-byte character is one unit and is not folded).
class CStringKey {
 public:
  CStringKey() = default;
  CStringKey(const char* psz) : m_str(psz ? psz : "") {}
  CStringKey(const wchar_t* pwsz);
  CStringKey(const std::string& str) : m_str(str) {}
  CStringKey(const CStringKey&) = default;
  virtual ~CStringKey() = default;

  CStringKey& operator=(const char* psz) {
    m_str = psz ? psz : "";
    return *this;
  }
  CStringKey& operator=(const wchar_t* pwsz);
  CStringKey& operator=(const std::string& str) {
    m_str = str;
    return *this;
  }
  CStringKey& operator=(const CStringKey&) = default;

  int Compare(const CStringKey& other) const;
  bool operator<(const CStringKey& other) const { return Compare(other) < 0; }
  bool operator==(const CStringKey& other) const { return Compare(other) == 0; }
  bool operator!=(const CStringKey& other) const { return Compare(other) != 0; }
  const std::string& GetString() const { return m_str; }

  std::string m_str;
};

// The XDTP message's property map: names matched without regard to case.
using CStringKeyMap = std::map<CStringKey, std::string>;
