/*
 * Replaces the WBPCM operations of the default codec set with a fake whose results are easy to
 * predict and whose decoder side leaves a trace. The decoder callbacks pass through Record into
 * the one log behind FakeLog, guarded by its mutex, so tests can read the order and payloads of
 * the calls. The encoder only counts blocks and is not logged.
 */
#include "VengTestKit.h"

#include <cstdint>

namespace vengtest {

FakeCodecLog& FakeLog() {
  static FakeCodecLog log;
  return log;
}

namespace {

struct FakeInst {
  int nPacket = 480;
  int nBlocks = 0;
};

void Record(char kind, const uint16_t* p, int16_t len) {
  FakeCodecLog& log = FakeLog();
  std::lock_guard<std::mutex> g(log.lock);
  std::string bytes;
  if (p && len > 0) {
    // The flag is only set here, not cleared, so one odd address among many calls still shows at
    // the end of a test.
    if (reinterpret_cast<uintptr_t>(p) % 2 != 0) log.misaligned = true;
    bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
    std::memset(const_cast<uint16_t*>(p), 0xEE, static_cast<size_t>(len));  // scribble on the copy
  }
  log.calls.push_back({kind, bytes});
}

}  // namespace

veng::VengCodecSet FakeCodecSet() {
  veng::VengCodecSet set = veng::DefaultCodecSet();
  veng::VengCodecOps& ops = set.entries[veng::kCodecWbpcm].ops;
  ops.pfnCreate = []() -> void* { return new FakeInst; };
  ops.pfnFree = [](void* i) { delete static_cast<FakeInst*>(i); };
  ops.pfnEncoderInit = [](void* i, int16_t p) -> int16_t {
    static_cast<FakeInst*>(i)->nPacket = p;
    static_cast<FakeInst*>(i)->nBlocks = 0;
    return 0;
  };
  // A packet of 3 bytes once enough blocks came: the low byte of the last block's first sample, then
  // two fixed bytes.
  ops.pfnEncoder = [](void* i, const int16_t* s, int16_t* e, int16_t* l) -> int16_t {
    FakeInst* f = static_cast<FakeInst*>(i);
    uint8_t* out = reinterpret_cast<uint8_t*>(e);
    *l = 0;
    // With the default packet of 480, blocks one and two give 160 and 320 and leave the length at
    // 0; the third reaches 480 and emits the packet.
    if (++f->nBlocks * 160 >= f->nPacket) {
      f->nBlocks = 0;
      out[0] = static_cast<uint8_t>(s[0]);
      out[1] = 0x11;
      out[2] = 0x22;
      *l = 3;
    }
    return 0;
  };
  ops.pfnDecoderRecord = [](void* i) {
    codec::CodecDecoderRecord r{};
    r.nCodec = 5;
    r.nPayloadType = 97;
    r.nSampleRate = 16000;
    r.nFrameSamples = 160;
    r.pInstance = i;
    r.pfnDecoder = [](void*, const uint16_t* p, int16_t len, int16_t* d, int16_t* type) -> int16_t {
      // The value is taken before Record overwrites the payload with 0xEE; a first byte of 5 gives
      // 1005.
      const int16_t v = len > 0 ? static_cast<int16_t>(1000 + reinterpret_cast<const uint8_t*>(p)[0]) : 7;
      Record(len > 0 ? 'D' : 'C', p, len);
      if (type) *type = 1;
      for (int k = 0; k < 480; ++k) d[k] = v;
      return 480;
    };
    r.pfnDecoderInit = [](void*) -> int16_t {
      Record('I', nullptr, 0);
      return 0;
    };
    r.pfnAddLatePacket = [](void*, const uint16_t* p, int16_t len) -> int16_t {
      Record('L', p, len);
      return 0;
    };
    r.pfnLatePacketSamples = [](void*) -> int16_t {
      std::lock_guard<std::mutex> g(FakeLog().lock);
      return static_cast<int16_t>(FakeLog().lateSamples);
    };
    return r;
  };
  return set;
}

}  // namespace vengtest
