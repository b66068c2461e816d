// Fakes for the file-transfer core: a recording link for one receiver and an in-memory wire that joins
// two cores with one delivery thread per side, in order, with acknowledgements.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pelk/file/FileTransferCore.h"
#include "pelk/link/PelkStats.h"
#include "support/FakeUdpNode.h"

namespace ftkit {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A guard against a hang, not a speed check.
inline bool WaitUntil(const std::function<bool()>& pred, int nSeconds = 60) {
  return testsupport::WaitUntil(pred, static_cast<uint32_t>(nSeconds) * 1000u);
}

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

inline void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes Msg(uint32_t type, const Bytes& payload = {}) {
  Bytes m(8, 0);
  for (int i = 0; i < 4; ++i) m[i] = static_cast<uint8_t>(type >> (8 * i));
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  if (payload.empty()) m.push_back(0);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

inline Bytes InfoMsg(uint64_t size, const std::string& name) {
  Bytes p(136, 0);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(size >> (8 * i));
  std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 128), p.begin() + 8);
  return Msg(50, p);
}

inline uint32_t TypeOf(const Bytes& m) { return m.size() >= 4 ? (m[0] | (m[1] << 8) | (m[2] << 16) | (m[3] << 24)) : 0; }

// A temporary folder removed at the end.
struct TempDir {
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kestro_ft_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Records what one receiver sends; data is fed by the test.
class RecordingLink : public CPelkTransferLink {
 public:
  int32_t Send(const void* pData, int32_t nLength, int32_t bControl) override {
    std::lock_guard<std::mutex> g(m);
    const auto* p = static_cast<const uint8_t*>(pData);
    (bControl ? controls : data).emplace_back(p, p + nLength);
    return 1;
  }
  int32_t IsConnected() override { return connected.load(); }
  int32_t IsBusy() override {
    busyCalls++;
    return busy.load();
  }
  CPelkStats* GetStats() override { return &stats; }
  std::vector<uint32_t> ControlTypes() {
    std::lock_guard<std::mutex> g(m);
    std::vector<uint32_t> t;
    for (auto& c : controls) t.push_back(TypeOf(c));
    return t;
  }
  std::vector<Bytes> Controls() {
    std::lock_guard<std::mutex> g(m);
    return controls;
  }

  std::mutex m;
  std::vector<Bytes> controls, data;
  std::atomic<int> connected{1};
  std::atomic<int> busy{0};
  std::atomic<int> busyCalls{0};
  CPelkStats stats;
};

// Counts the reports of a core and answers the resume question.
class RecordingSink : public CPelkLinkSink {
 public:
  int32_t OnAskResume(const PelkFileInfo* /*pInfo*/, int32_t bFound) override {
    asked++;
    lastFound = bFound;
    return answer;
  }
  int32_t OnTransferError(int32_t nCode) override {
    errors++;
    lastError = nCode;
    return 0;
  }
  void OnTransferDone(const char* /*pszFileName*/, int32_t nSide) override { (nSide ? sendDone : recvDone)++; }
  std::atomic<int> answer{1}, asked{0}, lastFound{-1}, errors{0}, lastError{-1}, sendDone{0}, recvDone{0};
};

// Two cores over an in-memory link: each side has a delivery thread that hands the other side's packets
// to its core in order; delivered data is acknowledged back to the sender.
class FakeWire {
 public:
  static constexpr int kPayload = 1014;
  static constexpr int64_t kQueueLimit = 262144;

  struct Item {
    int kind;  // 0 control, 1 data, 2 ack
    Bytes bytes;
  };

  class End : public CPelkTransferLink {
   public:
    int32_t Send(const void* pData, int32_t nLength, int32_t bControl) override {
      return wire->Push(side, static_cast<const uint8_t*>(pData), nLength, bControl);
    }
    int32_t IsConnected() override { return wire->connected.load(); }
    int32_t IsBusy() override { return wire->queued[side].load() > kQueueLimit; }
    CPelkStats* GetStats() override { return &stats; }
    FakeWire* wire = nullptr;
    int side = 0;
    CPelkStats stats;
  };

