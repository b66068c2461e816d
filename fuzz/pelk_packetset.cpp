// Feeds arbitrary bytes to the datagram check and to the packet-set decoder. A decoded set must
// encode back to exactly the bytes it was read from; nothing may read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pelk/wire/PacketSet.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/wire/SmartBuff.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

// Decodes a part table and checks the round trip; nBody is what the caller says follows the head.
void DecodeAndReencode(const uint8_t* pTable, int32_t nAvailable, int32_t nKind, int32_t nFlag) {
  CPacketSet* pSet = AllocPacketSet();
  if (pSet == nullptr) return;
  // An exact-size copy, so a read past the end is caught.
  std::vector<uint8_t> table(pTable, pTable + nAvailable);
  if (pSet->Decode(table.empty() ? nullptr : table.data(), nAvailable)) {
    const int32_t nConsumed = 1 + 2 * pSet->GetPartCount() + pSet->GetTotalLength();
    Check(nConsumed <= nAvailable);
    pSet->SetKind(nKind);
    const uint8_t* pEncoded = pSet->Encode(nFlag);
    Check(pEncoded != nullptr);
    Check(pSet->GetEncodedSize() == nConsumed + CPacketSet::kHeadSize);
    Check(std::memcmp(pEncoded + CPacketSet::kHeadSize, table.data(), static_cast<size_t>(nConsumed)) == 0);
    int32_t nKindBack = 0, nFlagBack = 0;
    uint32_t nBody = 0;
    Check(CPacketSet::ParseHead(pEncoded, pSet->GetEncodedSize(), &nKindBack, &nFlagBack, &nBody) == 1);
    Check(nKindBack == (nKind & 0x7FFF) && nFlagBack == (nFlag & 1));
    Check(nBody == static_cast<uint32_t>(nConsumed));
  } else {
    Check(pSet->GetPartCount() == 0 && pSet->GetTotalLength() == 0);
  }
  pSet->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > (1u << 20)) return 0;
  const int32_t n = static_cast<int32_t>(nSize);

  CPelkPacket* pPacket = AllocPacket();
  if (pPacket != nullptr) {
    const int32_t bValid = pPacket->Assign(pData, n);
    Check(bValid == 0 || n >= kPelkHeaderSize);
    if (n >= kPelkHeaderSize) {
      // A fresh seal always verifies and leaves everything but the check (and a data clock) alone.
      pPacket->Seal();
      Check(pPacket->Verify() == 1);
      Check(std::memcmp(pPacket->GetData() + kPelkHeaderSize, pData + kPelkHeaderSize,
                        static_cast<size_t>(n - kPelkHeaderSize)) == 0);
      Check(pPacket->GetData()[0] == pData[0]);
    }
    pPacket->Release();
  }

  int32_t nKind = 0, nFlag = 0;
  uint32_t nBody = 0;
  if (CPacketSet::ParseHead(pData, n, &nKind, &nFlag, &nBody)) {
    const uint32_t nRest = static_cast<uint32_t>(n - CPacketSet::kHeadSize);
    DecodeAndReencode(pData + CPacketSet::kHeadSize, static_cast<int32_t>(nBody < nRest ? nBody : nRest), nKind, nFlag);
  }
  DecodeAndReencode(pData, n, 0, 0);
  return 0;
}
