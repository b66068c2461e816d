// Feeds arbitrary bytes to the XDTP reader in chunks chosen by the input, checks what it reports, and
// writes every complete message back out through the writer with small buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BaseCls/XDTPRequest.h"
#include "BaseCls/XDTPResponse.h"
#include "platform/Module.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

void WriteBack(const CXDTPRequest& r, size_t nBufferSize) {
  CXDTPResponse w;
  w.CopyFrom(r);
  // One call into a large buffer gives the whole length; every chunked call must then make progress.
  size_t nRoom = 64 + w.GetCommand().size() + static_cast<size_t>(w.GetBodyLength());
  for (const std::string& p : w.GetParams()) nRoom += 1 + 3 * p.size();
  for (const auto& e : w.GetPropertyMap()) nRoom += 3 + e.first.m_str.size() + 3 * e.second.size();
  CRefBuffer* pWhole = CreateSizedRefBuffer(static_cast<int32_t>(nRoom));
  const int nWholeState = w.WriteToBuffer(pWhole);
  const size_t nTotal = static_cast<size_t>(pWhole->m_nLength);
  pWhole->Release();
  Check(nWholeState == 5 || nWholeState == 6);
  Check(nTotal < nRoom);
  int nState = 0;
  for (size_t i = 0; i <= nTotal + 1 && nState < 5; ++i) {
    CRefBuffer* pBuffer = CreateSizedRefBuffer(static_cast<int32_t>(nBufferSize));
    nState = i == 0 ? w.WriteToBuffer(pBuffer) : w.OnWriteSendBuffer(pBuffer);
    pBuffer->Release();
  }
  Check(nState == nWholeState);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No application object: the reader's log line is not written for every input.
  platform::SetBaseStateHasApp(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  // The first byte picks the chunk size (0: the whole input at once) and the writer's buffer size.
  const size_t nChunk = pData[0] & 0x3F;
  const size_t nWriteBuffer = 1 + (pData[0] >> 6) * 7;
  ++pData;
  --nSize;

  CXDTPRequest r;
  size_t nPos = 0;
  do {
    const size_t n = nChunk == 0 ? nSize - nPos : std::min(nChunk, nSize - nPos);
    CRefBuffer* pIn = CreateSizedRefBuffer(static_cast<int32_t>(n));
    pIn->Append(pData + nPos, static_cast<uint32_t>(n));
    nPos += n;
    CRefBuffer* pOut = r.ProcessDataStream(pIn);
    Check(pIn->m_nLength == 0);
    pIn->Release();
    if (pOut) {
      Check(r.GetState() == CXDTPRequest::kStateComplete);
      Check(pOut->m_nLength > 0 && static_cast<size_t>(pOut->m_nLength) <= n);
      Check(pOut->Release() == 0);
    }
    const int nState = r.GetState();
    Check(nState == 0 || nState == 3 || nState == 4 || nState == 5 || nState == 6);
    Check(r.GetBodyLength() <= std::max(0, r.GetContentLength()));
    Check(r.GetBodyLength() <= CXDTPRequest::kMaxContentLength);
    Check(r.GetPendingLineLength() <= CXDTPMessage::kMaxLineLength);
  } while (nPos < nSize);

  if (r.GetState() == CXDTPRequest::kStateComplete) {
    if (!r.IsBareCommand() && r.GetContentLength() > 0) Check(r.GetBodyLength() == r.GetContentLength());
    WriteBack(r, nWriteBuffer);
  }
  return 0;
}