  FakeWire(CFileTransferCore* a, CFileTransferCore* b) {
    cores[0] = a;
    cores[1] = b;
    for (int s = 0; s < 2; ++s) {
      ends[s].wire = this;
      ends[s].side = s;
      cores[s]->m_pLink = &ends[s];
    }
    for (int s = 0; s < 2; ++s) threads[s] = std::thread([this, s] { Deliver(s); });
  }
  ~FakeWire() {
    // The cores outlive the wire: end their sends while the link still exists, then detach it.
    Cut();
    for (auto* c : cores) c->Stop();
    {
      std::lock_guard<std::mutex> g(m);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    for (auto* c : cores) c->m_pLink = nullptr;
  }

  // Cuts the link once side 1 has received this many data bytes in total.
  void CutAfter(uint64_t nBytes) { cutAfter = nBytes; }
  // Controls sent by a side, in order.
  std::vector<Bytes> ControlsFrom(int side) {
    std::lock_guard<std::mutex> g(m);
    return sent[side];
  }
  // As a real link does, the break is reported to both cores.
  void Cut() {
    connected = 0;
    {
      std::lock_guard<std::mutex> g(m);
      for (auto& q : queues) q.clear();
    }
    for (auto* c : cores) c->OnLinkChanged();
  }

  int32_t Push(int from, const uint8_t* p, int32_t n, int32_t bControl) {
    if (!connected) return 0;
    std::lock_guard<std::mutex> g(m);
    auto& q = queues[1 - from];
    if (bControl) {
      sent[from].emplace_back(p, p + n);
      q.push_back({0, Bytes(p, p + n)});
    } else {
      for (int32_t off = 0; off < n; off += kPayload) {
        const int32_t k = std::min(kPayload, n - off);
        q.push_back({1, Bytes(p + off, p + off + k)});
      }
      queued[from] += n;
    }
    cv.notify_all();
    return 1;
  }

  std::atomic<int> connected{1};
  std::atomic<int64_t> queued[2] = {0, 0};
  std::atomic<uint64_t> delivered[2] = {0, 0};
  End ends[2];

 private:
  void Deliver(int side) {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || !queues[side].empty(); });
      if (stop) return;
      Item item = std::move(queues[side].front());
      queues[side].pop_front();
      lock.unlock();
      const int n = static_cast<int>(item.bytes.size());
      if (item.kind == 0) {
        cores[side]->OnControl(item.bytes.data(), n);
      } else if (item.kind == 1) {
        ends[side].stats.AddReceivedBytes(static_cast<uint64_t>(n));
        cores[side]->OnData(item.bytes.data(), n);
        const uint64_t total = delivered[side] += static_cast<uint64_t>(n);
        lock.lock();
        if (connected) queues[1 - side].push_back({2, std::move(item.bytes)});
        cv.notify_all();
        lock.unlock();
        if (side == 1 && cutAfter != 0 && total >= cutAfter) Cut();
      } else {
        queued[side] -= n;
        ends[side].stats.AddAckedBytes(static_cast<uint64_t>(n));
        cores[side]->OnDataAcked(item.bytes.data(), n);
      }
      lock.lock();
    }
  }

  CFileTransferCore* cores[2];
  std::mutex m;
  std::condition_variable cv;
  std::deque<Item> queues[2];
  std::vector<Bytes> sent[2];
  std::thread threads[2];
  bool stop = false;
  std::atomic<uint64_t> cutAfter{0};
};

// A disk under the partial file that fails where the test says: one chosen write (it writes half and
// says so), one chosen flush (the bytes written since the last good flush are lost, as a stream's
// buffer is), or every write past a capacity (a full disk: what fits is written, cutting frees room).
// Counts are 1-based over the calls since the file was opened.
class FaultyFile : public CFileAccess {
 public:
  int failWrite = 0, failFlush = 0;
  int64_t capacity = INT64_MAX;
  int writes = 0, flushes = 0;

  int Open(const char* pszPath, int bUpdate) override {
    Restart();
    const int nResult = CFileAccess::Open(pszPath, bUpdate);
    if (nResult && CFileAccess::Seek(1, 0) == 0) {
      flushedLength = Tell();
      CFileAccess::Seek(0, 0);
    }
    return nResult;
  }
  int OpenWrite(const char* pszPath) override {
    Restart();
    return CFileAccess::OpenWrite(pszPath);
  }
  int64_t Write(const void* pData, int nBytes) override {
    ++writes;
    int64_t nAllow = nBytes;
    if (writes == failWrite) nAllow = nBytes / 2;
    const int64_t nPos = Tell();
    if (nPos >= 0 && nPos + nAllow > capacity) nAllow = std::max<int64_t>(0, capacity - nPos);
    return nAllow <= 0 ? 0 : CFileAccess::Write(pData, static_cast<int>(nAllow));
  }
  int Flush() override {
    ++flushes;
    if (flushes == failFlush) {
      CFileAccess::Truncate(flushedLength);
      return -1;
    }
    const int nResult = CFileAccess::Flush();
    const int64_t nPos = Tell();
    if (nResult == 0 && CFileAccess::Seek(1, 0) == 0) {
      flushedLength = Tell();
      CFileAccess::Seek(0, nPos);
    }
    return nResult;
  }

 private:
  void Restart() {
    writes = flushes = 0;
    flushedLength = 0;
  }
  int64_t flushedLength = 0;
};

// A core whose partial file sits on a FaultyFile.
class FaultyDiskCore : public CFileTransferCore {
 public:
  FaultyFile disk;

 protected:
  CFileAccess& PartialFile() override { return disk; }
};

}  // namespace ftkit
