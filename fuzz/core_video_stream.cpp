// The video manager's reassembly over bytes from the network, in arbitrary splits, with the real
// H.264 decoder and playback graph under it: no crash, and a frame header never allocates more than
// the largest picture a sample carries.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/Managers.h"
#include "platform/Library.h"
#include "video/VideoFormat.h"

namespace {

CVideoManager& Manager() {
  static CVideoManager* s_p = [] {
#ifdef KESTRO_CODEC_DIR
    platform::SetCodecLibraryFolder(KESTRO_CODEC_DIR);
#endif
    auto* p = new CVideoManager();
    auto pActor = p->GetSession().AddActor("bob", "127.0.0.1", 9, 0);
    BITMAPINFOHEADER h{};
    InitBitmapInfoHeader(&h, 176, 144, 24);
    BITMAPINFOHEADER format{};
    if (p->GetPath()->OpenDecoder("H264", 15, 300000, h) && p->GetPath()->GetDecoderFormat(&format)) {
      pActor->GetGraph()->Build(format, 3);
      pActor->GetGraph()->Show();
    }
    return p;
  }();
  return *s_p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CVideoManager& m = Manager();
  m.ResetReassembly();
  // Each chunk: one byte of length (0 gives a count of 0, 255 a count of -1), then that many bytes.
  size_t pos = 0;
  while (pos < size) {
    const uint8_t n = data[pos++];
    if (n == 0 || n == 255) {
      m.OnStreamData(data + pos, n == 0 ? 0 : -1);
      continue;
    }
    const size_t take = n < size - pos ? n : size - pos;
    m.OnStreamData(data + pos, static_cast<int>(take));
    pos += take;
  }
  return 0;
}
