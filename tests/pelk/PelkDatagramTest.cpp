// The datagram header, its check, the guarded buffer, packets and the packet-set encoding.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pelk/wire/PacketSet.h"
#include "pelk/wire/PacketPool.h"
#include "pelk/base/PelkSettings.h"
#include "pelk/wire/SmartBuff.h"
#include "pelk/wire/WireFormat.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "support/AssertRecorder.h"

namespace {

using testsupport::AssertRecorder;

// Returns an unsealed packet whose reference belongs to the caller. The payload bytes follow a
// pattern of their index, so that moved or damaged bytes can be told apart.
CPelkPacket* HeaderPacket(uint8_t nInfo, int32_t nSeq, int32_t nPayload = 0) {
  CPelkPacket* p = AllocPacket();
  p->ResizePayload(nPayload);
  p->Zero();
  p->SetInfo(nInfo);
  p->SetSeq(nSeq);
  for (int32_t i = 0; i < nPayload; ++i) p->GetPayload()[i] = static_cast<uint8_t>(i * 7 + 1);
  return p;
}

TEST(PelkDatagram, CheckPins) {
  struct Case {
    uint8_t nInfo;
    int32_t nSeq;
    uint16_t nCheck;
  };
  // Both values are the complement of a small sum: 0x14 alone gives 0xFFEB, and 4 + 1 = 5 gives
  // 0xFFFA.
  for (const Case& c : {Case{0x14, 0, 0xFFEB}, Case{0x04, 1, 0xFFFA}}) {
    CPelkPacket* p = HeaderPacket(c.nInfo, c.nSeq);
    p->Seal();
    EXPECT_EQ(p->GetCheck(), c.nCheck) << "info " << int(c.nInfo);
    // The check sits at offsets 1 and 2, low byte first.
    EXPECT_EQ(p->GetData()[1], c.nCheck & 0xFF);
    EXPECT_EQ(p->GetData()[2], c.nCheck >> 8);
    EXPECT_EQ(p->Verify(), 1);
    p->Release();
  }
}

// The info byte's layout and the file-control frame, pinned byte for byte.
TEST(PelkWireFormat, InfoByteAndFileControlFramePins) {
  using namespace pelkwire;
  struct Info {
    int32_t type, channel;
    uint8_t flags, byte;
  };
  // The byte is flags + 4 * type + 64 * channel. Type 4 on channel 2 with the echo flag is 1 + 16
  // + 128 = 0x91, and type 11 with both flags is 3 + 44 = 0x2F.
  const Info infos[] = {{5, 0, 0, 0x14}, {13, 0, 0, 0x34}, {3, 0, 0, 0x0C}, {4, 2, kInfoEcho, 0x91},
                        {11, 0, kInfoEcho | kInfoNoMap, 0x2F}, {8, 3, 0, 0xE0}};
  for (const Info& c : infos) {
    EXPECT_EQ(MakeInfo(c.type, c.channel, c.flags), c.byte) << c.type;
    EXPECT_EQ(InfoType(c.byte), c.type);
    EXPECT_EQ(InfoChannel(c.byte), c.channel);
    // Replacing the channel and then the type must leave the other fields alone, flags included.
    EXPECT_EQ(InfoWithType(InfoWithChannel(c.byte, 1), 7), MakeInfo(7, 1, c.flags));
    EXPECT_EQ(InfoWithFlag(c.byte, kInfoNoMap, false) & kInfoNoMap, 0);
  }
  uint8_t frame[32];
  // Four bytes of type and four of body length, low byte first, then the body. An empty body still
  // takes one zero byte, so this frame is as long as the next one with its single body byte.
  ASSERT_EQ(EncodeFileControl(frame, sizeof frame, kFileMsgRefuse, nullptr, 0), 9);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + 9), (std::vector<uint8_t>{0x36, 0, 0, 0, 0, 0, 0, 0, 0}));
  const uint8_t code = 3;
  ASSERT_EQ(EncodeFileControl(frame, sizeof frame, kFileMsgError, &code, 1), 9);
  EXPECT_EQ(std::vector<uint8_t>(frame, frame + 9), (std::vector<uint8_t>{0x14, 0, 0, 0, 1, 0, 0, 0, 3}));
  EXPECT_EQ(FileControlType(frame), 20u);
  EXPECT_EQ(EncodeFileControl(frame, 8, kFileMsgDone, nullptr, 0), 0) << "a frame that does not fit";
  uint8_t bare[10];
  // Everything but the info byte is zero, the check too, as this helper does not seal.
  WriteBareHeader(bare, kPelkTypeClose);
  EXPECT_EQ(std::vector<uint8_t>(bare, bare + 10), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14}));
}

