// An engine that records every call with its arguments and returns scripted results.
#pragma once
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/veng/VengKit.h"

// The operations log themselves and look up their result under one lock, so engine threads and the
// test may call at once. The two public data members lie outside that lock: set them before other
// threads run.
class FakeVengKit : public IVengKit {
 public:
  // Returns a copy made under the lock, so a test can compare it while other threads go on
  // logging.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
  }
  // Empties the logs only. Scripted results, the transport and the channel counter stay, so a
  // channel opened after Clear still gets the next number.
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.clear();
    m_received.clear();
  }
  // The result an operation gives from now on (default 0; CreateChannel counts up from 0).
  void Fail(const std::string& op, int result = -1) {
    std::lock_guard<std::mutex> g(m_lock);
    // A later call replaces the earlier result, so Fail("Init", 0) lets Init succeed again. For
    // CreateChannel a scripted 0 does not bring the counting back: it gives channel 0 each time.
    m_results[op] = result;
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_received;
  }
  // The transport passed last, not owned. Tests call it to play the engine's part, and must not do
  // so after the session behind it is gone.
  IVoiceTransport* transport = nullptr;
  // What a successful GetCodec fills in. Its packet size is 320, so a test can see whether the
  // session changes it before SetSendCodec.
  VOICE_CODEC_RECORD getCodecResult = Record(97, "WBPCM", 16000, 320, 1, 80000);

  static VOICE_CODEC_RECORD Record(int pt, const char* name, int rate, int packet, int ch, int bps) {
    VOICE_CODEC_RECORD r;
    // The zero fill also ends the name: strncpy copies at most size - 1 characters, so the last
    // byte stays 0.
    std::memset(&r, 0, sizeof(r));
    r.nPayloadType = pt;
    std::strncpy(r.szPayloadName, name, sizeof(r.szPayloadName) - 1);
    r.nSampleRate = rate;
    r.nPacketSize = packet;
    r.nChannels = ch;
    r.nRate = bps;
    return r;
  }
  // Gives a record as one comparable string, for example {97,WBPCM,16000,320,1,80000}, and "null"
  // for a null pointer.
  static std::string Text(const VOICE_CODEC_RECORD* r) {
    if (!r) return "null";
    return "{" + std::to_string(r->nPayloadType) + "," + std::string(r->szPayloadName) + "," +
           std::to_string(r->nSampleRate) + "," + std::to_string(r->nPacketSize) + "," + std::to_string(r->nChannels) +
           "," + std::to_string(r->nRate) + "}";
  }

  int VENG_Init(int a, int b, int c, int d, int e, int f) override {
    return Rec("Init", Args({a, b, c, d, e, f}));
  }
  int VENG_CheckIfAudioIsAvailable(int p, int r) override { return Rec("CheckIfAudioIsAvailable", Args({p, r})); }
  int VENG_SetNetworkStatus(int s) override { return Rec("SetNetworkStatus", Args({s})); }
  int VENG_GetAGCStatus() override { return Rec("GetAGCStatus", ""); }
  int VENG_SetAGCStatus(int e) override { return Rec("SetAGCStatus", Args({e})); }
  int VENG_SetECStatus(int e) override { return Rec("SetECStatus", Args({e})); }
  int VENG_GetECStatus() override { return Rec("GetECStatus", ""); }
  int VENG_SetECType(int t) override { return Rec("SetECType", Args({t})); }
  int VENG_SetNRStatus(int e) override { return Rec("SetNRStatus", Args({e})); }
  int VENG_SetNRpolicy(int p) override { return Rec("SetNRpolicy", Args({p})); }
  // Does not use Rec, because its default result is a counter and not 0. A scripted result leaves
  // the counter where it was.
  int VENG_CreateChannel() override {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back("CreateChannel()");
    auto it = m_results.find("CreateChannel");
    return it != m_results.end() ? it->second : m_nextChannel++;
  }
  int VENG_SetDTMFPayloadType(int c, int pt) override { return Rec("SetDTMFPayloadType", Args({c, pt})); }
  int VENG_SetRecPayloadType(int c, const VOICE_CODEC_RECORD* r) override {
    return Rec("SetRecPayloadType", "(" + std::to_string(c) + "," + Text(r) + ")");
  }
  int VENG_EnableRTCP(int c, int e) override { return Rec("EnableRTCP", Args({c, e})); }
  int VENG_SetSendTransport(int c, IVoiceTransport* t) override {
    // Stored even when a failing result is scripted. The log shows just t or null, since an
    // address would differ from run to run.
    transport = t;
    return Rec("SetSendTransport", "(" + std::to_string(c) + (t ? ",t)" : ",null)"));
  }
  int VENG_GetCodec(int i, VOICE_CODEC_RECORD* r) override {
    // Taken before the record is overwritten, so the log shows the caller's input and not the
    // engine's answer.
    const std::string before = Text(r);  // what the wrapper passed in
    const int res = Rec("GetCodec", "(" + std::to_string(i) + "," + before + ")");
    // A scripted failure leaves the caller's record untouched.
    if (res == 0 && r) *r = getCodecResult;
    return res;
  }
  int VENG_SetSendCodec(int c, const VOICE_CODEC_RECORD* r) override {
    return Rec("SetSendCodec", "(" + std::to_string(c) + "," + Text(r) + ")");
  }
  int VENG_StartPlayout(int c) override { return Rec("StartPlayout", Args({c})); }
  int VENG_StartSend(int c) override { return Rec("StartSend", Args({c})); }
  int VENG_StopSend(int c) override { return Rec("StopSend", Args({c})); }
  int VENG_ReceivedRTPPacket(int c, const void* p, int n) override {
    {
      // The inner block releases the lock before Rec takes it again; std::mutex is not recursive,
      // so holding it across that call would deadlock.
      std::lock_guard<std::mutex> g(m_lock);
      // A negative length is stored as an empty packet, since turned into size_t it would become
      // huge.
      m_received.push_back("RTP:" + std::string(static_cast<const char*>(p), static_cast<size_t>(n > 0 ? n : 0)));
    }
    return Rec("ReceivedRTPPacket", Args({c, n}));
  }
  int VENG_ReceivedRTCPPacket(int c, const void* p, int n) override {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_received.push_back("RTCP:" + std::string(static_cast<const char*>(p), static_cast<size_t>(n > 0 ? n : 0)));
    }
    return Rec("ReceivedRTCPPacket", Args({c, n}));
  }
  int VENG_Terminate() override { return Rec("Terminate", ""); }
  int VENG_AddToConference(int c, int a, int b, int d) override { return Rec("AddToConference", Args({c, a, b, d})); }
  int VENG_StopPlayout(int c) override { return Rec("StopPlayout", Args({c})); }
  int VENG_MuteMic(int c, int m) override { return Rec("MuteMic", Args({c, m})); }
  int VENG_PutOnHold(int c, int h) override { return Rec("PutOnHold", Args({c, h})); }

 private:
  // Joins the numbers without spaces, {1, 1} giving "(1,1)"; expected strings in the tests must
  // match this exactly.
  static std::string Args(std::initializer_list<int> v) {
    std::string s = "(";
    bool first = true;
    for (int x : v) {
      if (!first) s += ",";
      s += std::to_string(x);
      first = false;
    }
    return s + ")";
  }
  // The key is the name without its VENG_ prefix, the same text Fail takes. A misspelt name in
  // Fail matches nothing and the operation goes on returning 0.
  int Rec(const std::string& op, const std::string& args) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(op + (args.empty() ? "()" : args));
    auto it = m_results.find(op);
    return it != m_results.end() ? it->second : 0;
  }
  std::mutex m_lock;
  std::vector<std::string> m_calls;
  std::vector<std::string> m_received;
  std::map<std::string, int> m_results;
  int m_nextChannel = 0;
};

// Installs a fake as the process's engine for the lifetime of the guard.
class ScopedFakeEngine {
 public:
  // The member is already built when the constructor's body runs, although it is declared further
  // down.
  ScopedFakeEngine() { SetVengKit(&fake); }
  // Runs before the member is destroyed. It passes null and not the engine set before, so the end
  // of an inner guard does not bring an outer guard's fake back.
  ~ScopedFakeEngine() { SetVengKit(nullptr); }
  FakeVengKit fake;
};
