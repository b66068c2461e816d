// Scripted session sockets, recording windows and fake media paths for the session tests.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/AVSession.h"
#include "core/MediaPaths.h"
#include "core/NotifyMessage.h"
#include "platform/Clock.h"
#include "platform/HostWindow.h"
#include "platform/Module.h"

namespace sessiontest {

// A hang guard for waits on other threads, never a timing check.
inline bool WaitUntil(const std::function<bool()>& pred, int nSeconds = 60) {
  // steady_clock runs in real time even when a test has put a fake clock into the platform layer,
  // so the guard still expires. The predicate is called repeatedly on the caller's thread and no
  // messages are pumped; a wait for a posted message needs platform::PumpUntil instead.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The library's log lines written since the reader was made.
class LogReader {
 public:
  // Remembers how long the log is now, so lines from earlier tests are skipped. Size reads m_path,
  // which is why it is called in the body, after m_path is set.
  LogReader() : m_path(platform::MapDrivePath("c://ostrelAV.log")) { m_start = Size(); }
  // Every line as written.
  std::vector<std::string> RawLines() const {
    // Binary mode keeps the seek in step with m_start, which was also measured in bytes. If the
    // log does not exist, the reads fail and the result is empty.
    std::ifstream in(m_path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(m_start));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // text mode on Windows
      out.push_back(line);
    }
    return out;
  }
  // The messages behind the time stamps.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    // Expects some text, a colon, two spaces, a date, a time, " : " and then the message, which
    // becomes group 1. Lines of any other shape are dropped. It is static because building a regex
    // is slow.
    static const std::regex re(R"(^.*:  \d\d/\d\d/\d{4} \d\d:\d\d:\d\d : (.*)$)");
    for (const std::string& line : RawLines()) {
      std::smatch m;
      // File transfers of earlier tests in this binary may still read their streams.
      if (std::regex_match(line, m, re) && m[1].str().find("ProcessDataStream") == std::string::npos) {
        out.push_back(m[1]);
      }
    }
    return out;
  }
  // Compares whole messages without their stamps, so part of a message does not match.
  bool Has(const std::string& text) const {
    for (const auto& l : Lines()) {
      if (l == text) return true;
    }
    return false;
  }
  // How many lines end with the text.
  int Count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : RawLines()) {
      // The length test must come first: for a line shorter than the text the subtraction would
      // wrap around and compare would throw. Raw lines are used, so unstamped lines count too, and
      // "ready" also counts a line ending in "not ready".
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++n;
    }
    return n;
  }

 private:
  size_t Size() const {
    // Opening at the end makes the read position equal to the file size; a log not yet written
    // counts as 0.
    std::ifstream in(m_path, std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
  }
  std::string m_path;
  size_t m_start;
};