TEST(PelkDatagram, CheckCoversBytesOneToNineOnly) {
  CPelkPacket* p = HeaderPacket(0x10 | kPelkInfoEcho, 0x12345678, 6);
  p->SetClock(0xBEEF);
  p->Seal();
  ASSERT_EQ(p->Verify(), 1);
  for (int32_t i = 0; i < p->GetLength(); ++i) {
    p->GetData()[i] ^= 0xFF;
    // Bytes 1 and 2 are the check itself and 3 to 9 are what it protects. Damage to byte 0 or to
    // the payload from byte 10 on goes unnoticed by Verify.
    EXPECT_EQ(p->Verify(), (i >= 1 && i <= 9) ? 0 : 1) << "byte " << i;
    // Flipping the same bits again restores the byte, so each round tests a single damaged
    // position.
    p->GetData()[i] ^= 0xFF;
  }
  p->Release();
}

TEST(PelkDatagram, SealStampsTheClockOfNumberedDataOnly) {
  platform::ScopedFakeClock clock(0x00031234);
  for (int32_t nType = 1; nType <= 15; ++nType) {
    CPelkPacket* p = HeaderPacket(static_cast<uint8_t>(nType << 2), 5);
    // A value the clock cannot produce here, so a stamp and an untouched field can be told apart.
    p->SetClock(0x0777);
    p->Seal();
    const bool bData = nType >= kPelkTypeStream && nType <= kPelkTypeFileControl;
    // The field takes the low 16 bits of the time, 0x1234 out of 0x00031234. Other types keep the
    // value set by the caller, which acknowledgements need for the echoed clock.
    EXPECT_EQ(p->GetClock(), bData ? 0x1234 : 0x0777) << "type " << nType;
    EXPECT_EQ(p->Verify(), 1);
    p->Release();
  }
}

TEST(PelkDatagram, ShortPacketsAreNeverReadPastTheirEnd) {
  std::vector<uint8_t> five(5, 0);
  CPelkPacket* p = AllocPacket();
  // Five bytes are less than the 10 byte header, so the getters below have to answer with zero or
  // null instead of reading.
  EXPECT_EQ(p->Assign(five.data(), 5), 0);
  EXPECT_EQ(p->GetSeq(), 0);
  EXPECT_EQ(p->GetType(), 0);
  EXPECT_EQ(p->GetPayload(), nullptr);
  EXPECT_EQ(p->GetPayloadLength(), 0);
  p->SetSeq(9);  // nothing to write into
  p->Seal();
  EXPECT_EQ(p->Assign(nullptr, 0), 0) << "an empty datagram never verifies";
  p->Release();
}

