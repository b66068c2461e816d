// Frame assembly from arbitrary package sequences, and notification blocks parsed from arbitrary bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/NotifyMessage.h"
#include "core/PacketQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    AV_NOTIFY_DATA block;
    std::memset(&block, 0, sizeof(block));
    std::memcpy(&block, data + 1, std::min(size - 1, sizeof(block)));
    CNotifyMessage msg;
    msg.Parse(&block);
    (void)msg.GetParam("LoginName");
    msg.Serialize();
    return 0;
  }
  // Header: frame size (int32), package count (int8, signed), package size (int16); then packages of
  // [index int8][length uint8][bytes].
  if (size < 8) return 0;
  int32_t frameSize;
  std::memcpy(&frameSize, data + 1, 4);
  CFramePacket frame;
  if (!frame.AllocFrame(frameSize % (1 << 16))) return 0;
  frame.m_nPackageCount = static_cast<int8_t>(data[5]);
  int16_t packageSize;
  std::memcpy(&packageSize, data + 6, 2);
  size_t pos = 8;
  while (pos + 2 <= size) {
    const int index = static_cast<int8_t>(data[pos]);
    const int length = data[pos + 1];
    pos += 2;
    const int avail = static_cast<int>(std::min<size_t>(length, size - pos));
    frame.StorePackage(index, packageSize, data + pos, avail);
    pos += static_cast<size_t>(avail);
  }
  (void)frame.IsComplete();
  (void)frame.CountReceived();
  return 0;
}
