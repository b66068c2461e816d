/*
 * Converts IPv4 addresses between dotted text, the transport's record, the platform's record and
 * 64-bit table keys. Both records hold address and port in network order, so copies between them
 * swap nothing. Text from a key goes through the unpacked record first. The helper keeps no state
 * between calls.
 */
#include "pelk/base/AddressHelper.h"

#include <cstdio>
#include <cstring>

#include "pelk/base/LittleEndian.h"
#include "platform/Diagnostics.h"

namespace {

std::string DottedText(const PelkSockAddr& a) { return platform::FormatIPv4(a.nAddr); }

}  // namespace

void CAddressHelper::MakeAddr(const char* pszIp, int32_t nPort, PelkSockAddr* pOut) {
  if (!pOut) return;
  *pOut = PelkSockAddr{};
  pOut->nFamily = PelkSockAddr::kFamilyInet;
  // Only the low 16 bits survive: 65537 becomes port 1.
  pOut->nPort = platform::HostToNet16(static_cast<uint16_t>(nPort));
  pOut->nAddr = pszIp ? platform::ParseIPv4(pszIp) : platform::kInaddrAny;
}

int64_t CAddressHelper::ToKey(const PelkSockAddr& addr, uint16_t nId) {
  const uint64_t hi = pelkwire::GetLe32(&addr.nAddr);
  const uint64_t port = pelkwire::GetLe16(&addr.nPort);
  return static_cast<int64_t>((hi << 32) | (port << 16) | nId);
}

void CAddressHelper::FromKey(int64_t nKey, PelkSockAddr* pOut, uint16_t* pId) {
  const uint64_t k = static_cast<uint64_t>(nKey);
  if (pOut) {
    *pOut = PelkSockAddr{};
    pOut->nFamily = PelkSockAddr::kFamilyInet;
    pelkwire::PutLe32(&pOut->nAddr, static_cast<uint32_t>(k >> 32));
    pelkwire::PutLe16(&pOut->nPort, static_cast<uint16_t>(k >> 16));
  }
  if (pId) *pId = static_cast<uint16_t>(k);
}

std::string CAddressHelper::ToText(int64_t nKey) {
  PelkSockAddr a;
  // The id is dropped here, so keys that differ only in it give the same text.
  FromKey(nKey, &a);
  char text[40];
  std::snprintf(text, sizeof text, "%s-%d", DottedText(a).c_str(), static_cast<int>(a.HostPort()));
  return text;
}

void CAddressHelper::Trace(const PelkSockAddr& addr) {
  char line[49];
  std::snprintf(line, sizeof line, "TraceAddr:%s-%d\n", DottedText(addr).c_str(),
                static_cast<int>(addr.HostPort()));
  platform::Trace(line);
}

PelkSockAddr CAddressHelper::FromPlatform(const platform::SockAddrIn& a) {
  PelkSockAddr r;
  r.nFamily = a.sin_family;
  r.nPort = a.sin_port;
  r.nAddr = a.sin_addr;
  return r;
}

platform::SockAddrIn CAddressHelper::ToPlatform(const PelkSockAddr& a) {
  platform::SockAddrIn r;
  r.sin_family = a.nFamily;
  r.sin_port = a.nPort;
  r.sin_addr = a.nAddr;
  return r;
}

CAddressHelper* GetAddressHelper() {
  static CAddressHelper s_helper;
  return &s_helper;
}