TEST(PelkDatagram, SmartBuffGuardAndResize) {
  CSmartBuff b;
  ASSERT_NE(b.Resize(0), nullptr);
  // The three guard bytes are allocated even for an empty buffer.
  EXPECT_EQ(b.GetCapacity(), 3);
  EXPECT_EQ(b.GetLength(), 0);
  uint8_t* pData = b.Resize(20);
  EXPECT_EQ(b.GetCapacity(), 23);
  EXPECT_EQ(pData[20], 0xEF);
  EXPECT_EQ(pData[21], 0xFF);
  EXPECT_EQ(pData[22], 0x00);
  std::memset(pData, 0x42, 20);
  // Shrinking neither moves the block nor the guard, which stays at offset 20 behind the full
  // capacity.
  EXPECT_EQ(b.Resize(8), pData) << "a large enough block stays";
  EXPECT_EQ(b.GetCapacity(), 23);
  EXPECT_EQ(pData[0], 0x42);
  EXPECT_EQ(b.Resize(-1), nullptr);

  AssertRecorder asserts;
  b.GetData()[20] = 0;  // a write past the data lands on the guard
  // The call is made for its side effect: asking for the length checks the guard.
  b.GetLength();
  ASSERT_EQ(asserts.reports.size(), 1u);
  EXPECT_NE(asserts.reports[0].find("file: SmartBuff"), std::string::npos);
  // Tied to the line of the check in the buffer's source, so an edit that shifts it has to update
  // this number.
  EXPECT_NE(asserts.reports[0].find("line: 67"), std::string::npos);
}

class PacketFactory : public CPelkObjectFactory {
 public:
  CPelkObject* Create() override { return new CPelkPacket(); }
};

TEST(PelkDatagram, PacketFromThePoolStartsClean) {
  platform::ScopedFakeClock clock(777);
  PacketFactory factory;
  // The pool keeps a pointer to the factory, which is declared first and so outlives it.
  CObjectPool pool(&factory);
  CPelkPacket* p = static_cast<CPelkPacket*>(pool.Get());
  p->ResizePayload(4);
  p->m_nState = 2;
  p->m_nSendCount = 3;
  p->m_nDupCount = 1;
  p->m_bAcked = 1;
  p->m_dwTimeout = 400;
  // Any non-null value will do; it is only there to be cleared.
  p->m_pChannel = reinterpret_cast<CChannel*>(p);
  p->m_Address = PelkSockAddr::FromHost(0x0A000001, 99);
  p->Release();
  clock->Advance(10);
  CPelkPacket* q = static_cast<CPelkPacket*>(pool.Get());
  // Getting the same object back proves that the checks below look at a reused packet and not at a
  // new one.
  ASSERT_EQ(q, p);
  EXPECT_EQ(q->GetRefCount(), 1);
  EXPECT_EQ(q->m_nState, 0);
  EXPECT_EQ(q->m_nSendCount, 0);
  EXPECT_EQ(q->m_nDupCount, 0);
  EXPECT_EQ(q->m_bAcked, 0);
  EXPECT_EQ(q->m_dwTimeout, 0u);
  EXPECT_EQ(q->m_pChannel, nullptr);
  // The send time is set when the packet is handed out: 777 + 10.
  EXPECT_EQ(q->m_dwSendTime, 787u);
  EXPECT_EQ(q->m_Address.HostPort(), 99) << "the address survives reuse";
  q->Release();
}

TEST(PelkDatagram, AppendPayloadKeepsBytesAndStopsAtMaxPayload) {
  CPelkPacket* p = AllocPacket();
  // Starts without even a header, so the first append has to make room for it as well.
  p->Resize(0);
  std::vector<uint8_t> chunk(600, 0xA5);
  EXPECT_EQ(p->AppendPayload(chunk.data(), 600), 1);
  chunk.assign(414, 0x5A);
  // 600 + 414 is exactly the maximum of 1014, so not one more byte fits. The refused append leaves
  // the length as it was.
  EXPECT_EQ(p->AppendPayload(chunk.data(), 414), 1);
  EXPECT_EQ(p->GetPayloadLength(), GetMaxPayload());
  EXPECT_EQ(p->AppendPayload(chunk.data(), 1), 0);
  EXPECT_EQ(p->GetPayload()[0], 0xA5);
  EXPECT_EQ(p->GetPayload()[599], 0xA5);
  EXPECT_EQ(p->GetPayload()[600], 0x5A);
  EXPECT_EQ(p->GetPayloadLength(), 1014);
  p->Release();
}

