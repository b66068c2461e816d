/*
 * Tests file transfer from the byte formats up to two connected cores. The receiver tests call the
 * core directly and check the disk right after each call; the sender tests play the remote side by
 * hand and must wait, because sending runs on its own thread. A sender announces with 50, and the
 * receiver answers 51 for a new file, 52 with an offset to resume, or 54 to refuse; 55 confirms
 * completion, 20 reports a receiver's error and 53 a sender's. In IsDone and GetProgress, 1
 * selects sending and 0 receiving.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pelk/file/FileTransferCore.h"
#include "platform/Clock.h"
#include "pelk/FileTransferTestKit.h"

using namespace ftkit;

namespace {

// The receiver writes a chunk of this size and then a 19-byte record behind it, so the bytes kept
// after a break are a multiple of 2 MiB.
constexpr uint64_t kChunk = 2097152;

// ---- formats ----

TEST(ResumeRecord, EncodesThePinnedVectorAndRejectsEveryFlippedBit) {
  uint8_t rec[19];
  EncodeResumeRecord(0x500003, 0x200000, rec);
  // A marker byte, the file size and the bytes written as 8 bytes each, low byte first, then 2
  // closing bytes. 0x500003 therefore starts 03 00 50 and 0x200000 starts 00 00 20.
  const Bytes expect = {0xfe, 0x03, 0x00, 0x50, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0x01, 0x8c};
  EXPECT_EQ(Bytes(rec, rec + 19), expect);
  EXPECT_TRUE(IsValidResumeRecord(rec));
  for (int bit = 0; bit < 19 * 8; ++bit) {
    uint8_t bad[19];
    std::copy(rec, rec + 19, bad);
    // Bit 13, for example, is bit 5 of byte 1. The loop runs through the closing bytes as well, so
    // damage there has to be noticed too.
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(IsValidResumeRecord(bad)) << "bit " << bit;
  }
}

TEST(ResumeRecord, WindowSearchTakesTheFirstMatchingRecord) {
  struct Case {
    const char* what;
    uint64_t recSize, recWritten, askSize, fileLength;
    bool found;
  };
  const Case cases[] = {
      {"match", 5000, 4000, 5000, 4019, true},
      {"other size", 5000, 4000, 5001, 4019, false},
      {"written beyond the file", 5000, 4020, 5000, 4019, false},
      {"written beyond the size", 5000, 5001, 5000, 9000, false},
  };
  for (const Case& c : cases) {
    // Each offset looks like the start of a record, so the search can't trust the marker: it has
    // to validate and move on until it reaches offset 50.
    Bytes window(100, 0xFE);  // markers everywhere, none valid
    EncodeResumeRecord(c.recSize, c.recWritten, window.data() + 50);
    PelkResumeRecord out{};
    EXPECT_EQ(FindResumeRecordInWindow(window.data(), window.size(), c.askSize, c.fileLength, &out), c.found)
        << c.what;
    if (c.found) {
      EXPECT_EQ(uint64_t{out.nWritten}, c.recWritten);
    }
  }
  Bytes two(60, 0);
  // Both records fit the size asked for, at offsets 5 and 30. The earlier one wins, hence 3 and
  // not 7.
  EncodeResumeRecord(10, 3, two.data() + 5);
  EncodeResumeRecord(10, 7, two.data() + 30);
  PelkResumeRecord out{};
  ASSERT_TRUE(FindResumeRecordInWindow(two.data(), two.size(), 10, 100, &out));
  EXPECT_EQ(uint64_t{out.nWritten}, 3u);
  // A record cut by the window's end is not read.
  EXPECT_FALSE(FindResumeRecordInWindow(two.data() + 30, 18, 10, 100, &out));
}

TEST(FileNames, BaseNameAndStem) {
  // The split is at the last separator that has something after it. That is why "x/y/" gives "y/"
  // and "//" gives "/": a closing separator stays part of the name instead of leaving it empty.
  const std::pair<const char*, const char*> base[] = {
      {"a/b/c.txt", "c.txt"}, {"a\\b\\c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"a//b", "b"},
      {"../", "../"},         {"x/y/", "y/"},             {"//", "/"},         {"", ""},
  };
  for (auto& [in, out] : base) EXPECT_STREQ(GetFileBaseName(in), out) << in;
  char stem[64];
  // Only the last extension goes, and a name that is just a dot is kept, since cutting it there
  // would leave nothing.
  GetFileStem(stem, "dir/a.tar.gz");
  EXPECT_STREQ(stem, "a.tar");
  GetFileStem(stem, "dir/.");
  EXPECT_STREQ(stem, ".");
}

TEST(FileNames, ReceivedNameCheck) {
  struct Case {
    const char* announced;
    const char* posix;    // expected name, or null when refused
    const char* windows;  // the same under the Windows rules
  };
  // A path is reduced to its last part before the checks, with both kinds of slash counted as
  // separators under either rule set. Unlike GetFileBaseName, a name that ends in a separator is
  // refused. Colons and control characters are refused everywhere, device names and closing dots
  // or spaces only under the Windows rules. The partial-file suffix counts only at the very end
  // and with its dot, so "x.TPELK.txt" and "xTPELK" pass.
  const Case cases[] = {
      {"../../x", "x", "x"},
      {"..\\..\\x", "x", "x"},
      {"a/b/c.txt", "c.txt", "c.txt"},
      {"x/", nullptr, nullptr},
      {"..", nullptr, nullptr},
      {".", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"C:x", nullptr, nullptr},
      {"a\x01" "b", nullptr, nullptr},
      {"a\tb", nullptr, nullptr},
      {"report.pdf", "report.pdf", "report.pdf"},
      {"\xe6\x96\x87\xe4\xbb\xb6.txt", "\xe6\x96\x87\xe4\xbb\xb6.txt", "\xe6\x96\x87\xe4\xbb\xb6.txt"},
      {"CON", "CON", nullptr},
      {"nul.txt", "nul.txt", nullptr},
      {"com1", "com1", nullptr},
      {"trailing.", "trailing.", nullptr},
      {"trailing ", "trailing ", nullptr},
      {"a?b", "a?b", nullptr},
      {"x.TPELK", nullptr, nullptr},
      {"x.tpelk", nullptr, nullptr},
      {"dir/x.TPelk", nullptr, nullptr},
      {".TPELK", nullptr, nullptr},
      {"x.TPELK.txt", "x.TPELK.txt", "x.TPELK.txt"},
      {"xTPELK", "xTPELK", "xTPELK"},
  };
  for (const Case& c : cases) {
    // The last argument selects the rule set, so both columns are checked on whichever platform
    // runs the test.
    for (int win = 0; win < 2; ++win) {
      const char* want = win ? c.windows : c.posix;
      std::string got;
      const bool ok = CheckReceivedName(c.announced, 128, &got, win != 0);
      EXPECT_EQ(ok, want != nullptr) << "'" << c.announced << "' windows=" << win;
      if (ok && want) {
        EXPECT_EQ(got, want);
      }
    }
  }
  // Read up to 128 bytes when no zero byte ends the name.
  std::string full(128, 'n'), got;
  EXPECT_TRUE(CheckReceivedName(full.c_str(), 128, &got, false));
  EXPECT_EQ(got.size(), 128u);
}

// ---- one receiver fed by the test ----

class ReceiverTest : public ::testing::Test {
 protected:
  // The sentinel lies beside the save folder, not in it, so a name that climbed out would show up
  // as a change in the parent's listing or in the sentinel's bytes.
  void SetUp() override {
    save = dir.path / "save";
    fs::create_directories(save);
    WriteFile(dir.path / "sentinel", Bytes{1, 2, 3});
    core.m_pLink = &link;
    core.SetSink(&sink);
    core.SetSaveDir(save.string().c_str());
  }
  void Offer(uint64_t size, const std::string& name) {
    const Bytes m = InfoMsg(size, name);
    core.OnControl(m.data(), static_cast<int>(m.size()));
  }
  // Cuts the range into packets of at most 1014 bytes and adds each to the link's received count
  // before handing it over. For 2097157 bytes that makes 2069 packets, the last of 205 bytes.
  void Feed(const Bytes& b, size_t from, size_t n) {
    for (size_t off = from; off < from + n; off += 1014) {
      const int k = static_cast<int>(std::min<size_t>(1014, from + n - off));
      link.stats.AddReceivedBytes(static_cast<uint64_t>(k));
      core.OnData(b.data() + off, k);
    }
  }
  std::vector<std::string> Listing(const fs::path& p) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  fs::path save;
  RecordingLink link;
  RecordingSink sink;
  CFileTransferCore core;
};

TEST_F(ReceiverTest, ControlMessagesHaveTheirExactBytes) {
  Offer(3, "f.bin");
  Bytes three = {7, 8, 9};
  Feed(three, 0, 3);
  auto c = link.Controls();
  ASSERT_EQ(c.size(), 2u);
  // 0x33 is 51 and 0x37 is 55, the decimal numbers the other tests use. A message without a body
  // is still 9 bytes long.
  EXPECT_EQ(c[0], (Bytes{0x33, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c[1], (Bytes{0x37, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Messages shorter than their type needs, and unknown types, change nothing.
  const Bytes shortInfo(100, 0x32), shortResume = {0x34, 0, 0, 0, 8, 0, 0, 0}, unknown = Msg(99);
  core.OnControl(shortInfo.data(), 100);
  core.OnControl(shortResume.data(), 8);
  core.OnControl(unknown.data(), static_cast<int>(unknown.size()));
  core.OnControl(three.data(), 3);
  EXPECT_EQ(link.Controls().size(), 2u);
  EXPECT_EQ(ReadFile(save / "f.bin"), three);
}

TEST_F(ReceiverTest, AnnouncedNamesNeverLeaveTheSaveFolder) {
  struct Case {
    const char* name;
    const char* lands;  // null: refused with 54
  };
  const Case cases[] = {{"../../x", "x"}, {"..\\..\\x", "x"}, {"a/b/c.txt", "c.txt"}, {"x/", nullptr},
                        {"..", nullptr},  {".", nullptr},     {"", nullptr},          {"C:x", nullptr},
                        {"a\x01" "b", nullptr}};
  const auto outsideBefore = Listing(dir.path);
  for (const Case& c : cases) {
    // The link and the sink keep collecting across the cases, so each case compares with the
    // counts taken just before its offer. The first answer to this offer is then at index
    // `before`.
    const size_t before = link.Controls().size();
    const int askedBefore = sink.asked.load();
    Offer(4, c.name);
    auto controls = link.Controls();
    ASSERT_GT(controls.size(), before) << c.name;
    if (c.lands == nullptr) {
      EXPECT_EQ(TypeOf(controls.back()), 54u) << c.name;
      EXPECT_EQ(sink.asked.load(), askedBefore) << "a refused name is never asked about: " << c.name;
    } else {
      EXPECT_EQ(TypeOf(controls[before]), 51u) << c.name;
      Bytes four = {1, 2, 3, 4};
      Feed(four, 0, 4);
      EXPECT_EQ(ReadFile(save / c.lands), four) << c.name;
    }
  }
  EXPECT_EQ(Listing(dir.path), outsideBefore);
  EXPECT_EQ(ReadFile(dir.path / "sentinel"), (Bytes{1, 2, 3}));
  // The first two names both land on "x", so the second transfer replaced the finished file of the
  // first and two names remain.
  EXPECT_EQ(Listing(save), (std::vector<std::string>{"c.txt", "x"}));
}

TEST_F(ReceiverTest, CompletesOnceAndDropsBytesBeyondTheAnnouncedSize) {
  const Bytes src = RandomBytes(1500, 1);
  Offer(1000, "once.bin");
  Feed(src, 0, 1000);
  // These bytes arrive after the file is complete. They must neither lengthen it nor start another
  // partial file, nor cause a second 55.
  Feed(src, 1000, 500);
  Feed(src, 0, 1014);
  auto types = link.ControlTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), 55u), 1);
  EXPECT_EQ(sink.recvDone.load(), 1);
  EXPECT_EQ(ReadFile(save / "once.bin"), Bytes(src.begin(), src.begin() + 1000));
  EXPECT_EQ(Listing(save), (std::vector<std::string>{"once.bin"}));
  EXPECT_EQ(core.IsDone(0), 1);
  EXPECT_DOUBLE_EQ(core.GetProgress(0), 1.0);
}

TEST_F(ReceiverTest, EmptyFileAndShortTailGiveExactSizes) {
  Offer(0, "empty.bin");
  // With no bytes to wait for, the offer alone has to produce both the start and the confirmation.
  EXPECT_EQ(link.ControlTypes(), (std::vector<uint32_t>{51, 55}));
  EXPECT_TRUE(fs::exists(save / "empty.bin"));
  EXPECT_EQ(fs::file_size(save / "empty.bin"), 0u);
  EXPECT_DOUBLE_EQ(core.GetProgress(0), 1.0);

  // The next data overwrites the record at the end of the partial file. A tail of 5 or 18 bytes
  // can't cover all 19 bytes of it, so without a cut the finished file would be 14 bytes or 1 byte
  // too long. The size of exactly one chunk has no tail at all.
  for (uint64_t size : {kChunk + 5, kChunk, 2 * kChunk + 18}) {
    const Bytes src = RandomBytes(size, static_cast<uint32_t>(size));
    Offer(size, "tail.bin");
    Feed(src, 0, size);
    EXPECT_EQ(ReadFile(save / "tail.bin"), src) << size;
    EXPECT_FALSE(fs::exists(save / "tail.bin.TPELK")) << size;
  }
}

TEST_F(ReceiverTest, BrokenTransferLeavesAByteExactRecordThatACorruptBitInvalidates) {
  const uint64_t size = 0x500003;
  const Bytes src = RandomBytes(size, 7);
  Offer(size, "big.bin");
  Feed(src, 0, kChunk + 3000);
  core.Stop();
  core.Reset();
  const fs::path partial = save / "big.bin.TPELK";
  Bytes onDisk = ReadFile(partial);
  // The 3000 bytes past the first chunk are lost with the break: only full chunks followed by a
  // record count as kept.
  ASSERT_EQ(onDisk.size(), kChunk + 19);
  uint8_t rec[19];
  EncodeResumeRecord(size, kChunk, rec);
  EXPECT_EQ(Bytes(onDisk.end() - 19, onDisk.end()), Bytes(rec, rec + 19));
  EXPECT_TRUE(std::equal(src.begin(), src.begin() + kChunk, onDisk.begin()));

  // The same offer again finds it (the sink declines to resume: a new file).
  Offer(size, "big.bin");
  EXPECT_EQ(sink.lastFound.load(), 1);
  core.Stop();
  core.Reset();
  // The declined resume above started the file afresh, so the saved partial copy is put back
  // first.
  WriteFile(partial, onDisk);

  // The fifth byte from the end is byte 14 of the record, within the written count at bytes 9 to
  // 16. One flipped bit there makes the whole record unusable, and the transfer starts from zero
  // instead of at a wrong offset.
  onDisk[onDisk.size() - 5] ^= 0x10;
  WriteFile(partial, onDisk);
  Offer(size, "big.bin");
  EXPECT_EQ(sink.lastFound.load(), 0);
  EXPECT_EQ(TypeOf(link.Controls().back()), 51u);
}

// An answer of 2 asks to resume, but with no record there is no offset to resume from, so the
// reply is 51 and not 52. An answer of 0 refuses, and must do so before a partial file is created.
TEST_F(ReceiverTest, AnswerTwoWithoutARecordStartsANewFile) {
  sink.answer = 2;
  Offer(10, "n.bin");
  EXPECT_EQ(sink.lastFound.load(), 0);
  EXPECT_EQ(TypeOf(link.Controls().back()), 51u);
  sink.answer = 0;
  Offer(10, "m.bin");
  EXPECT_EQ(TypeOf(link.Controls().back()), 54u);
  EXPECT_FALSE(fs::exists(save / "m.bin.TPELK"));
}

// Feeds a whole offer to a receiver in packets.
void FeedAll(CFileTransferCore& core, RecordingLink& link, const Bytes& src, size_t from = 0) {
  // OnData carries no offset, so `from` has to be the position where the receiver expects to
  // continue. Any other start would put the right bytes in the wrong place.
  for (size_t off = from; off < src.size(); off += 1014) {
    const int k = static_cast<int>(std::min<size_t>(1014, src.size() - off));
    link.stats.AddReceivedBytes(static_cast<uint64_t>(k));
    core.OnData(src.data() + off, k);
  }
}

TEST(FileTransferShortWrite, AFullDiskSendsAnErrorAndKeepsTheLastRecord) {
  TempDir dir;
  RecordingLink link;
  RecordingSink sink;
  FaultyDiskCore core;
  core.m_pLink = &link;
  core.SetSink(&sink);
  core.SetSaveDir(dir.path.string().c_str());
  const uint64_t size = 3 * kChunk;
  const Bytes src = RandomBytes(size, 3);
  // The second chunk starts at 2097152, over the first record, and needs room up to 4194304, but
  // the disk ends at 3145747. The record it overwrote must therefore be written again and the file
  // cut back behind it.
  core.disk.capacity = static_cast<int64_t>(kChunk + 19 + kChunk / 2);  // one chunk, its record and half
  const Bytes offer = InfoMsg(size, "full.bin");
  core.OnControl(offer.data(), static_cast<int>(offer.size()));
  FeedAll(core, link, src);
  auto types = link.ControlTypes();
  // FeedAll goes on feeding after the failure, so this also shows that later packets don't send a
  // second error.
  EXPECT_EQ(std::count(types.begin(), types.end(), 20u), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), 55u), 0);
  EXPECT_EQ(core.IsDone(0), 0);
  EXPECT_EQ(sink.errors.load(), 1);
  EXPECT_FALSE(fs::exists(dir.path / "full.bin"));
  Bytes onDisk = ReadFile(dir.path / "full.bin.TPELK");
  ASSERT_EQ(onDisk.size(), kChunk + 19);
  PelkResumeRecord rec{};
  ASSERT_TRUE(DecodeResumeRecord(onDisk.data() + kChunk, &rec));
  EXPECT_EQ(uint64_t{rec.nWritten}, kChunk);
  EXPECT_EQ(uint64_t{rec.nSize}, size);
}

// A write or flush that fails once, at a chunk boundary or inside a chunk, fails the transfer: 20, no
// 55, no rename; the partial file ends with the last record known to be on disk, and a later offer of
// the same file resumes from it to a byte-exact copy.
TEST(FileTransferShortWrite, AFailedWriteOrFlushNeverCompletesACorruptFile) {
  struct Case {
    const char* what;
    int failWrite, failFlush;
    int64_t recordAt;  // -1: no record survives
  };
  // Calls on a fresh partial file: write 1 chunk 1, write 2 record 1, flush 1, write 3 chunk 2, ...
  const Case cases[] = {
      {"the second record's flush loses it (a transient disk-full)", 0, 2, static_cast<int64_t>(kChunk)},
      {"the second chunk is written short", 3, 0, static_cast<int64_t>(kChunk)},
      {"the third record is written short", 6, 0, static_cast<int64_t>(2 * kChunk)},
      {"the first record is written short", 2, 0, -1},
  };
  const uint64_t size = 4 * kChunk + 100;
  const Bytes src = RandomBytes(size, 21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    RecordingLink link;
    RecordingSink sink;
    FaultyDiskCore core;
    core.m_pLink = &link;
    core.SetSink(&sink);
    core.SetSaveDir(dir.path.string().c_str());
    core.disk.failWrite = c.failWrite;
    core.disk.failFlush = c.failFlush;
    const Bytes offer = InfoMsg(size, "f.bin");
    core.OnControl(offer.data(), static_cast<int>(offer.size()));
    FeedAll(core, link, src);
    auto types = link.ControlTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), 20u), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), 55u), 0);
    EXPECT_EQ(sink.recvDone.load(), 0);
    EXPECT_EQ(core.IsDone(0), 0);
    EXPECT_FALSE(fs::exists(dir.path / "f.bin"));
    const Bytes onDisk = ReadFile(dir.path / "f.bin.TPELK");
    PelkResumeRecord rec{};
    if (c.recordAt < 0) {
      // Whatever is left on disk must not pass for a record, or a later offer would resume from
      // data that was never confirmed. There is nothing to resume, so the second half is skipped.
      EXPECT_FALSE(FindResumeRecordInWindow(onDisk.data(), onDisk.size(), size, onDisk.size(), &rec));
      continue;
    }
    ASSERT_EQ(onDisk.size(), static_cast<size_t>(c.recordAt) + 19);
    ASSERT_TRUE(DecodeResumeRecord(onDisk.data() + c.recordAt, &rec));
    EXPECT_EQ(uint64_t{rec.nWritten}, static_cast<uint64_t>(c.recordAt));
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + c.recordAt, onDisk.begin()));

    // The disk is well again: the same offer resumes from the record and completes exactly.
    core.Stop();
    core.Reset();
    core.disk.failWrite = core.disk.failFlush = 0;
    sink.answer = 2;
    core.OnControl(offer.data(), static_cast<int>(offer.size()));
    EXPECT_EQ(sink.lastFound.load(), 1);
    // Feeding starts at the record's offset, as a sender would after 52. A receiver that had begun
    // again at zero would end up short and fail the comparison.
    FeedAll(core, link, src, static_cast<size_t>(c.recordAt));
    EXPECT_EQ(core.IsDone(0), 1);
    EXPECT_EQ(ReadFile(dir.path / "f.bin"), src);
  }
}

// A real full disk: a small tmpfs, mounted when the tests may (as root).
TEST(FileTransferShortWrite, ARealFullDiskKeepsTheLastRecord) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a tmpfs mount (Linux, as root)";
#else
  TempDir dir;
  const fs::path mnt = dir.path / "small";
  fs::create_directories(mnt);
  // 3 MiB is one and a half chunks: the first chunk and its record fit, the second chunk does not.
  const std::string cmd = "mount -t tmpfs -o size=3m kestro_full " + mnt.string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  // Declared after the folder, so it is destroyed first: the mount has to be gone before the
  // folder is removed. The core is declared later still and so has let go of its file by then.
  struct Unmount {
    std::string path;
    ~Unmount() { std::system(("umount " + path).c_str()); }
  } unmount{mnt.string()};
  RecordingLink link;
  RecordingSink sink;
  CFileTransferCore core;
  core.m_pLink = &link;
  core.SetSink(&sink);
  core.SetSaveDir(mnt.string().c_str());
  const uint64_t size = 3 * kChunk;
  const Bytes src = RandomBytes(size, 4);
  const Bytes offer = InfoMsg(size, "big.bin");
  core.OnControl(offer.data(), static_cast<int>(offer.size()));
  FeedAll(core, link, src);
  core.Stop();
  core.Reset();
  auto types = link.ControlTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), 20u), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), 55u), 0);
  EXPECT_FALSE(fs::exists(mnt / "big.bin"));
  const Bytes onDisk = ReadFile(mnt / "big.bin.TPELK");
  ASSERT_EQ(onDisk.size(), kChunk + 19);
  PelkResumeRecord rec{};
  ASSERT_TRUE(DecodeResumeRecord(onDisk.data() + kChunk, &rec));
  EXPECT_EQ(uint64_t{rec.nWritten}, kChunk);
  EXPECT_TRUE(std::equal(src.begin(), src.begin() + kChunk, onDisk.begin()));
#endif
}

// A file stored under such a name would be taken for the unfinished copy of "plant" when that name
// is offered later. Case is ignored because some file systems ignore it too.
TEST_F(ReceiverTest, APartialFileNameIsRefusedInAnyCase) {
  for (const char* name : {"plant.TPELK", "plant.tpelk", "dir/plant.TpElK"}) {
    const int askedBefore = sink.asked.load();
    Offer(100, name);
    EXPECT_EQ(TypeOf(link.Controls().back()), 54u) << name;
    EXPECT_EQ(sink.asked.load(), askedBefore) << name;
  }
  EXPECT_TRUE(Listing(save).empty());
}

// ---- two cores over the in-memory wire ----

class WireTest : public ::testing::Test {
 protected:
  // Only b gets a save folder here, as most of these tests send from a to b; a test that sends the
  // other way has to give one to a.
  void SetUp() override {
    recvDir = dir.path / "in";
    fs::create_directories(recvDir);
    a.SetSink(&sinkA);
    b.SetSink(&sinkB);
    b.SetSaveDir(recvDir.string().c_str());
  }
  // Sources lie outside the receive folder, so a file found there under the same name can only
  // have come over the wire.
  fs::path Source(const std::string& name, const Bytes& data) {
    const fs::path p = dir.path / name;
    WriteFile(p, data);
    return p;
  }

  TempDir dir;
  fs::path recvDir;
  RecordingSink sinkA, sinkB;
  CFileTransferCore a, b;
};

TEST_F(WireTest, SendsTwoFilesInTurnEachByteExact) {
  FakeWire wire(&a, &b);
  for (auto [name, size] : {std::pair<const char*, size_t>{"one.bin", 2 * kChunk + 7}, {"two.bin", 0}}) {
    const Bytes src = RandomBytes(size, 11);
    const fs::path p = Source(name, src);
    ASSERT_EQ(a.SendFile(p.string().c_str()), 1);
    // The sender is done only once the receiver's 55 has arrived, so both flags are needed before
    // the received file is compared.
    ASSERT_TRUE(WaitUntil([&] { return a.IsDone(1) && b.IsDone(0); })) << name;
    EXPECT_EQ(ReadFile(recvDir / name), src);
    EXPECT_DOUBLE_EQ(a.GetProgress(1), 1.0);
    EXPECT_DOUBLE_EQ(b.GetProgress(0), 1.0);
  }
  // The sender reports on its own thread just after the done flag shows.
  EXPECT_TRUE(WaitUntil([&] { return sinkA.sendDone.load() == 2; }));
  EXPECT_EQ(sinkB.recvDone.load(), 2);
  // The result survives the link's close.
  wire.Cut();
  a.Stop();
  a.Reset();
  b.Stop();
  b.Reset();
  // Stop and Reset drop the transfer but must keep its outcome, which can still be asked for once
  // the link has gone.
  EXPECT_EQ(a.IsDone(1), 1);
  EXPECT_EQ(b.IsDone(0), 1);
  EXPECT_DOUBLE_EQ(b.GetProgress(0), 1.0);
}

TEST_F(WireTest, ResumesFromTheRecordAfterABreak) {
  const uint64_t size = 3 * kChunk + 100;
  const Bytes src = RandomBytes(size, 5);
  const fs::path p = Source("res.bin", src);
  {
    // The block ends this wire before the second one attaches to the same two cores.
    FakeWire wire(&a, &b);
    // The break comes one packet into the third chunk, so the partial file must hold two chunks
    // and their record, 4194323 bytes.
    wire.CutAfter(2 * kChunk + 1014);
    ASSERT_EQ(a.SendFile(p.string().c_str()), 1);
    ASSERT_TRUE(WaitUntil([&] { return !wire.connected.load(); }));
    a.Stop();
    a.Reset();
    b.Stop();
    b.Reset();
  }
  ASSERT_EQ(fs::file_size(recvDir / "res.bin.TPELK"), 2 * kChunk + 19);
  sinkB.answer = 2;
  FakeWire wire(&a, &b);
  ASSERT_EQ(a.SendFile(p.string().c_str()), 1);
  ASSERT_TRUE(WaitUntil([&] { return a.IsDone(1) && b.IsDone(0); }));
  EXPECT_EQ(sinkB.lastFound.load(), 1);
  auto fromB = wire.ControlsFrom(1);
  ASSERT_FALSE(fromB.empty());
  // 00 00 40 with the low byte first is 0x400000, or 4194304: the two chunks that the record
  // vouches for, not the packet that came after them.
  Bytes resume = Msg(52, {0, 0, 0x40, 0, 0, 0, 0, 0});
  EXPECT_EQ(fromB.front(), resume);
  EXPECT_EQ(ReadFile(recvDir / "res.bin"), src);
  EXPECT_FALSE(fs::exists(recvDir / "res.bin.TPELK"));
}

TEST_F(WireTest, AnOfferDuringASendIsHandledApart) {
  const Bytes big = RandomBytes(10 * 1024 * 1024, 9), small = RandomBytes(5000, 10);
  const fs::path pBig = Source("big.bin", big), pSmall = Source("small.bin", small);
  const fs::path aDir = dir.path / "a_in";
  fs::create_directories(aDir);
  a.SetSaveDir(aDir.string().c_str());
  FakeWire wire(&a, &b);
  ASSERT_EQ(a.SendFile(pBig.string().c_str()), 1);
  // Waits until over a million of the 10485760 bytes have gone through, so the offer from b meets
  // a send that is well under way.
  ASSERT_TRUE(WaitUntil([&] { return wire.delivered[1].load() > 1000000; }));
  // B offers a file to A while A is still sending.
  ASSERT_EQ(b.SendFile(pSmall.string().c_str()), 1);
  ASSERT_TRUE(WaitUntil([&] { return a.IsDone(1) && b.IsDone(0); }));
  EXPECT_EQ(ReadFile(recvDir / "big.bin"), big);
  // The two directions must keep separate state: being done with sending says nothing about the
  // file that a receives.
  ASSERT_TRUE(WaitUntil([&] { return a.IsDone(0) != 0; }));
  EXPECT_EQ(ReadFile(aDir / "small.bin"), small);
}

TEST_F(WireTest, RefusalAndStopEndTheSender) {
  const fs::path p = Source("r.bin", RandomBytes(5000, 2));
  FakeWire wire(&a, &b);
  sinkB.answer = 0;
  ASSERT_EQ(a.SendFile(p.string().c_str()), 1);
  ASSERT_TRUE(WaitUntil([&] { return sinkA.errors.load() == 1; }));
  EXPECT_EQ(sinkA.lastError.load(), 0);
  EXPECT_EQ(a.IsDone(1), 0);
  // A stop right after the start is never lost, whatever the sender thread is doing.
  for (int i = 0; i < 20; ++i) {
    // No Reset stands between the rounds, so each Stop must by itself leave the core ready to
    // accept the next SendFile.
    ASSERT_EQ(a.SendFile(p.string().c_str()), 1);
    a.Stop();
  }
  EXPECT_EQ(a.IsDone(1), 0);
}

TEST(FileTransferSend, RefusesWhatCannotBeSent) {
  TempDir dir;
  RecordingLink link;
  CFileTransferCore core;
  core.m_pLink = &link;
  // A source that can't be read gives -1, and a link that is down gives 0. In either case nothing
  // may be announced.
  EXPECT_EQ(core.SendFile((dir.path / "missing").string().c_str()), -1);
  EXPECT_EQ(core.SendFile(dir.path.string().c_str()), -1) << "a folder is not a file";
  link.connected = 0;
  WriteFile(dir.path / "f", Bytes{1});
  EXPECT_EQ(core.SendFile((dir.path / "f").string().c_str()), 0);
  EXPECT_TRUE(link.Controls().empty());
}

TEST(FileTransferSend, AResumeOffsetPastTheEndStopsTheSenderWithAnError) {
  TempDir dir;
  RecordingLink link;
  RecordingSink sink;
  CFileTransferCore core;
  core.m_pLink = &link;
  core.SetSink(&sink);
  WriteFile(dir.path / "f", Bytes(100, 1));
  ASSERT_EQ(core.SendFile((dir.path / "f").string().c_str()), 1);
  ASSERT_TRUE(WaitUntil([&] { return !link.Controls().empty(); }));
  const Bytes resume = Msg(52, {0xE8, 0x03, 0, 0, 0, 0, 0, 0});  // 1000 > 100
  core.OnControl(resume.data(), static_cast<int>(resume.size()));
  ASSERT_TRUE(WaitUntil([&] { return sink.errors.load() == 1; }));
  // Counting the offset of 1000 against a size of 100 would give a fraction of 10.
  EXPECT_LE(core.GetProgress(1), 1.0);
  EXPECT_TRUE(link.data.empty());
}

// ---- the sender's end and progress ----

class SenderTest : public ::testing::Test {
 public:
  // The members are public because the lambdas in a later test reach them through a SenderTest
  // reference, which protected access would not allow from a derived test class.
  void SetUp() override {
    core.m_pLink = &link;
    core.SetSink(&sink);
  }
  // The sender thread uses the link, so it has to be stopped before the pointer is cleared.
  void TearDown() override {
    core.Stop();
    core.m_pLink = nullptr;
  }
  fs::path Source(const std::string& name, size_t n) {
    const fs::path p = dir.path / name;
    WriteFile(p, RandomBytes(n, 17));
    return p;
  }
  void Answer(uint32_t type) {
    const Bytes m = Msg(type);
    core.OnControl(m.data(), static_cast<int>(m.size()));
  }
  // Acknowledges what was sent so far, as the link would.
  void AckAll() {
    // The list is copied under the lock and the core is called without it, since an
    // acknowledgement can wake the sender thread, which takes the same lock to add data.
    std::vector<Bytes> data;
    {
      std::lock_guard<std::mutex> g(link.m);
      data = link.data;
    }
    // These 144 bytes count on the link but are not file data, and the fraction must leave them
    // out: a later test expects 0.5 to within 1e-9.
    link.stats.AddAckedBytes(144);
    // Starting at `acked` keeps a repeated call from acknowledging the same chunk twice.
    for (size_t i = acked; i < data.size(); ++i) {
      link.stats.AddAckedBytes(data[i].size());
      core.OnDataAcked(data[i].data(), static_cast<int>(data[i].size()));
    }
    acked = data.size();
  }
  size_t DataChunks() {
    std::lock_guard<std::mutex> g(link.m);
    return link.data.size();
  }
  TempDir dir;
  RecordingLink link;
  RecordingSink sink;
  CFileTransferCore core;
  size_t acked = 0;
};

TEST_F(SenderTest, AFileThatShrinksCancelsTheSendWithFiftyThree) {
  const fs::path p = Source("shrink.bin", 3 * kChunk);
  ASSERT_EQ(core.SendFile(p.string().c_str()), 1);
  ASSERT_TRUE(WaitUntil([&] { return !link.Controls().empty(); }));
  EXPECT_EQ(link.ControlTypes().front(), 50u);
  // The sender is still waiting for 51, so the cut can't race with its reading. The first chunk is
  // still whole, but the second yields 5 bytes instead of 2097152.
  fs::resize_file(p, kChunk + 5);  // shorter than announced before the second chunk is read
  Answer(51);
  ASSERT_TRUE(WaitUntil([&] { return core.HasFailed() != 0; }));
  // The failed flag can show before the sink is told, so the report gets a wait of its own.
  ASSERT_TRUE(WaitUntil([&] { return sink.errors.load() == 1; }));
  EXPECT_EQ(link.ControlTypes().back(), 53u);
  EXPECT_EQ(core.IsDone(1), 0);
  EXPECT_EQ(DataChunks(), 1u) << "the short chunk is not sent";
  EXPECT_LT(core.GetProgress(1), 1.0);
}

TEST_F(SenderTest, ProgressIsZeroUntilMeasuredAndNeverOneBeforeTheEnd) {
  EXPECT_DOUBLE_EQ(core.GetProgress(1), 0.0) << "nothing measured yet";
  const fs::path p = Source("p.bin", 1000);
  ASSERT_EQ(core.SendFile(p.string().c_str()), 1);
  ASSERT_TRUE(WaitUntil([&] { return !link.Controls().empty(); }));
  EXPECT_DOUBLE_EQ(core.GetProgress(1), 0.0);
  Answer(51);
  ASSERT_TRUE(WaitUntil([&] { return DataChunks() == 1; }));
  AckAll();
  const double f = core.GetProgress(1);
  EXPECT_GT(f, 0.99);
  EXPECT_LT(f, 1.0) << "every byte acknowledged, but the receiver has not confirmed";
  // A double can be below 1 and still round up: 0.999999999 becomes 1.0f. The cap must leave a gap
  // that a float can hold.
  EXPECT_LT(static_cast<float>(f), 1.0f) << "the export reads a float";
  Answer(55);
  ASSERT_TRUE(WaitUntil([&] { return core.IsDone(1) != 0; }));
  EXPECT_DOUBLE_EQ(core.GetProgress(1), 1.0);
  EXPECT_EQ(core.HasFailed(), 0);

  const fs::path empty = Source("e.bin", 0);
  ASSERT_EQ(core.SendFile(empty.string().c_str()), 1);
  // The list was not cleared, so the second entry is the announcement of the empty file. Its
  // fraction is 1 without a division by its size, yet it isn't done until 55 arrives.
  ASSERT_TRUE(WaitUntil([&] { return link.Controls().size() == 2; }));
  EXPECT_DOUBLE_EQ(core.GetProgress(1), 1.0) << "an empty file, once measured";
  EXPECT_EQ(core.IsDone(1), 0);
}

// A sender facing a full queue blocks until an acknowledgement makes room, rather than asking the link
// again and again; the wait for the start and for 55 block the same way.
TEST_F(SenderTest, ABusyLinkBlocksTheSenderUntilAnAcknowledgementMakesRoom) {
  // The count covers the whole process, so threads that were already blocked are taken off first.
  const size_t nBase = platform::BlockedThreadCount();
  auto senderBlocked = [&] { return platform::BlockedThreadCount() > nBase; };
  const fs::path p = Source("busy.bin", 2 * kChunk);
  link.busy = 1;
  ASSERT_EQ(core.SendFile(p.string().c_str()), 1);
  ASSERT_TRUE(WaitUntil([&] { return !link.Controls().empty() && senderBlocked(); }, 10)) << "waiting for 51";
  Answer(51);
  // Both conditions are needed: the sender must have been turned away at least once and then gone
  // to sleep. Being blocked alone could still be the wait for 51.
  ASSERT_TRUE(WaitUntil([&] { return link.busyCalls.load() > 0 && senderBlocked(); }, 10)) << "waiting for room";
  const int nCalls = link.busyCalls.load();
  EXPECT_LE(nCalls, 2) << "the sender polls the link";
  EXPECT_EQ(DataChunks(), 0u);

  core.OnDataAcked(nullptr, 0);  // an acknowledgement that leaves the queue full wakes nobody
  EXPECT_TRUE(senderBlocked());
  // Room has to exist before the acknowledgement is reported, because the sender tries again only
  // when woken.
  link.busy = 0;
  core.OnDataAcked(nullptr, 0);
  ASSERT_TRUE(WaitUntil([&] { return DataChunks() == 2 && senderBlocked(); }, 10)) << "waiting for 55";
  // Two chunks may cost up to 6 further calls; a sender that kept polling would soon go past that.
  EXPECT_LE(link.busyCalls.load(), nCalls + 6);
  Answer(55);
  ASSERT_TRUE(WaitUntil([&] { return core.IsDone(1) != 0; }));
  EXPECT_EQ(core.HasFailed(), 0);
}

// After a break, an error, a refusal or a cancel the sender keeps the fraction it reached.
TEST_F(SenderTest, AStoppedSendKeepsItsFraction) {
  struct Case {
    const char* what;
    std::function<void(SenderTest&)> stop;
  };
  const Case cases[] = {
      {"link break",
       [](SenderTest& t) {
         // OnLinkChanged takes no argument, so the flag must already be down when the core looks
         // at the link.
         t.link.connected = 0;
         t.core.OnLinkChanged();
       }},
      {"error 20", [](SenderTest& t) { t.Answer(20); }},
      {"refusal 54", [](SenderTest& t) { t.Answer(54); }},
      {"cancel", [](SenderTest& t) { t.core.Cancel(); }},
  };
  const fs::path p = Source("k.bin", 4 * kChunk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The link-break case leaves the link down, and SendFile would then return 0. The old messages
    // are cleared as well, or the waits below would pass on those of the previous case.
    link.connected = 1;
    {
      std::lock_guard<std::mutex> g(link.m);
      link.data.clear();
      link.controls.clear();
    }
    // Left at 2 from the case before, it would make AckAll skip both chunks and the fraction would
    // stay at 0.
    acked = 0;
    ASSERT_EQ(core.SendFile(p.string().c_str()), 1);
    ASSERT_TRUE(WaitUntil([&] { return !link.Controls().empty(); }));
    Answer(51);
    ASSERT_TRUE(WaitUntil([&] { return DataChunks() == 4; }));
    {
      // Half of it acknowledged.
      std::lock_guard<std::mutex> g(link.m);
      // Dropping two of the four recorded chunks makes AckAll acknowledge just the first two,
      // hence 0.5. The link's totals still hold the earlier cases, so the fraction has to be
      // counted from the start of this send.
      link.data.resize(2);
    }
    AckAll();
    const double before = core.GetProgress(1);
    EXPECT_NEAR(before, 0.5, 1e-9);
    c.stop(*this);
    ASSERT_TRUE(WaitUntil([&] { return core.HasFailed() != 0; }));
    EXPECT_DOUBLE_EQ(core.GetProgress(1), before);
    EXPECT_EQ(core.IsDone(1), 0);
    core.Stop();
    core.Reset();
    EXPECT_DOUBLE_EQ(core.GetProgress(1), before) << "and after the endpoint's reset";
  }
}

}  // namespace
