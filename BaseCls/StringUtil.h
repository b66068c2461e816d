// Free functions over separated lists, name=value entries, bracketed section names and decimal numbers.
// Texts are multibyte text in the ANSI code page; a separator is found character by character, so it
// never matches inside a double-byte character. An empty separator or substring counts as absent.
#pragma once
#include <string>
#include <vector>

#include "BaseCls/StringKey.h"

using CStringArray = std::vector<std::string>;

// Multibyte-aware search (first occurrence at or after nStart, at a character boundary); npos if none.
size_t MbsFind(const std::string& strText, const std::string& strSub, size_t nStart = 0);
// Removes blank, tab, CR, LF, VT and FF at both ends.
std::string TrimText(const std::string& strText);
std::string TrimLeftText(const std::string& strText);

// Tokens. A token list ends without a final empty token: "a;b;" holds a and b.
int GetNextToken(std::string& strText, std::string& strToken, const std::string& strSeparator);
int GetNextTokenChar(std::string& strText, std::string& strToken, char chSeparator);
int SplitOnce(const std::string& strText, const std::string& strSeparator, std::string& strHead, std::string& strTail);
void SplitString(const std::string& strText, CStringArray& arr, const std::string& strSeparator);
int CountTokens(const std::string& strText, const std::string& strSeparator);
int GetTokenAt(const std::string& strText, int nIndex, std::string& strToken, const std::string& strSeparator);
int FindToken(const std::string& strText, const std::string& strToken, const std::string& strSeparator);
int HasToken(const std::string& strText, const std::string& strToken, const std::string& strSeparator);
void JoinStrings(const CStringArray& arr, std::string& strOutput, const std::string& strSeparator);
void AppendToken(std::string& strText, const std::string& strToken, const std::string& strSeparator);
void RemoveToken(std::string& strText, const std::string& strToken, const std::string& strSeparator);
// Past the end the list is padded with empty tokens: "a;b", index 3 gives "a;b;;x".
void SetTokenAt(std::string& strText, int nIndex, const std::string& strValue, const std::string& strSeparator);

// Pairs: name, separator, value, separator, name, ...
void AppendPair(std::string& strText, const std::string& strName, const std::string& strValue, const std::string& strSeparator);
int GetNextPair(std::string& strText, std::string& strName, std::string& strValue, const std::string& strSeparator);
int HasPair(const std::string& strText, const std::string& strName, const std::string& strValue, const std::string& strSeparator);

// Entries: name=value, white space around either carries no meaning.
int GetKeyValue(const std::string& strText, const std::string& strName, std::string& strValue, const std::string& strSeparator);
std::string GetKeyValueOr(const std::string& strText, const std::string& strName, const std::string& strDefault,
                          const std::string& strSeparator);
int ParseKeyValues(const std::string& strText, CStringArray& arrNames, CStringArray& arrValues, const std::string& strSeparator);
int ParseKeyValuesIntoMap(const std::string& strText, CStringKeyMap& map, const std::string& strSeparator);
int SetKeyValue(std::string& strText, const std::string& strName, const std::string& strValue);

// Lookups and sections.
std::string MapLookup(CStringKeyMap& map, const std::string& strKey);
std::string LookupByName(const CStringArray& arrNames, const CStringArray& arrValues, const std::string& strName);
void GetSectionNames(const std::string& strText, CStringArray& arr);

// Editing.
std::string RepeatString(const std::string& str, int nCount);
std::string RepeatChar(char ch, int nCount);
void DropRight(std::string& strText, int nCount);
void InsertString(std::string& strText, const std::string& strInsert, int nPosition);
void DeleteRange(std::string& strText, int nStart, int nEnd);
void RemoveString(std::string& strText, const std::string& strSub);
void RemoveChar(std::string& strText, char ch);

// Escaping.
std::string XmlEscape(const std::string& strText);
std::string EscapeQuotes(const std::string& strText);

// Numbers, always with "." as the decimal point whatever the process locale.
double ParseDouble(const std::string& strText);
std::string FormatDouble(double dValue, int nDigits, int bGeneral);  // digits clamped to 0..50
std::string FormatNumberText(const std::string& strText, int nDecimals, int bTrim);
void TrimTrailingZeros(std::string& strText);
int IsIntegerText(const std::string& strText);
int IsNumberText(const std::string& strText);