// The session's transport, scripted. Every call is recorded by name.
class FakeOps : public ISessionSocketOps {
 public:
  // With no hook every connect fails with 0. Both hooks run outside m_lock, so they may call Count
  // or go back into the session, even from another thread.
  std::function<int(CAVSessionSocket&, const char*, int)> onConnect;
  std::function<void(CAVSessionSocket&)> onClose;
  int bindResult = 1;
  int acceptResult = 1;
  std::atomic<int> connected{0};  // what IsConnected answers for the accepted socket
  std::vector<int> receiveResults;  // popped front by Receive; then 0
  // Number of threads inside Send at this moment. Close reads it and counts an overlap in
  // closedWhileSending.
  std::atomic<int> inSend{0};
  std::atomic<int> sends{0};
  std::atomic<int> closedWhileSending{0};

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
  }
  int Count(const std::string& name) {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const auto& c : m_calls) n += c.rfind(name, 0) == 0 ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    // Forgets only the recorded calls; the scripted results, hooks and counters stay as they are.
    m_calls.clear();
  }

  int Socket(CAVSessionSocket&, int nType, int nValue) override {
    Record("Socket(" + std::to_string(nType) + "," + std::to_string(nValue) + ")");
    return 1;
  }
  int SetAvServer(CAVSessionSocket&, int, const char* pszHost, int nPort) override {
    Record("SetAvServer(" + std::string(pszHost) + ":" + std::to_string(nPort) + ")");
    return 1;
  }
  int SetProxyServer(CAVSessionSocket&, int, const char* pszHost, int nPort) override {
    Record("SetProxyServer(" + std::string(pszHost) + ":" + std::to_string(nPort) + ")");
    return 1;
  }
  int Bind(CAVSessionSocket&, int nPort, const char*) override {
    Record("Bind(" + std::to_string(nPort) + ")");
    return bindResult;
  }
  int Listen(CAVSessionSocket&, int nBacklog) override {
    Record("Listen(" + std::to_string(nBacklog) + ")");
    return 1;
  }
  int Connect(CAVSessionSocket& s, const char* pszHost, int nPort) override {
    // Recorded before the hook runs, so a test can see that a connect has begun while its hook is
    // still blocking.
    Record("Connect(" + std::string(pszHost) + ":" + std::to_string(nPort) + ")");
    return onConnect ? onConnect(s, pszHost, nPort) : 0;
  }
  int Accept(CAVSessionSocket&, CAVSessionSocket&) override {
    Record("Accept");
    // A successful accept makes IsConnected answer 1 for the accepted socket, which is how the
    // session comes to see a live link. A refused one leaves the flag alone.
    if (acceptResult) connected = 1;
    return acceptResult;
  }
  int CloseFirstWaiting(CAVSessionSocket&) override {
    Record("CloseFirstWaiting");
    return 1;
  }
  int Receive(CAVSessionSocket&, void*, int nLength) override {
    // Record takes m_lock itself and std::mutex is not recursive, so this call has to come before
    // the guard below.
    Record("Receive(" + std::to_string(nLength) + ")");
    std::lock_guard<std::mutex> g(m_lock);
    if (receiveResults.empty()) return 0;
    const int n = receiveResults.front();
    receiveResults.erase(receiveResults.begin());
    return n;
  }
  int Send(CAVSessionSocket&, const void*, int nLength) override {
    ++inSend;
    ++sends;
    // Giving up the processor between the two counter changes widens the span in which a wrongly
    // timed Close would be noticed. Sends are counted but not recorded, so a sending loop does not
    // flood the call list.
    std::this_thread::yield();
    --inSend;
    return nLength;
  }
  int IsConnected(CAVSessionSocket& s) override {
    // Sockets are told apart by address. The main socket is always reported as not connected, even
    // after a successful Connect.
    return &s == &s.GetSession()->GetAcceptedSocket() ? connected.load() : 0;
  }
  void Close(CAVSessionSocket& s) override {
    // Checked before anything else, while a send that overlaps this close is most likely still
    // inside. The hook comes last and so finds the call recorded and the connected flag already
    // cleared.
    if (inSend.load() != 0) ++closedWhileSending;
    Record(&s == &s.GetSession()->GetMainSocket() ? "Close(main)" : "Close(accepted)");
    if (&s == &s.GetSession()->GetAcceptedSocket()) connected = 0;
    if (onClose) onClose(s);
  }

 private:
  void Record(const std::string& s) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(s);
  }
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// A message as it looked on arrival. For WM_AV_NOTIFY, lParam is still the sender's raw pointer,
// so later checks use command, which is a copy.
struct Message {
  platform::UINT msg;
  platform::WPARAM wParam;
  platform::LPARAM lParam;
  std::string command;  // WM_AV_NOTIFY: command|pairs, copied inside the handler
  std::thread::id thread;
};

// A window on the calling thread that records what it is given.
class RecordingWindow {
 public:
  // Called after the message is stored and with the lock released, so it may call Messages or
  // Count on the same window.
  std::function<void(const Message&)> onMessage;

