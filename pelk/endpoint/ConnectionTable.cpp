/*
 * Maps address keys to links and holds one reference for each entry. Ticks, pumps, closes, polls
 * and notifications work on a snapshot: the links are referenced under the table's lock, called
 * after it is left, then released. Removals take entries out under the lock and drop their
 * references afterwards, since a last Release may recycle or destroy the link. New links come from
 * the pool with the table's reference already counted, and return to it when their last reference
 * goes.
 */
#include "pelk/endpoint/ConnectionTable.h"

#include "pelk/base/PelkSettings.h"

namespace {

using LinkMap = std::map<int64_t, CPelkTableLink*>;

// Every listed link with a reference for the caller, taken under the table's lock.
void ReferenceListed(CPelkLock& lock, const LinkMap& map, std::vector<CPelkTableLink*>& links) {
  CPelkAutoLock guard(lock);
  links.reserve(map.size());
  for (auto& entry : map) {
    entry.second->AddRef();
    links.push_back(entry.second);
  }
}

// Unlists the key (with pOnly given, only when it names that link) and drops the table's
// reference once the lock is left.
void RemoveListed(CPelkLock& lock, LinkMap& map, int64_t nKey, CPelkTableLink* pOnly) {
  CPelkTableLink* pLink = nullptr;
  {
    CPelkAutoLock guard(lock);
    auto it = map.find(nKey);
    if (it == map.end() || (pOnly != nullptr && it->second != pOnly)) return;
    pLink = it->second;
    map.erase(it);
  }
  pLink->Release();
}

// Unlists every link the predicate picks under the lock and releases them after it.
template <class Pick>
void RemoveListedIf(CPelkLock& lock, LinkMap& map, Pick pick) {
  // The predicate runs with the lock held, so no other thread can change the map between the
  // choice and the removal.
  std::vector<CPelkTableLink*> removed;
  {
    CPelkAutoLock guard(lock);
    for (auto it = map.begin(); it != map.end();) {
      if (pick(it->second)) {
        removed.push_back(it->second);
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  }
  CConnectionTable::ReleaseEach(removed);
}

bool Every(CPelkTableLink*) { return true; }

}  // namespace

int32_t CConnectionTable::PurgeTicks() {
  const int32_t nTick = GetPelkSettings().nTickMs;
  // At 25 ms this is 60000 / 25 = 2400 ticks. A tick of zero or less counts as 1 ms, which avoids
  // a division by zero.
  return 60000 / (nTick > 0 ? nTick : 1);
}

CConnectionTable::CConnectionTable(CPelkObjectFactory* pFactory)
    : CPelkLock(true), m_pFactory(pFactory), m_Pool(pFactory) {}

CConnectionTable::~CConnectionTable() {
  // Links must be released before the pool is cleared, so that those going back to it are
  // destroyed with its free list.
  ReleaseAll();
  m_Pool.Clear();
}

std::vector<CPelkTableLink*> CConnectionTable::Snapshot() {
  std::vector<CPelkTableLink*> links;
  SnapshotInto(links);
  return links;
}

void CConnectionTable::SnapshotInto(std::vector<CPelkTableLink*>& links) {
  // This only empties the list, so references from an earlier snapshot must have been given back
  // already. The capacity stays for reuse.
  links.clear();
  ReferenceListed(*this, m_Map, links);
}

void CConnectionTable::ReleaseEach(std::vector<CPelkTableLink*>& links) {
  for (CPelkTableLink* pLink : links) pLink->Release();
  links.clear();
}

CPelkTableLink* CConnectionTable::Acquire(int64_t nKey, bool bCreate) {
  CPelkTableLink* pLink = nullptr;
  {
    CPelkAutoLock guard(*this);
    auto it = m_Map.find(nKey);
    if (it != m_Map.end()) {
      pLink = it->second;
      pLink->AddRef();
      return pLink;
    }
    // Checked here because a pool without a factory makes plain CPelkObject instances, which the
    // cast below could not take.
    if (!bCreate || m_pFactory == nullptr) return nullptr;
    // The pool resets the link and gives it the table's reference.
    pLink = static_cast<CPelkTableLink*>(m_Pool.Get());
    if (pLink == nullptr) return nullptr;
    pLink->SetPeerKey(nKey);
    m_Map.emplace(nKey, pLink);
    // A new link now counts two: one from the pool for the table, one for the caller.
    pLink->AddRef();
  }
  return pLink;
}

CPelkTableLink* CConnectionTable::FindOrCreate(int64_t nKey) {
  // The lock is recursive, so Acquire can take it again. Holding it across both calls keeps
  // another thread from unlisting the link before the Release, which therefore cannot be the last.
  CPelkAutoLock guard(*this);
  CPelkTableLink* pLink = Acquire(nKey, true);
  if (pLink != nullptr) pLink->Release();  // the table still holds its own
  return pLink;
}

bool CConnectionTable::Contains(int64_t nKey) {
  CPelkAutoLock guard(*this);
  return m_Map.count(nKey) != 0;
}

void CConnectionTable::Remove(int64_t nKey, CPelkTableLink* pOnly) { RemoveListed(*this, m_Map, nKey, pOnly); }

void CConnectionTable::ReleaseAll() { RemoveListedIf(*this, m_Map, Every); }

void CConnectionTable::TickAll() {
  // The host worker's own list, kept between calls so a tick allocates nothing.
  std::vector<CPelkTableLink*>& links = m_TickLinks;
  // A link removed during the pass is still ticked, because the snapshot's reference keeps it
  // alive.
  SnapshotInto(links);
  for (CPelkTableLink* pLink : links) pLink->OnTick();
  ReleaseEach(links);
}

int32_t CConnectionTable::PumpAll() {
  std::vector<CPelkTableLink*>& links = m_PumpLinks;
  SnapshotInto(links);
  int32_t nSum = 0;
  for (CPelkTableLink* pLink : links) nSum += pLink->Pump();
  ReleaseEach(links);
  return nSum;
}

void CConnectionTable::PurgeIdle() {
  // Removing a link changes no other link's state, so one pass takes out what a scan restarted
  // after every removal would.
  const int32_t nLimit = PurgeTicks();
  RemoveListedIf(*this, m_Map, [nLimit](CPelkTableLink* pLink) {
    return !pLink->IsConnected() && pLink->GetUnconnectedTicks() >= nLimit;
  });
}

void CConnectionTable::CloseAll() {
  std::vector<CPelkTableLink*> links = Snapshot();
  for (CPelkTableLink* pLink : links) pLink->CloseCore();
  ReleaseEach(links);
}

void CConnectionTable::Rekey(int64_t nOldKey, int64_t nNewKey) {
  // Equal keys must stop here, or the Remove below would unlist the very link being renamed.
  if (nOldKey == nNewKey) return;
  Remove(nNewKey);
  CPelkAutoLock guard(*this);
  auto it = m_Map.find(nOldKey);
  if (it == m_Map.end()) return;
  CPelkTableLink* pLink = it->second;
  m_Map.erase(it);
  m_Map.emplace(nNewKey, pLink);
  pLink->SetPeerKey(nNewKey);
}

int32_t CConnectionTable::GetCount() {
  CPelkAutoLock guard(*this);
  return static_cast<int32_t>(m_Map.size());
}

int32_t CConnectionTable::GetUnconnectedCount() {
  CPelkAutoLock guard(*this);
  int32_t n = 0;
  for (auto& entry : m_Map) n += entry.second->IsConnected() ? 0 : 1;
  return n;
}

CObjectTable::CObjectTable() : CPelkLock(true) {}

CObjectTable::~CObjectTable() { Clear(); }

std::vector<CPelkTableLink*> CObjectTable::Snapshot() {
  std::vector<CPelkTableLink*> links;
  ReferenceListed(*this, m_Map, links);
  return links;
}

int32_t CObjectTable::Insert(CPelkTableLink* pLink, int64_t nKey) {
  if (pLink == nullptr) return 0;
  CPelkAutoLock guard(*this);
  if (m_Map.count(nKey) != 0) return 0;
  pLink->AddRef();
  m_Map.emplace(nKey, pLink);
  return 1;
}

void CObjectTable::Remove(int64_t nKey, CPelkTableLink* pOnly) { RemoveListed(*this, m_Map, nKey, pOnly); }

CPelkTableLink* CObjectTable::Find(int64_t nKey) {
  CPelkAutoLock guard(*this);
  auto it = m_Map.find(nKey);
  return it == m_Map.end() ? nullptr : it->second;
}

void CObjectTable::Clear() { RemoveListedIf(*this, m_Map, Every); }

void CObjectTable::PollAll() {
  std::vector<CPelkTableLink*> links = Snapshot();
  for (CPelkTableLink* pLink : links) {
    // The connection state is read just before the call, not when the snapshot was taken, so a
    // link that connected in between sends no request.
    if (!pLink->IsConnected()) pLink->SendHandshakeRequest();
    pLink->Release();
  }
}

void CObjectTable::NotifyAll() {
  std::vector<CPelkTableLink*> links = Snapshot();
  for (CPelkTableLink* pLink : links) {
    if (pLink->IsConnected()) pLink->OnNotify();
    pLink->Release();
  }
}

void CObjectTable::PurgeDone() {
  // Drops the table's reference only; a link that others still hold lives on.
  RemoveListedIf(*this, m_Map, [](CPelkTableLink* pLink) { return pLink->IsConnectDone() != 0; });
}

int32_t CObjectTable::GetCount() {
  CPelkAutoLock guard(*this);
  return static_cast<int32_t>(m_Map.size());
}

// Stores the last number given out for the key, so three calls for one new key return 0, 1 and 2.
int32_t CIdMap::Next(int64_t nKey) {
  auto it = m_Map.find(nKey);
  if (it == m_Map.end()) {
    m_Map.emplace(nKey, 0);
    return 0;
  }
  return ++it->second;
}
