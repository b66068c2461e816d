#include "pelk/base/AddressHelper.h"

#include <cstdio>
#include <cstring>

#include "platform/Diagnostics.h"

namespace {

uint32_t ReadLe32(const void* p) {
  uint8_t b[4];
  std::memcpy(b, p, 4);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

uint16_t ReadLe16(const void* p) {
  uint8_t b[2];
  std::memcpy(b, p, 2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

void WriteLe32(void* p, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  std::memcpy(p, b, 4);
}

void WriteLe16(void* p, uint16_t v) {
  const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  std::memcpy(p, b, 2);
}

std::string DottedText(const PelkSockAddr& a) { return platform::FormatIPv4(a.nAddr); }

}  // namespace

void CAddressHelper::MakeAddr(const char* pszIp, int32_t nPort, PelkSockAddr* pOut) {
  if (!pOut) return;
  *pOut = PelkSockAddr{};
  pOut->nFamily = PelkSockAddr::kFamilyInet;
  pOut->nPort = platform::HostToNet16(static_cast<uint16_t>(nPort));
  pOut->nAddr = pszIp ? platform::ParseIPv4(pszIp) : platform::kInaddrAny;
}

int64_t CAddressHelper::ToKey(const PelkSockAddr& addr, uint16_t nId) {
  const uint64_t hi = ReadLe32(&addr.nAddr);
  const uint64_t port = ReadLe16(&addr.nPort);
  return static_cast<int64_t>((hi << 32) | (port << 16) | nId);
}

void CAddressHelper::FromKey(int64_t nKey, PelkSockAddr* pOut, uint16_t* pId) {
  const uint64_t k = static_cast<uint64_t>(nKey);
  if (pOut) {
    *pOut = PelkSockAddr{};
    pOut->nFamily = PelkSockAddr::kFamilyInet;
    WriteLe32(&pOut->nAddr, static_cast<uint32_t>(k >> 32));
    WriteLe16(&pOut->nPort, static_cast<uint16_t>(k >> 16));
  }
  if (pId) *pId = static_cast<uint16_t>(k);
}

std::string CAddressHelper::ToText(int64_t nKey) {
  PelkSockAddr a;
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