  RecordingWindow() {
    m_hwnd = platform::CreateHostWindow([this](HWND, platform::UINT msg, platform::WPARAM w, platform::LPARAM l) {
      Message m{msg, w, l, {}, std::this_thread::get_id()};
      if (msg == WM_AV_NOTIFY && l != 0) {
        CNotifyMessage in;
        in.Parse(reinterpret_cast<const AV_NOTIFY_DATA*>(l));
        // Joins the parsed command and the raw parameter text, as in "_BeginAudio|LoginName=bob".
        m.command = in.GetCommand() + "|" + reinterpret_cast<const AV_NOTIFY_DATA*>(l)->szParams;
      }
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_messages.push_back(m);
      }
      if (onMessage) onMessage(m);
      return platform::LRESULT{0};
    });
  }
  ~RecordingWindow() { platform::DestroyHostWindow(m_hwnd); }
  HWND Get() const { return m_hwnd; }
  // Dispatches everything queued now.
  void Drain() {
    // PumpOne names no window, so this serves the calling thread's queue and not just this window.
    // The loop ends at the first result other than Dispatched, a quit included.
    while (platform::PumpOne() == platform::PumpResult::Dispatched) {
    }
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_messages;
  }
  std::vector<platform::UINT> Ids() {
    std::vector<platform::UINT> ids;
    for (const auto& m : Messages()) ids.push_back(m.msg);
    return ids;
  }
  int Count(platform::UINT msg) {
    int n = 0;
    for (const auto& m : Messages()) n += m.msg == msg ? 1 : 0;
    return n;
  }

 private:
  HWND m_hwnd;
  std::mutex m_lock;
  std::vector<Message> m_messages;
};

// Records the session's reports.
class RecordingSink : public CAVSessionSink {
 public:
  std::function<void(CActorItem&)> onConnected;
  void OnActorConnected(CAVSession*, CActorItem* pActor) override {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_logins.push_back(pActor->m_strLogin);
    }
    if (onConnected) onConnected(*pActor);
    // Raised last, so a test that sees the new value can rely on the login being stored and the
    // hook having finished.
    ++connected;
  }
  void OnStreamData(const uint8_t* pData, int nCount) override {
    std::lock_guard<std::mutex> g(m_lock);
    counts.push_back(nCount);
    // Counts of 0 and -1 are kept in counts but add no bytes; -1 cast to size_t would ask for an
    // enormous append.
    if (nCount > 0) bytes.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(nCount));
  }
  std::atomic<int> connected{0};
  std::mutex m_lock;
  std::vector<std::string> m_logins;
  std::vector<int> counts;
  std::string bytes;
  std::string Bytes() {
    std::lock_guard<std::mutex> g(m_lock);
    return bytes;
  }
  std::vector<int> Counts() {
    std::lock_guard<std::mutex> g(m_lock);
    return counts;
  }
};

// Fake media paths that record what reaches them.
struct PathLog {
  // Guards the members below. The fakes keep only a reference to the log, so it must outlive them,
  // and events such as "audio stop" can still be read after the path that wrote them is gone.
  std::mutex lock;
  std::vector<std::string> events;
  std::string audioBytes, videoBytes;
  std::vector<int> audioCounts;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
};

class FakeAudioPath : public IAudioPath {
 public:
  explicit FakeAudioPath(PathLog& log) : m_log(log) {}
  void OnActorConnected(CActorItem& a) override { m_log.Add("audio connected " + a.m_strLogin); }
  void OnStreamData(const uint8_t* p, int n) override {
    // Takes the log's lock directly because it changes two members together; calling Add inside
    // this block would deadlock.
    std::lock_guard<std::mutex> g(m_log.lock);
    m_log.audioCounts.push_back(n);
    if (n > 0) m_log.audioBytes.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  // to_string prints the flag as a number, so 1 gives "enable 1" and not a control character.
  void EnableSend(uint8_t f) override { m_log.Add("enable " + std::to_string(f)); }
  void StopDevices() override { m_log.Add("audio stop"); }

 private:
  PathLog& m_log;
};

}  // namespace sessiontest