// ---- packet sets ----

struct SetDeleter {
  // Sets are reference counted, so the smart pointer gives back its reference instead of deleting
  // the object.
  void operator()(CPacketSet* p) const { p->Release(); }
};
using SetPtr = std::unique_ptr<CPacketSet, SetDeleter>;
SetPtr NewSet() { return SetPtr(AllocPacketSet()); }

// Copies each part with its explicit length, as parts may be empty or contain zero bytes.
std::vector<std::string> PartsOf(CPacketSet& set) {
  std::vector<std::string> parts;
  for (int32_t i = 0; i < set.GetPartCount(); ++i) {
    const uint8_t* p = nullptr;
    int32_t n = 0;
    EXPECT_EQ(set.GetPart(i, &p, &n), 1);
    parts.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  return parts;
}

TEST(PelkPacketSet, EncodingPin) {
  SetPtr set = NewSet();
  set->SetKind(9);
  ASSERT_EQ(set->AddPart("abc", 3), 1);
  ASSERT_EQ(set->AddPart("defgh", 5), 1);
  EXPECT_EQ(set->GetTotalLength(), 8);
  ASSERT_EQ(set->GetEncodedSize(), 19);
  const uint8_t* p = set->Encode(1);
  // The first word is kind * 2 + flag, 9 * 2 + 1 = 0x13, and the next four bytes are the body
  // length. The body is the part count, one two-byte length per part and then the data: 1 + 4 + 8
  // = 13, and 19 with the 6 byte head.
  const std::vector<uint8_t> expect = {0x13, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x05,
                                       0x00, 'a',  'b',  'c',  'd',  'e',  'f',  'g',  'h'};
  EXPECT_EQ(std::vector<uint8_t>(p, p + 19), expect);
  int32_t nKind = 0, nFlag = 0;
  uint32_t nBody = 0;
  ASSERT_EQ(CPacketSet::ParseHead(p, 19, &nKind, &nFlag, &nBody), 1);
  EXPECT_EQ(nKind, 9);
  EXPECT_EQ(nFlag, 1);
  EXPECT_EQ(nBody, 13u);
  // One byte short of the head is refused.
  EXPECT_EQ(CPacketSet::ParseHead(p, 5, &nKind, &nFlag, &nBody), 0);
}

TEST(PelkPacketSet, AddDataCutsIntoMaximalPartsAndRefusesWhatCannotTravel) {
  std::vector<uint8_t> data(140000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  SetPtr set = NewSet();
  ASSERT_EQ(set->AddData(data.data(), 140000), 1);
  const std::vector<std::string> parts = PartsOf(*set);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 65534u);
  EXPECT_EQ(parts[1].size(), 65534u);
  // What is left after two full parts: 140000 - 2 * 65534.
  EXPECT_EQ(parts[2].size(), 8932u);
  EXPECT_EQ(std::string(parts[0] + parts[1] + parts[2]), std::string(data.begin(), data.end()));

  // One byte above the largest part is refused, not split; only AddData cuts.
  EXPECT_EQ(set->AddPart(data.data(), 65535), 0);
  set->Clear();
  for (int i = 0; i < 255; ++i) ASSERT_EQ(set->AddPart("x", 1), 1);
  EXPECT_EQ(set->AddPart("y", 1), 0) << "the part count travels in one byte";
  set->Clear();
  for (int i = 0; i < 253; ++i) ASSERT_EQ(set->AddPart("x", 1), 1);
  // 253 + 3 would be 256. The room is checked for the whole block, so a refusal adds none of the
  // parts.
  EXPECT_EQ(set->AddData(data.data(), 140000), 0) << "three more parts do not fit";
  EXPECT_EQ(set->GetPartCount(), 253);
  EXPECT_EQ(set->GetTotalLength(), 253);
}

TEST(PelkPacketSet, RandomSetsRoundTrip) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 200; ++round) {
    SetPtr set = NewSet();
    // The kind shares a 16-bit word with the flag, which leaves it 15 bits.
    set->SetKind(static_cast<int32_t>(rng() & 0x7FFF));
    const int nParts = static_cast<int>(rng() % 12);
    for (int i = 0; i < nParts; ++i) {
      // One part in ten may reach the limit of 65534 bytes; the others stay short to keep the
      // rounds quick.
      const int32_t nLen = (rng() % 10 == 0) ? static_cast<int32_t>(rng() % 65535) : static_cast<int32_t>(rng() % 300);
      std::string part(static_cast<size_t>(nLen), '\0');
      for (char& ch : part) ch = static_cast<char>(rng());
      ASSERT_EQ(set->AddPart(part.data(), nLen), 1);
    }
    const int32_t nFlag = static_cast<int32_t>(rng() & 1);
    const std::vector<uint8_t> encoded(set->Encode(nFlag), set->Encode(nFlag) + set->GetEncodedSize());

    int32_t nKind = 0, nGotFlag = 0;
    uint32_t nBody = 0;
    ASSERT_EQ(CPacketSet::ParseHead(encoded.data(), static_cast<int32_t>(encoded.size()), &nKind, &nGotFlag, &nBody), 1);
    ASSERT_EQ(nBody + 6, encoded.size());
    SetPtr back = NewSet();
    // Decode takes the body without the 6 byte head, so the kind has to be carried over from
    // ParseHead separately.
    ASSERT_EQ(back->Decode(encoded.data() + 6, static_cast<int32_t>(nBody)), 1);
    back->SetKind(nKind);
    EXPECT_EQ(nKind, set->GetKind());
    EXPECT_EQ(nGotFlag, nFlag);
    EXPECT_EQ(PartsOf(*back), PartsOf(*set)) << "round " << round;
    EXPECT_EQ(back->GetTotalLength(), set->GetTotalLength());
  }
}

