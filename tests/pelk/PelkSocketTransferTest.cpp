// The sending half of the core between two connected cores over the simulated network: splitting,
// the control channel, keep-alive and idle close, whole transfers under loss, reordering and
// duplication, the delay-based behaviour at a bottleneck, and the path probe.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "PelkSocketTestHarness.h"
#include "pelk/endpoint/UdpHostSender.h"

namespace {

using namespace pelktest;

// Steps a 32-bit linear congruential generator once per byte and keeps bits 23 to 30 of its state,
// since the low bits of such a generator repeat quickly. Equal arguments give equal bytes, and the
// seeds used in this file start from different states, so data delivered on the wrong channel does
// not compare equal.
std::string Pattern(size_t n, uint32_t nSeed) {
  std::string s(n, '\0');
  uint32_t x = nSeed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

// Walks the datagrams the side recorded in sending order and keeps the length of the first one for
// each sequence number, read from bytes 5 to 8. Retransmissions repeat a number and are skipped,
// so the result shows how the data was split and not how often it was sent.
std::vector<size_t> FirstTransmissionLengths(const Side& s, int nType) {
  std::vector<size_t> out;
  std::vector<uint32_t> seen;
  for (const auto& r : s.sent) {
    if (TypeOf(r.bytes) != nType) continue;
    const uint32_t seq = Get32(r.bytes, 5);
    bool bSeen = false;
    for (uint32_t q : seen) bSeen = bSeen || q == seq;
    if (bSeen) continue;
    seen.push_back(seq);
    out.push_back(r.bytes.size());
  }
  return out;
}

// The 10-byte header and 1014 bytes of data make the 1024-byte datagram. 3000 bytes split into
// 1014 + 1014 + 972, which gives 1024, 1024 and 982 on the wire. The result is 1 for the whole
// call, however many pieces it makes, and an empty send returns 0 and puts nothing on the wire.
TEST(PelkSocketSend, PiecesOfAtMost1014Bytes) {
  struct Case {
    int32_t nLength;
    int32_t nResult;
    std::vector<size_t> wire;  // datagram lengths, header included
  };
  const Case cases[] = {
      {1014, 1, {1024}},
      {1015, 1, {1024, 11}},
      {3000, 1, {1024, 1024, 982}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nLength);
    CorePair p;
    ASSERT_EQ(p.a.core.Connect("10.0.0.2", 5000), 1);
    const std::string data = Pattern(static_cast<size_t>(c.nLength), 3);
    EXPECT_EQ(p.a.core.Send(0, data.data(), c.nLength, kPelkTypeStream), c.nResult);
    p.net.RunFor(2000);
    EXPECT_EQ(FirstTransmissionLengths(p.a, kPelkTypeStream), c.wire);
    EXPECT_EQ(p.b.events.received[0], data);
  }
}

TEST(PelkSocketSend, RefusedUnlessConnectedAndWellFormed) {
  CorePair p;
  const char data[4] = {1, 2, 3, 4};
  // This has to run before Connect, because the same arguments on a connected core are well
  // formed.
  EXPECT_EQ(p.a.core.Send(0, data, 4, kPelkTypeStream), 0) << "not connected";
  ASSERT_EQ(p.a.core.Connect("10.0.0.2", 5000), 1);
  struct Case {
    int32_t nChannel;
    int32_t nKind;
    int32_t nResult;
  };
  // Channels run from 0 to 3, so 4 and -1 are refused. Handshake and acknowledgement kinds are
  // refused even on a valid channel. The last case shows that the highest channel is still
  // accepted.
  for (const Case c : {Case{4, kPelkTypeStream, 0}, Case{-1, kPelkTypeStream, 0}, Case{0, kPelkTypeHandshake, 0},
                       Case{0, kPelkTypeCumulativeAck, 0}, Case{3, kPelkTypeStream, 1}}) {
    EXPECT_EQ(p.a.core.Send(c.nChannel, data, 4, c.nKind), c.nResult) << c.nChannel << "/" << c.nKind;
  }
}

TEST(PelkSocketSend, ControlDataTravelsOnTheControlChannelWhateverTheChannelGiven) {
  CorePair p;
  ASSERT_EQ(p.a.core.Connect("10.0.0.2", 5000), 1);
  ASSERT_EQ(p.a.core.Send(2, "ctl", 3, kPelkTypeControl), 1);
  p.net.RunFor(1000);
  const auto ctl = p.a.SentOfType(kPelkTypeControl);
  ASSERT_FALSE(ctl.empty());
  // Byte 9 closes the 10-byte header. The caller asked for channel 2, so the checks from here on
  // show that the request had no effect: the data reaches the control sink, is answered by a
  // control acknowledgement and leaves the sink of channel 2 empty.
  EXPECT_EQ(ctl[0].bytes[9], 0x24);
  EXPECT_EQ(p.b.events.control, "ctl");
  EXPECT_EQ(p.a.events.controlSent, 3u);
  EXPECT_FALSE(p.b.SentOfType(kPelkTypeControlAck).empty());
  EXPECT_TRUE(p.b.events.channelReceived[2].empty());
}

// Each send carries different text, so data that reached the wrong sink would show up by its
// content. On the sending side, channel 0 and the other channels report to separate counters, just
// as they have separate sinks on the receiving side.
TEST(PelkSocketSend, KindsReachTheirSinks) {
  CorePair p;
  ASSERT_EQ(p.a.core.Connect("10.0.0.2", 5000), 1);
  p.a.core.Send(0, "s0", 2, kPelkTypeStream);
  p.a.core.Send(2, "s2", 2, kPelkTypeStream);
  p.a.core.Send(0, "fd", 2, kPelkTypeFileData);
  p.a.core.Send(0, "fc", 2, kPelkTypeFileControl);
  p.net.RunFor(1000);
  EXPECT_EQ(p.b.events.received[0], "s0");
  EXPECT_EQ(p.b.events.channelReceived[2], "s2");
  EXPECT_EQ(p.b.events.fileData, "fd");
  EXPECT_EQ(p.b.events.fileControl, "fc");
  EXPECT_EQ(p.a.events.sentBytes[0], 2u);
  EXPECT_EQ(p.a.events.channelSent[2], 2u);
  // Two bytes of each file kind were sent, yet the count is 2 and not 4, so only one of the two
  // kinds is counted here.
  EXPECT_EQ(p.a.events.fileAcked, 2u);

  // With per-channel delivery, channel 0 goes to the channel sink too, never to OnReceive.
  p.b.core.GetConfig()->bChannelDelivery = 1;
  p.a.core.Send(0, "c0", 2, kPelkTypeStream);
  p.net.RunFor(1000);
  // The text from before the switch is still all that this sink holds, which shows that "c0" was
  // not delivered twice.
  EXPECT_EQ(p.b.events.received[0], "s0");
  EXPECT_EQ(p.b.events.channelReceived[0], "c0");
}

// Seconds become milliseconds, raised to a floor of 6000 for connect and idle and 2000 for
// keep-alive, and capped at 1000000000. So 3 s to connect becomes 6000, while 3.5 s of keep-alive
// stays 3500. Negative values and NaN end at the floor. Without the cap, 2000000000 s times 1000
// would not fit in 32 bits.
TEST(PelkSocketTimeouts, FloorsAndConversion) {
  struct Case {
    int32_t nConnect, nIdle;
    float fKeep;
    uint32_t nConnectMs, nIdleMs, nKeepMs;
  };
  const Case cases[] = {
      {3, 10, 3.5f, 6000, 10000, 3500},
      {20, 20, 1.0f, 20000, 20000, 2000},
      {6, 7, 2.0f, 6000, 7000, 2000},
      {-1, 0, -3.0f, 6000, 6000, 2000},
      {0, 0, std::numeric_limits<float>::quiet_NaN(), 6000, 6000, 2000},
      {2000000000, 2000000000, 1e30f, 1000000000u, 1000000000u, 1000000000u},
  };
  for (const Case& c : cases) {
    CPelkSocket core;
    // SetTimeouts returns the keep-alive time in force after the limits are applied, not the one
    // asked for. The cap fits in an int32_t, so the cast loses nothing.
    EXPECT_EQ(core.SetTimeouts(c.nConnect, c.nIdle, c.fKeep), static_cast<int32_t>(c.nKeepMs));
    EXPECT_EQ(core.GetConnectTimeout(), c.nConnectMs);
    EXPECT_EQ(core.GetIdleTimeout(), c.nIdleMs);
    EXPECT_EQ(core.GetKeepAliveTimeout(), c.nKeepMs);
  }
  CPelkSocket fresh;
  EXPECT_EQ(fresh.GetConnectTimeout(), 10000u);
  EXPECT_EQ(fresh.GetIdleTimeout(), 10000u);
  EXPECT_EQ(fresh.GetKeepAliveTimeout(), 3500u);
  EXPECT_EQ(fresh.GetAckMode(), 2);
  EXPECT_EQ(fresh.GetQueueLimit(0), 102400);
  // There is no channel 4, and asking for its limit gives 0 instead of failing.
  EXPECT_EQ(fresh.GetQueueLimit(4), 0);
  // Mode 0 is not stored as given: it reads back as 1.
  fresh.SetAckMode(0);
  EXPECT_EQ(fresh.GetAckMode(), 1);
}

TEST(PelkSocketKeepAlive, ConnectingSideProbesAcceptingSideEchoesSilentPeerIsClosed) {
  CorePair p;
  p.net.SetPath(0, {.nDelayMs = 30});
  p.net.SetPath(1, {.nDelayMs = 30});
  const uint32_t dwStart = p.Now();  // the tick count starts with the connect's reset
  ASSERT_EQ(p.a.core.Connect("10.0.0.2", 5000), 1);
  // The handshake leaves SRTT at 120 ms although the path's round trip is 60 ms. The value
  // expected after the first echo is worked out from this start, so the test stops here if it
  // differs.
  ASSERT_FLOAT_EQ(p.a.core.GetRtt().GetSrtt(), 120.0f);

  ASSERT_TRUE(p.net.RunUntil([&] { return !p.a.SentOfType(kPelkTypeKeepAlive).empty(); }, 8000));
  const auto probe = p.a.SentOfType(kPelkTypeKeepAlive)[0];
  EXPECT_GE(probe.dwTime - dwStart, 3500u);
  // The first probe may come later than the keep-alive time, but no later than twice that time.
  EXPECT_LE(probe.dwTime - dwStart, 7000u);
  EXPECT_EQ(probe.bytes.size(), 10u);
  EXPECT_EQ(Get32(probe.bytes, 5), 1u) << "the first probe number";
  // Bytes 3 and 4 hold the low 16 bits of the sending time, so the stamp wraps about every 65.5
  // seconds.
  EXPECT_EQ(Get16(probe.bytes, 3), static_cast<uint16_t>(probe.dwTime));
  // Probe and echo need 30 ms each way, so 100 ms is enough for both.
  p.net.RunFor(100);
  ASSERT_EQ(p.b.SentOfType(kPelkTypeKeepAliveEcho).size(), 1u);
  // The echo is a 60 ms sample: SRTT 0.875 x 120 + 0.125 x 60.
  EXPECT_FLOAT_EQ(p.a.core.GetRtt().GetSrtt(), 112.5f);

  // A long quiet stretch: only the connecting side ever probes, and nobody closes.
  p.net.RunFor(30000);
  EXPECT_TRUE(p.b.SentOfType(kPelkTypeKeepAlive).empty());
  EXPECT_GE(p.a.SentOfType(kPelkTypeKeepAlive).size(), 4u);
  EXPECT_EQ(p.a.events.nCloses + p.b.events.nCloses, 0);
  ASSERT_TRUE(p.Connected());

  // The peer goes away: A closes just over the idle time after the last datagram it received.
  p.net.RunUntil([&] { return p.b.SentOfType(kPelkTypeKeepAliveEcho).size() > 1 && p.net.InTransit() == 0; }, 10000);
  uint32_t dwLastArrival = 0;
  // The records are in sending order, so the loop ends with the last one. Adding the 30 ms path
  // delay turns its sending time into its arrival time at A.
  for (const auto& r : p.b.sent) dwLastArrival = r.dwTime + 30;
  p.b.bDead = true;
  ASSERT_TRUE(p.net.RunUntil([&] { return p.a.events.nCloses == 1; }, 20000));
  EXPECT_GE(p.Now() - dwLastArrival, 10000u);
  // The 50 ms of slack allows for the close being noticed on a later check and not at the exact
  // millisecond.
  EXPECT_LE(p.Now() - dwLastArrival, 10050u);
  EXPECT_EQ(p.a.events.nLinkClosed, 1);
  EXPECT_EQ(p.a.core.GetState(), CPelkSocket::kIdle);
}

TEST(PelkSocketKeepAlive, StaleEchoGivesNoSample) {
  CorePair p;
  p.net.SetPath(0, {.nDelayMs = 30});
  p.net.SetPath(1, {.nDelayMs = 30});
  p.a.core.SetTimeouts(10, 60, 3.5f);  // the held echoes must not end the link first
  ASSERT_EQ(p.a.core.Connect("10.0.0.2", 5000), 1);
  // Hold back B's echoes until A has sent its second probe, then let only the first one through.
  std::vector<std::vector<uint8_t>> held;
  // Returning true drops the datagram, so A sees no echo, while the copy in held can be replayed
  // later. Datagrams of other types pass.
  p.b.dropFilter = [&](const std::vector<uint8_t>& v) {
    if (TypeOf(v) != kPelkTypeKeepAliveEcho) return false;
    held.push_back(v);
    return true;
  };
  // B answers the second probe only after it has arrived, so two held echoes mean that A has
  // already sent probe 2.
  ASSERT_TRUE(p.net.RunUntil([&] { return held.size() == 2; }, 20000));
  const float fBefore = p.a.core.GetRtt().GetSrtt();
  // The copy goes straight into the network on B's path and does not pass the filter again.
  p.net.Send(1, held[0].data(), static_cast<int32_t>(held[0].size()));
  p.net.RunFor(100);
  EXPECT_FLOAT_EQ(p.a.core.GetRtt().GetSrtt(), fBefore) << "echo of probe 1 after probe 2 went out";
  p.net.Send(1, held[1].data(), static_cast<int32_t>(held[1].size()));
  p.net.RunFor(100);
  // The echo of the latest probe does change SRTT, which shows that replayed echoes are accepted
  // and that the first was ignored for its age. The sample is about 160 ms: 30 out, 100 waiting
  // and 30 back.
  EXPECT_NE(p.a.core.GetRtt().GetSrtt(), fBefore);
}

// Transfers over a lossy path, both directions impaired.
struct TransferCase {
  const char* name;
  int nChannels;
  size_t nBytesPerChannel;
  testsupport::SimPathProfile path;
};

class PelkSocketTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(PelkSocketTransfer, ArrivesWholeAndInOrderAndIsReportedSentOnce) {
  const TransferCase& c = GetParam();
  CorePair p(/*seed=*/11);
  // Nothing below reads the recorded datagrams, and 1 MiB takes more than a thousand of them even
  // without retransmissions.
  p.a.bRecordWire = p.b.bRecordWire = false;
  p.net.SetPath(0, c.path);
  p.net.SetPath(1, c.path);
  ASSERT_TRUE(p.ConnectByPolling());
  // All four channels get weight 25 even when only channel 0 carries data, so that case also
  // covers a channel sending beside idle ones that hold weight.
  for (int ch = 0; ch < 4; ++ch) p.a.core.GetConfig()->nWeight[ch] = 25;
  std::vector<std::string> data;
  for (int ch = 0; ch < c.nChannels; ++ch) {
    data.push_back(Pattern(c.nBytesPerChannel, static_cast<uint32_t>(ch + 1)));
    // Several calls per channel, as a producer would make them.
    for (size_t off = 0; off < c.nBytesPerChannel; off += 50000) {
      // The last call takes what is left: 1 MiB makes 20 calls of 50000 bytes and one of 48576,
      // and 256 KiB makes 5 calls and one of 12144.
      const size_t n = std::min<size_t>(50000, c.nBytesPerChannel - off);
      ASSERT_EQ(p.a.core.Send(ch, data[ch].data() + off, static_cast<int32_t>(n), kPelkTypeStream), 1);
    }
  }
  // Channel 0 and the others are delivered through different sinks, and the lambda after this one
  // does the same for the sent counters. Both sides must pick by channel in the same way.
  auto received = [&](int ch) -> const std::string& {
    return ch == 0 ? p.b.events.received[0] : p.b.events.channelReceived[ch];
  };
  auto sent = [&](int ch) { return ch == 0 ? p.a.events.sentBytes[0] : p.a.events.channelSent[ch]; };
  // Waits for the byte counts and for the completion reports, because a channel's report comes
  // after its last bytes are counted. The limit is ten simulated minutes, not real time.
  const bool bDone = p.net.RunUntil(
      [&] {
        for (int ch = 0; ch < c.nChannels; ++ch) {
          if (sent(ch) != c.nBytesPerChannel) return false;
        }
        return p.a.events.nSendDone == c.nChannels;
      },
      600000);
  // One more second lets late duplicates arrive and any second completion report appear before the
  // exact counts are checked.
  p.net.RunFor(1000);
  ASSERT_TRUE(bDone) << "elapsed " << p.net.Elapsed();
  for (int ch = 0; ch < c.nChannels; ++ch) {
    SCOPED_TRACE(ch);
    ASSERT_EQ(received(ch).size(), c.nBytesPerChannel);
    // Comparing inside EXPECT_TRUE keeps a failure from printing up to a megabyte of binary data,
    // as EXPECT_EQ would.
    EXPECT_TRUE(received(ch) == data[ch]) << "bytes differ";
    EXPECT_EQ(sent(ch), c.nBytesPerChannel);
    EXPECT_TRUE(p.a.core.IsChannelIdle(ch));
  }
  EXPECT_EQ(p.a.events.nSendDone, c.nChannels) << "one report per channel, after its last OnSent";
  EXPECT_TRUE(p.Connected());
  EXPECT_EQ(p.a.events.nCloses + p.b.events.nCloses, 0);
  // Exactly zero means that every byte added to the in-flight count was taken off once, despite
  // losses, retransmissions and duplicates.
  EXPECT_DOUBLE_EQ(p.a.core.GetCongestion().GetInFlight(), 0.0);
  const auto counters = p.net.GetCounters(0);
  std::printf("[ %s ] %.1f s simulated, %llu datagrams A->B, %llu lost, %llu duplicated, %llu reordered\n", c.name,
              static_cast<double>(p.net.Elapsed()) / 1000.0, static_cast<unsigned long long>(counters.nSent),
              static_cast<unsigned long long>(counters.nLost), static_cast<unsigned long long>(counters.nDuplicated),
              static_cast<unsigned long long>(counters.nReordered));
}

// Both directions use this profile, so acknowledgements suffer as well. Leaving duplicates aside,
// a datagram and its answer both survive with a chance of 0.9 x 0.9 = 0.81.
const testsupport::SimPathProfile kRough = {.nDelayMs = 20,
                                            .nJitterMs = 5,
                                            .dLossRate = 0.10,
                                            .dDuplicateRate = 0.05,
                                            .dReorderRate = 0.05,
                                            .nReorderDelayMs = 30};

INSTANTIATE_TEST_SUITE_P(Lossy, PelkSocketTransfer,
                         ::testing::Values(TransferCase{"1 MiB on channel 0", 1, 1 << 20, kRough},
                                           TransferCase{"4 x 256 KiB at weight 25", 4, 256 << 10, kRough}),
                         [](const auto& info) { return info.index == 0 ? std::string("OneChannel") : std::string("FourChannels"); });

// A 200 KB/s bottleneck with a 50 ms base round trip and a 64 KB drop-tail queue: the delay-based
// window must fill the pipe without ever filling the queue.
TEST(PelkSocketBottleneck, ThroughputNearCapacityWithoutStandingQueue) {
  constexpr uint32_t kRate = 200 * 1024;
  CorePair p(/*seed=*/5);
  p.a.bRecordWire = p.b.bRecordWire = false;
  p.net.SetPath(0, {.nDelayMs = 25, .nRateBytesPerSec = kRate, .nQueueBytes = 64 * 1024});
  p.net.SetPath(1, {.nDelayMs = 25});
  ASSERT_TRUE(p.ConnectByPolling());
  const std::string chunk = Pattern(100000, 9);
  // Keeps at least 400000 bytes queued, so that the window limits the rate and not a lack of data.
  // The link carries about 20 KB per 100 ms step, far less than that reserve. The loop ends only
  // when Send adds to the queue, so the core must be connected before the first call.
  auto topUp = [&] {
    while (p.a.core.GetQueuedBytes() < 400000) p.a.core.Send(0, chunk.data(), static_cast<int32_t>(chunk.size()), 7);
  };
  topUp();
  double dSrttSum = 0;
  int nSamples = 0;
  float fSrttMax = 0;
  uint64_t nStartBytes = 0;
  const uint32_t kWarmupMs = 10000, kMeasureMs = 20000;
  // Of the 300 steps the first 100 are warm-up. The step with t = 9900 ends at 10000 ms and notes
  // the bytes received so far, and the 200 steps after it give the SRTT samples. The warm-up must
  // stay a multiple of the step, or the start count is never taken and warm-up bytes enter the
  // goodput.
  for (uint32_t t = 0; t < kWarmupMs + kMeasureMs; t += 100) {
    p.net.RunFor(100);
    topUp();
    if (t + 100 == kWarmupMs) nStartBytes = p.b.events.received[0].size();
    if (t >= kWarmupMs) {
      const float f = p.a.core.GetRtt().GetSrtt();
      dSrttSum += f;
      ++nSamples;
      fSrttMax = std::max(fSrttMax, f);
    }
  }
  const uint64_t nBytes = p.b.events.received[0].size() - nStartBytes;
  const double dGoodput = static_cast<double>(nBytes) / (kMeasureMs / 1000.0);
  const double dShare = dGoodput / kRate;
  const double dSrtt = dSrttSum / nSamples;
  const auto counters = p.net.GetCounters(0);
  std::printf("[ bottleneck ] goodput %.0f B/s = %.1f%% of %u B/s; SRTT mean %.1f ms, max %.1f ms (base 50); "
              "queue drops %llu, random loss 0\n",
              dGoodput, 100.0 * dShare, kRate, dSrtt, fSrttMax, static_cast<unsigned long long>(counters.nQueueDrops));
  // 70 % of 204800 B/s is 143360 B/s. Only delivered data is counted, so headers and
  // retransmissions lower the share.
  EXPECT_GE(dShare, 0.70);
  EXPECT_EQ(counters.nQueueDrops, 0u) << "the window never fills the bottleneck queue";
  // A full queue would show about 370 ms. The controller settles with its window held at 1.2 to
  // 1.25 times a target drawn from the SRTT-based rate window, about 27 KB standing in the queue
  // (SRTT about 183 ms); this bound guards that equilibrium.
  EXPECT_LT(dSrtt, 4 * 50.0);
}

// Knows a single relay id and answers 0 for others, leaving the caller's route untouched. Clearing
// bRoute takes the route away in the middle of a connection, and the counter shows which flagged
// datagrams the core handed over.
class FixedRoute : public CPelkRelayHook {
 public:
  void OnRelayPacket(CPelkPacket*) override { ++nRelayPackets; }
  int32_t FindRoute(uint32_t nRelayId, PelkRelayRoute* pRoute) override {
    if (!bRoute || nRelayId != 0x11223344u) return 0;
    *pRoute = route;
    return 1;
  }
  bool bRoute = true;
  PelkRelayRoute route{Addr(192, 168, 7, 7, 8000), Addr(10, 0, 0, 2, 5000)};
  int nRelayPackets = 0;
};

class CountingPunch : public CPelkPunchHook {
 public:
  void OnPunchPacket(CPelkPacket*) override { ++nPackets; }
  int nPackets = 0;
};

TEST(PelkSocketRelay, RawSendsTakeTheRouteAndThePeerStripsTheHeader) {
  FixedRoute relay;  // outlives the cores, whose destructors still send
  CorePair p;
  p.a.core.SetRelayHook(&relay);
  p.a.core.SetRelayId(0x11223344u);
  ASSERT_EQ(p.a.core.Connect("10.0.0.2", 5000), 1);
  ASSERT_EQ(p.a.core.Send(0, "through the relay", 17, kPelkTypeStream), 1);
  p.net.RunFor(1000);
  EXPECT_EQ(p.b.events.received[0], "through the relay");
  ASSERT_FALSE(p.a.sent.empty());
  // Covers everything A sent, including its handshake and acknowledgements, and not just the
  // stream data.
  for (const auto& r : p.a.sent) {
    SCOPED_TRACE(TypeOf(r.bytes));
    // The header copy below reads up to byte 20, so a shorter datagram has to stop the test here.
    ASSERT_GE(r.bytes.size(), 20u);
    EXPECT_EQ(r.to, relay.route.server);
    EXPECT_EQ(r.bytes[0], kPelkFlagRelayHeader);
    const std::vector<uint8_t> relayHeader(r.bytes.begin() + 10, r.bytes.begin() + 20);
    const std::vector<uint8_t> expect = {10, 0, 0, 2, 0x13, 0x88, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(relayHeader, expect);
    // The check is computed over the datagram as it left, with the relay header in place, so it
    // has to be filled in after that header is inserted.
    EXPECT_EQ(Get16(r.bytes, 1), CPelkPacket::ComputeCheck(r.bytes.data()));
  }
  const auto s1 = p.a.SentOfType(kPelkTypeHandshake);
  ASSERT_FALSE(s1.empty());
  EXPECT_EQ(s1[0].bytes.size(), 46u) << "36-byte request plus the 10-byte relay header";

  // Without a route the same core sends straight to the peer again.
  relay.bRoute = false;
  // Clearing the record makes sent[0] the first datagram after the route was withdrawn.
  p.a.sent.clear();
  p.a.core.Send(0, "direct", 6, kPelkTypeStream);
  p.net.RunFor(1000);
  ASSERT_FALSE(p.a.sent.empty());
  EXPECT_EQ(p.a.sent[0].to, Addr(10, 0, 0, 2, 5000));
  EXPECT_EQ(p.a.sent[0].bytes[0], 0);
}

TEST(PelkSocketRelay, FlaggedDatagramsGoToTheirClients) {
  FixedRoute relay;
  CountingPunch punch;
  CorePair p;
  p.b.core.SetRelayHook(&relay);
  p.b.core.SetPunchHook(&punch);
  // Two of the flags belong to the relay hook and one to the punch hook, which gives the counts 2
  // and 1 below. B has no connection here, so these datagrams are handed over without one.
  for (uint8_t flags : {kPelkFlagRelayProbe, kPelkFlagRelaySession, kPelkFlagPunch}) {
    std::vector<uint8_t> v(30, 0);
    v[0] = flags;
    v[5] = 1;
    v[9] = 0x0C;  // looks like a request: it must not reach the handshake
    // Sealing comes last because the check must match the bytes as they are sent.
    CPelkSocket::SealBytes(v.data(), static_cast<int32_t>(v.size()));
    p.net.Send(0, v.data(), static_cast<int32_t>(v.size()));
  }
  p.net.RunFor(10);
  EXPECT_EQ(relay.nRelayPackets, 2);
  EXPECT_EQ(punch.nPackets, 1);
  EXPECT_EQ(p.b.events.nAcceptRequests, 0);
  EXPECT_TRUE(p.b.sent.empty());
}

TEST(PelkSocketSend, QueueLimitsAndSendAndWait) {
  CorePair p;
  ASSERT_EQ(p.a.core.Connect("10.0.0.2", 5000), 1);
  CPelkSocket& core = p.a.core;
  // A channel that does not exist counts as busy, so a caller that waits for a free channel does
  // not send on it.
  EXPECT_EQ(core.IsBusy(4), 1) << "no such channel";
  core.SetQueueLimit(5, 1);
  EXPECT_EQ(core.GetQueueLimit(5), 0);
  core.SetQueueLimit(1, 2000);
  EXPECT_EQ(core.GetQueueLimit(1), 2000);
  // Nothing pumps while the network stands still, so queued bytes stay queued.
  const std::string data = Pattern(3000, 4);
  // The limit of 2000 does not refuse or cut this send: all 3000 bytes arrive later. It only makes
  // the channel report busy while more than the limit is queued.
  core.Send(1, data.data(), 3000, kPelkTypeStream);
  EXPECT_EQ(core.IsBusy(1), 1);
  EXPECT_EQ(core.IsBusy(0), 0);
  p.net.RunFor(2000);
  EXPECT_EQ(core.IsBusy(1), 0);
  EXPECT_EQ(p.b.events.channelReceived[1], data);

  // SendAndWait checks every millisecond until the channel has drained.
  core.SetWaitHook([&](CPelkEvent*, uint32_t nMs) { p.net.RunFor(nMs); });
  const uint32_t dwStart = p.Now();
  EXPECT_EQ(core.SendAndWait(0, data.data(), 3000, 5000), 1);
  EXPECT_LT(p.Now() - dwStart, 1000u);
  EXPECT_EQ(p.b.events.received[0], data);
  p.b.bDead = true;
  EXPECT_EQ(core.SendAndWait(0, data.data(), 3000, 300), 0) << "no acknowledgement within the time";
  // The 3000 bytes from the timed-out call are still queued, since a timeout does not withdraw
  // them. That keeps the channel busy for this call and leaves something for ClearQueue to remove.
  EXPECT_EQ(core.SendAndWait(0, data.data(), 0, 5), 0) << "an empty wait on a busy channel";
  core.ClearQueue();
  EXPECT_EQ(core.GetQueuedBytes(), 0);
}

TEST(PelkSocketSend, AvServerAndProxyReachTheUdpHostOnly) {
  CPelkSocket core;
  EXPECT_EQ(core.SetAvServer(1, "1.2.3.4", 5000), 0) << "no sender";
  CUdpHost host;
  CUdpHostSender sender(&host);
  core.SetSender(&sender);
  EXPECT_EQ(core.SetAvServer(1, "1.2.3.4", 5000), 1);
  EXPECT_EQ(core.SetProxyServer(1, "5.6.7.8", 1080), 1);
  const CUdpRouting r = host.GetRouting();
  EXPECT_EQ(r.bRelay, 1);
  EXPECT_EQ(r.relayAddr, Addr(1, 2, 3, 4, 5000));
  EXPECT_EQ(r.bProxy, 1);
  EXPECT_EQ(r.proxyAddr, Addr(5, 6, 7, 8, 1080));
  // The call returns 1 even though the text is not a numeric address. The flag and the address are
  // stored separately, so switching the relay off still overwrites the address.
  EXPECT_EQ(core.SetAvServer(0, "relay.example", 5000), 1);
  EXPECT_EQ(host.GetRouting().bRelay, 0);
  EXPECT_EQ(host.GetRouting().relayAddr.nAddr, 0xFFFFFFFFu) << "a name is not resolved, as inet_addr";
}

TEST(PelkSocketProbe, MeasuresTheRoundTripThroughThePeer) {
  CorePair p;
  p.net.SetPath(0, {.nDelayMs = 3});
  p.net.SetPath(1, {.nDelayMs = 4});
  ASSERT_EQ(p.a.core.Connect("10.0.0.2", 5000), 1);
  CPathProbe* probe = p.a.core.GetProbe();
  std::vector<uint32_t> seen;
  int nWaits = 0;
  // Runs the network for each wait the probe asks for and then looks for a result, so nWaits
  // counts the waits and seen collects what was measured.
  p.a.core.SetWaitHook([&](CPelkEvent*, uint32_t nMs) {
    ++nWaits;
    p.net.RunFor(nMs);
    uint32_t ms = 0;
    if (probe->GetResult(&ms)) seen.push_back(ms);
  });
  const uint32_t dwStart = p.Now();
  probe->Probe();
  EXPECT_EQ(nWaits, 1) << "an echo within 10 ms ends the probe after its first wait";
  EXPECT_EQ(p.Now() - dwStart, 200u);
  ASSERT_EQ(seen.size(), 1u);
  // 3 ms out and 4 ms back. The result is 7 although the wait lasted 200 ms, so the time is taken
  // when the echo arrives and not when the wait ends.
  EXPECT_EQ(seen[0], 7u);
  EXPECT_EQ(p.a.SentOfType(kPelkTypePathPing).size(), 1u);
  // The peer answers with the same datagram type, so one on each side means one ping and one echo.
  EXPECT_EQ(p.b.SentOfType(kPelkTypePathPing).size(), 1u);
}

}  // namespace