namespace sessiontest {

class FakeVideoPath : public IVideoPath {
 public:
  explicit FakeVideoPath(PathLog& log) : m_log(log) {}
  // One switch for the capture setup, the image size and OpenDecoder. While it is false the path
  // acts like a machine without a usable camera or codec. GetDecoderFormat follows decoder
  // instead, so a test can set the two apart.
  bool succeed = false;
  bool decoder = false;
  void InitData(CVideoCaptureSink*) override { m_log.Add("video init"); }
  bool InitCaptureData(const char*, HWND, int, int, int, int, int w, int h, const char*, int*, int*,
                       BITMAPINFOHEADER* pOut) override {
    // A failed setup returns before the caller's header is touched. On success the header is
    // cleared first, so the fields not set below are zero.
    if (!succeed) return false;
    *pOut = BITMAPINFOHEADER{};
    pOut->biSize = 40;
    pOut->biWidth = w;
    pOut->biHeight = h;
    pOut->biCompression = 0x34363248;  // the encoder's format
    return true;
  }
  bool ResetCaptureInfo(int*, int*, int*, const char*, BITMAPINFOHEADER*) override { return succeed; }
  int GetCapImgWidth() override { return succeed ? 320 : 0; }
  int GetCapImgHeight() override { return succeed ? 240 : 0; }
  bool OpenDecoder(const char* pszCodec, int, int, const BITMAPINFOHEADER& h) override {
    // Logged before the answer, so a refused open leaves its codec name and width in the log as
    // well.
    m_log.Add(std::string("open ") + pszCodec + " " + std::to_string(h.biWidth));
    return succeed;
  }
  bool GetDecoderFormat(BITMAPINFOHEADER* pOut) override {
    if (!decoder) return false;
    *pOut = BITMAPINFOHEADER{};
    pOut->biSize = 40;
    return true;
  }
  const void* Encode(const void*, int, int* pOutLen, int*) override {
    *pOutLen = 0;
    // A null result with length 0 stands for no output; Decode answers in the same way.
    return nullptr;
  }
  const void* Decode(const void*, int, int, int* pOutLen, const std::string&) override {
    *pOutLen = 0;
    return nullptr;
  }
  std::string GetEncoderName() override { return ""; }
  int StartCapture() override {
    m_log.Add("video start capture");
    return 1;
  }
  void CloseCapture() override { m_log.Add("video stop"); }
  void SetCaptureSize(int, int) override {}

 private:
  PathLog& m_log;
};

// Logs what is asked of the graph, and "graph released" when it is destroyed, so a test can check
// when its holder let go of it. The build argument decides what Build, Reset and Show answer,
// while PushFrame refuses every frame.
class FakeGraph : public IRemoteVideoGraph {
 public:
  explicit FakeGraph(PathLog& log, bool build) : m_log(log), m_build(build) {}
  ~FakeGraph() override { m_log.Add("graph released"); }
  void SetOwner(HWND, const RECT& rc) override { m_log.Add("owner " + std::to_string(rc.right)); }
  bool Build(const BITMAPINFOHEADER&, int mode) override {
    m_log.Add("build " + std::to_string(mode));
    return m_build;
  }
  bool Reset(const BITMAPINFOHEADER&) override { return m_build; }
  void ToggleFullScreen(int) override { m_log.Add("toggle"); }
  void SetLayoutMode(int mode) override { m_log.Add("layout " + std::to_string(mode)); }
  bool Show() override {
    m_log.Add("show");
    return m_build;
  }
  bool PushFrame(const void*, int) override { return false; }

 private:
  PathLog& m_log;
  bool m_build;
};

}  // namespace sessiontest