TEST(PelkPacketSet, TruncatedOrLyingInputDecodesToAnEmptySet) {
  SetPtr set = NewSet();
  set->AddPart("hello", 5);
  // An empty part has an entry in the length table but no data, and it must survive the round
  // trip.
  set->AddPart("", 0);
  set->AddPart("world!", 6);
  const uint8_t* p = set->Encode(0);
  const std::vector<uint8_t> body(p + 6, p + set->GetEncodedSize());
  SetPtr out = NewSet();
  for (size_t n = 0; n < body.size(); ++n) {
    // An exact-size copy, so any read past the end shows under AddressSanitizer.
    std::vector<uint8_t> cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    // Gives the set old content each time, so a failed decode has to clear it and not merely leave
    // it alone.
    out->AddPart("stale", 5);
    EXPECT_EQ(out->Decode(cut.empty() ? nullptr : cut.data(), static_cast<int32_t>(n)), 0) << n << " bytes";
    EXPECT_EQ(out->GetPartCount(), 0);
    EXPECT_EQ(out->GetTotalLength(), 0);
  }
  std::vector<uint8_t> lying = body;
  // Behind the count byte come two-byte lengths, so the third one starts at offset 5; its low byte
  // goes from 6 to 7.
  lying[1 + 2 * 2] = 7;  // the last part claims one byte more than there is
  EXPECT_EQ(out->Decode(lying.data(), static_cast<int32_t>(lying.size())), 0);
  EXPECT_EQ(out->GetPartCount(), 0);
  // 255 parts need a table of 510 bytes, and only one byte follows the count.
  const std::vector<uint8_t> count255 = {0xFF, 0x01};
  EXPECT_EQ(out->Decode(count255.data(), 2), 0) << "a table longer than the input";
  // The set that has just refused so much input must still accept the intact body.
  EXPECT_EQ(out->Decode(body.data(), static_cast<int32_t>(body.size())), 1);
  EXPECT_EQ(PartsOf(*out), (std::vector<std::string>{"hello", "", "world!"}));
}

}  // namespace
