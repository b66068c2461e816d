/*
 * Pins the byte layouts and derived numbers of the relay and punch datagrams to written-out
 * values. The wire functions are called directly, with no server or socket between, so a change in
 * byte order, field position or name check fails here by itself. Where a reader function exists,
 * its result is compared with what was written.
 */
#include <gtest/gtest.h>

#include <string>

#include "RelayTestKit.h"
#include "pelk/punch/PunchWire.h"
#include "pelk/relay/RelayWire.h"

using namespace relaytest;

TEST(RelayWireTest, NameChecksAndPairKey) {
  EXPECT_EQ(relaywire::NameCheck("alice"), 0x2FD0);
  EXPECT_EQ(relaywire::NameCheck("bob"), 0x903B);
  // The smaller check takes the upper half in either argument order, so both peers arrive at the
  // same key.
  EXPECT_EQ(relaywire::PairKey(0x2FD0, 0x903B), 0x2FD0903Bu);
  EXPECT_EQ(relaywire::PairKey(0x903B, 0x2FD0), 0x2FD0903Bu);
  const std::string longName(60, 'x');
  // Only the first 49 characters count: 60 and 49 give the same check, 48 a different one.
  EXPECT_EQ(relaywire::NameCheck(longName.c_str()), relaywire::NameCheck(longName.substr(0, 49).c_str()));
  EXPECT_NE(relaywire::NameCheck(longName.substr(0, 48).c_str()), relaywire::NameCheck(longName.c_str()));
}

TEST(RelayWireTest, AddressAndServerKeyBytes) {
  const PelkSockAddr a = Addr(10, 0, 0, 200, 0x1F90);
  uint8_t b[16];
  relaywire::PutAddr(b, a);
  const uint8_t want[16] = {2, 0, 0x1F, 0x90, 10, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(b, 16), Bytes(want, 16));
  EXPECT_TRUE(relaywire::GetAddr(b) == a);

  uint8_t k[8];
  relaywire::PutServerKey(k, relaywire::ServerKey(a));
  const uint8_t wantKey[8] = {0, 0, 0x1F, 0x90, 10, 0, 0, 200};
  EXPECT_EQ(Bytes(k, 8), Bytes(wantKey, 8));
  EXPECT_LT(relaywire::ServerKey(a), 0);  // last address byte >= 128: negative as signed
  EXPECT_EQ(relaywire::GetServerKey(k), relaywire::ServerKey(a));
}

TEST(RelayWireTest, ProbeSealCoversTheClockOnly) {
  uint8_t probe[relaywire::kProbeSize];
  relaywire::BuildProbe(probe, 0x12345678, relaywire::ServerKey(Addr(10, 0, 0, 5, 4000)));
  EXPECT_EQ(probe[0], 0x02);
  // The complement of the clock's two halves added up: 0x1234 + 0x5678 = 0x68AC, inverted 0x9753.
  EXPECT_EQ(relaywire::Get16(probe + 1), 0x9753);
  EXPECT_EQ(relaywire::Get32(probe + 5), 0x12345678u);
}

TEST(RelayWireTest, RegisterDatagramIsByteExact) {
  uint8_t reg[punchwire::kRegisterSize];
  const PelkSockAddr reported = Addr(192, 168, 1, 7, 5000);
  punchwire::BuildRegister(reg, 0x2FD0903B, 0x2FD0, reported, 0x903B);
  // Explicit lengths keep the zero bytes, which would otherwise end the strings.
  std::string want("\x01\xFF\xFF\0\0\0\0\0\0\0\x64", 11);
  want += std::string("\x3B\x90\xD0\x2F", 4);
  want += std::string(16, '\0');
  want += std::string("\xD0\x2F", 2);
  want += std::string("\x02\x00\x13\x88\xC0\xA8\x01\x07", 8) + std::string(8, '\0');
  want += std::string("\x3B\x90", 2);
  EXPECT_EQ(Bytes(reg, punchwire::kRegisterSize), want);
}

TEST(RelayWireTest, PredictedPorts) {
  // Guesses alternate between adding to the high byte and to the low byte. A carry out of 16 bits
  // is added back at the bottom: 0xFE34 + 0x0200 = 0x10034 becomes 0x0035.
  struct Case {
    uint16_t nPort;
    uint16_t want[8];
  } cases[] = {
      {0x1234, {0x1334, 0x1235, 0x1434, 0x1236, 0x1534, 0x1237, 0x1634, 0x1238}},
      {0xFE34, {0xFF34, 0xFE35, 0x0035, 0xFE36, 0x0135, 0xFE37, 0x0235, 0xFE38}},
  };
  for (const Case& c : cases) {
    PelkSockAddr out[8];
    punchwire::PredictPorts(Addr(203, 0, 113, 9, c.nPort), out);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(out[i].HostPort(), c.want[i]) << std::hex << c.nPort << " #" << i;
      EXPECT_EQ(out[i].HostAddr(), Addr(203, 0, 113, 9, 0).HostAddr());
    }
  }
}
