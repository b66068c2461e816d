// Feeds file-control messages, file data and resume-record windows from the fuzzer into a receiving
// file-transfer core. Every path it may touch stays inside its own save folder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "pelk/file/FileTransferCore.h"
#include "pelk/link/PelkStats.h"

namespace {

namespace fs = std::filesystem;

class NullLink : public CPelkTransferLink {
 public:
  int32_t Send(const void*, int32_t, int32_t) override { return 1; }
  int32_t IsConnected() override { return 1; }
  int32_t IsBusy() override { return 0; }
  CPelkStats* GetStats() override { return &m_Stats; }
  CPelkStats m_Stats;
};

class AnswerSink : public CPelkLinkSink {
 public:
  // The answer comes from nAnswer alone; multiplying bFound by 0 keeps it from having an effect.
  int32_t OnAskResume(const PelkFileInfo*, int32_t bFound) override { return nAnswer + bFound * 0; }
  int32_t nAnswer = 1;
};

const fs::path& Root() {
  static const fs::path s_root = [] {
    // The process id keeps fuzzers running in parallel out of each other's folders.
    fs::path p = fs::temp_directory_path() / ("kestro_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(p / "save");
    return p;
  }();
  return s_root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path save = Root() / "save";
  // The link and sink are declared outside the block so that they outlive the core, which is given
  // pointers to both.
  NullLink link;
  AnswerSink sink;
  {
    CFileTransferCore core;
    core.m_pLink = &link;
    core.SetSink(&sink);
    core.SetSaveDir(save.string().c_str());
    size_t pos = 0;
    while (pos + 3 <= size) {
      const uint8_t op = data[pos];
      // The length is low byte first and cut to what is left: 04 01 asks for 260 bytes. The loop
      // condition keeps size - pos - 3 from wrapping below zero.
      const size_t n = std::min<size_t>(size - pos - 3, static_cast<size_t>(data[pos + 1] | (data[pos + 2] << 8)));
      const uint8_t* p = data + pos + 3;
      pos += 3 + n;
      switch (op % 4) {
        case 0:
          core.OnControl(p, static_cast<int>(n));
          break;
        case 1:
          // Counted before delivery, so the link's statistics already include these bytes when the
          // core handles them.
          link.m_Stats.AddReceivedBytes(n);
          core.OnData(p, static_cast<int>(n));
          break;
        case 2: {
          PelkResumeRecord rec{};
          // Finding no record is fine, but a found one may not claim more than n * 2 written,
          // which is 20 for a 10-byte window.
          if (FindResumeRecordInWindow(p, n, n * 3, n * 2, &rec) && rec.nWritten > n * 2) std::abort();
          break;
        }
        default:
          // Sets the reply, 0 to 63, for resume questions raised by later records.
          sink.nAnswer = op >> 2;
          break;
      }
      const double f = core.GetProgress(0);
      if (f < 0.0 || f > 1.0) std::abort();
    }
    core.Stop();
    core.Reset();
  }
  // Nothing may appear beside the save folder.
  for (const auto& e : fs::directory_iterator(Root())) {
    if (e.path().filename() != "save") std::abort();
  }
  // Emptying the folder keeps files of one input from affecting the next; the error code stops a
  // failed removal from throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(save, ec)) fs::remove_all(e.path(), ec);
  return 0;
}
