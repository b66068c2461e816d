// The tables through which a server endpoint finds its links, all keyed by the signed 64-bit
// address key (see AddressHelper.h):
//  - CConnectionTable: every link of the server, with a pool that recycles released links;
//  - CObjectTable: the links whose handshake the server's worker still drives;
//  - CIdMap: how many outgoing connections went to each address, to give each a distinct id.
//
// The tables never call into a link while holding their own lock: they take a reference to each
// link under the lock and call it after. A link's call may then come back into the same table
// (a close that removes the link during a tick) without deadlocking or breaking an iteration, and
// a link never holds a table lock while it waits for its own.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "pelk/base/PelkObject.h"

// What the tables need of a link. The server connection implements it.
class CPelkTableLink : public CPelkObject {
 public:
  virtual void OnTick() = 0;
  // Non-zero when the link had something to send.
  virtual int32_t Pump() = 0;
  virtual int32_t IsConnected() = 0;
  // Ticks since the link was last connected.
  virtual int32_t GetUnconnectedTicks() = 0;
  // Closes the connection core; the link stays listed.
  virtual void CloseCore() = 0;
  virtual void SetPeerKey(int64_t nKey) = 0;
  // One handshake request to the connect address (or the end of the attempt).
  virtual int32_t SendHandshakeRequest() = 0;
  // The connect failed, the link is connected, or the core left its initial state.
  virtual int32_t IsConnectDone() = 0;
  virtual void OnNotify() {}
};

class CConnectionTable : private CPelkLock {
 public:
  // A link unconnected for this many ticks (60 s at 25 ms) goes on the next purge.
  static int32_t PurgeTicks();

  explicit CConnectionTable(CPelkObjectFactory* pFactory = nullptr);
  ~CConnectionTable() override;
  CConnectionTable(const CConnectionTable&) = delete;
  CConnectionTable& operator=(const CConnectionTable&) = delete;

  // The factory must make CPelkTableLink objects; without one no link is created.
  void SetFactory(CPelkObjectFactory* pFactory) {
    m_pFactory = pFactory;
    m_Pool.SetFactory(pFactory);
  }
  CObjectPool& GetPool() { return m_Pool; }

  // The link listed under the key, or a pooled one given the key and listed. The table's
  // reference only; null only when no link could be made.
  CPelkTableLink* FindOrCreate(int64_t nKey);
  // The same with a reference for the caller, who releases it; with bCreate false an unknown key
  // gives null.
  CPelkTableLink* Acquire(int64_t nKey, bool bCreate);
  bool Contains(int64_t nKey);
  // With pOnly given, only when that link is the one listed (a stale caller cannot remove the
  // link that took the key over).
  void Remove(int64_t nKey, CPelkTableLink* pOnly = nullptr);
  // Releases every link and empties the map.
  void ReleaseAll();
  void TickAll();
  int32_t PumpAll();
  // Releases every listed link unconnected for PurgeTicks or more.
  void PurgeIdle();
  void CloseAll();
  void Rekey(int64_t nOldKey, int64_t nNewKey);
  int32_t GetCount();
  int32_t GetUnconnectedCount();

  // Every listed link with a reference for the caller, who gives them back with ReleaseEach.
  void SnapshotInto(std::vector<CPelkTableLink*>& links);
  static void ReleaseEach(std::vector<CPelkTableLink*>& links);

 private:
  std::vector<CPelkTableLink*> Snapshot();

  std::map<int64_t, CPelkTableLink*> m_Map;
  // TickAll's and PumpAll's lists (host worker only).
  std::vector<CPelkTableLink*> m_TickLinks;
  std::vector<CPelkTableLink*> m_PumpLinks;
  CPelkObjectFactory* m_pFactory = nullptr;
  CObjectPool m_Pool;
};

class CObjectTable : private CPelkLock {
 public:
  CObjectTable();
  ~CObjectTable() override;
  CObjectTable(const CObjectTable&) = delete;
  CObjectTable& operator=(const CObjectTable&) = delete;

  // 0 when the key is listed already (no reference added); else lists the link with a reference, 1.
  int32_t Insert(CPelkTableLink* pLink, int64_t nKey);
  void Remove(int64_t nKey, CPelkTableLink* pOnly = nullptr);
  // The listed link without a reference, or null.
  CPelkTableLink* Find(int64_t nKey);
  void Clear();
  // Every listed link that is not connected sends its handshake request.
  void PollAll();
  void NotifyAll();
  // Takes out every link whose connect is over.
  void PurgeDone();
  int32_t GetCount();

 private:
  std::vector<CPelkTableLink*> Snapshot();

  std::map<int64_t, CPelkTableLink*> m_Map;
};

// Per-address counter of outgoing connections. Unlocked: only the caller's thread uses it.
class CIdMap {
 public:
  // 0 for a new key, then 1, 2, ...
  int32_t Next(int64_t nKey);
  void Clear() { m_Map.clear(); }

 private:
  std::map<int64_t, int32_t> m_Map;
};
