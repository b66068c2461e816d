// Filters, pins and samples of the project's own filter-graph layer. It keeps the names of the
// operations the video classes call and supports two chain shapes: a source into an in-place
// transform into a renderer, and a push source into a renderer. Filters are reference counted
// (shared ownership); pins live as long as their filter.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/filtergraph/MediaTypes.h"

namespace platform::fg {

class Filter;
class FilterGraph;

// One picture buffer. The layer hands out one sample per output pin (the single-buffer allocator).
class Sample {
 public:
  explicit Sample(size_t size) : m_buffer(size) {}
  HRESULT GetPointer(uint8_t** pp) {
    if (!pp) return kE_POINTER;
    *pp = m_buffer.data();
    return kS_OK;
  }
  uint8_t* Data() { return m_buffer.data(); }
  long GetSize() const { return static_cast<long>(m_buffer.size()); }
  long GetActualDataLength() const { return m_actual; }
  HRESULT SetActualDataLength(long n) {
    if (n < 0 || static_cast<size_t>(n) > m_buffer.size()) return kE_INVALIDARG;
    m_actual = n;
    return kS_OK;
  }
  HRESULT SetSyncPoint(bool b) { m_sync = b; return kS_OK; }
  HRESULT SetDiscontinuity(bool b) { m_discontinuity = b; return kS_OK; }
  // Null clears the time.
  HRESULT SetTime(const int64_t* start, const int64_t* stop) {
    m_hasTime = start && stop;
    if (m_hasTime) { m_start = *start; m_stop = *stop; }
    return kS_OK;
  }
  bool IsSyncPoint() const { return m_sync; }
  bool IsDiscontinuity() const { return m_discontinuity; }
  // False when no time is set.
  bool GetTime(int64_t* start, int64_t* stop) const {
    if (start) *start = m_start;
    if (stop) *stop = m_stop;
    return m_hasTime;
  }

 private:
  std::vector<uint8_t> m_buffer;
  long m_actual = 0;
  bool m_sync = false, m_discontinuity = false, m_hasTime = false;
  int64_t m_start = 0, m_stop = 0;
};

enum class PinDirection { Input, Output };

struct PinInfo {
  Filter* pFilter;
  PinDirection dir;
  std::string name;
};

class Pin {
 public:
  Pin(Filter* owner, PinDirection dir, std::string name, Guid category = Guid{})
      : m_owner(owner), m_dir(dir), m_name(std::move(name)), m_category(category) {}
  virtual ~Pin() = default;
  PinDirection Direction() const { return m_dir; }
  Pin* ConnectedTo() const { return m_connected; }
  HRESULT QueryPinInfo(PinInfo* info) const {
    if (!info) return kE_POINTER;
    *info = PinInfo{m_owner, m_dir, m_name};
    return kS_OK;
  }
  Filter* Owner() const { return m_owner; }
  const Guid& Category() const { return m_category; }
  const MediaType& ConnectionMediaType() const { return m_mt; }

  // Input side: whether the pin takes the type; the sample delivered.
  virtual HRESULT CheckMediaType(const MediaType&) { return VFW_E_TYPE_NOT_ACCEPTED; }
  virtual HRESULT Receive(Sample&) { return kE_FAIL; }
  // Input side: the stream's flush and new segment, passed on by the upstream pin.
  virtual HRESULT BeginFlush() { return kS_OK; }
  virtual HRESULT EndFlush() { return kS_OK; }
  virtual HRESULT NewSegment(int64_t, int64_t, double) { return kS_OK; }
  // Output side: the i-th offered type, VFW_S_NO_MORE_ITEMS past the end.
  virtual HRESULT GetMediaType(int, MediaType*) { return VFW_S_NO_MORE_ITEMS; }
  // Called on both ends once a type is agreed, and with null on disconnection.
  virtual void OnConnected(const MediaType*) {}

 private:
  friend class FilterGraph;
  friend HRESULT ConnectPins(Pin* out, Pin* in);
  friend void DisconnectPin(Pin* pin);
  Filter* m_owner;
  PinDirection m_dir;
  std::string m_name;
  Guid m_category;
  Pin* m_connected = nullptr;
  MediaType m_mt;
};

// Connects an output pin to an input pin: the output's offered types in order, the first the input
// takes wins. No converter is inserted.
HRESULT ConnectPins(Pin* out, Pin* in);
// Breaks one side of a connection (the graph's Disconnect calls it for each side).
void DisconnectPin(Pin* pin);

class Filter : public std::enable_shared_from_this<Filter> {
 public:
  explicit Filter(std::string objectName) : m_objectName(std::move(objectName)) {}
  virtual ~Filter() = default;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  virtual int GetPinCount() = 0;
  virtual Pin* GetPin(int i) = 0;
  // Pins in enumeration order; VFW_S_NO_MORE_ITEMS past the end.
  HRESULT EnumPin(int i, Pin** pp) {
    if (!pp) return kE_POINTER;
    *pp = i >= 0 && i < GetPinCount() ? GetPin(i) : nullptr;
    return *pp ? kS_OK : VFW_S_NO_MORE_ITEMS;
  }
  // Media control: Run starts streaming, Stop returns only once no delivery is in flight.
  virtual HRESULT Run() { return kS_OK; }
  virtual HRESULT Stop() { return kS_OK; }

  const std::string& ObjectName() const { return m_objectName; }
  const std::string& GraphName() const { return m_graphName; }

 private:
  friend class FilterGraph;
  std::string m_objectName;
  std::string m_graphName;
};

// The output-pin base: a single-buffer allocator sized by DecideBufferSize. GetDeliveryBuffer blocks
// while the one sample is out and fails with VFW_E_NOT_COMMITTED once stopped.
class OutputPinBase : public Pin {
 public:
  OutputPinBase(Filter* owner, std::string name, Guid category = Guid{})
      : Pin(owner, PinDirection::Output, std::move(name), category) {}
  struct AllocatorProperties {
    long cBuffers = 1;
    long cbBuffer = 0;
    long cbAlign = 1;
    long cbPrefix = 0;
  };
  // The buffer size the allocator grants at most (test knob; 0: no cap).
  static void SetGrantCap(long bytes);
  // The allocator's answer to a request: one buffer, the size capped by the grant knob.
  HRESULT SetProperties(const AllocatorProperties& request, AllocatorProperties* actual);

  virtual HRESULT CheckMediaType(const MediaType& mt) override = 0;
  virtual HRESULT DecideBufferSize(AllocatorProperties* props);
  HRESULT Commit();
  void Decommit();
  HRESULT GetDeliveryBuffer(std::shared_ptr<Sample>* out);
  void ReleaseBuffer();
  HRESULT Deliver(Sample& s);
  HRESULT DeliverBeginFlush() { return ConnectedTo() ? ConnectedTo()->BeginFlush() : VFW_E_NOT_CONNECTED; }
  HRESULT DeliverEndFlush() { return ConnectedTo() ? ConnectedTo()->EndFlush() : VFW_E_NOT_CONNECTED; }
  HRESULT DeliverNewSegment(int64_t start, int64_t stop, double rate) {
    return ConnectedTo() ? ConnectedTo()->NewSegment(start, stop, rate) : VFW_E_NOT_CONNECTED;
  }
  long GrantedSize() const { return m_granted; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::shared_ptr<Sample> m_sample;
  bool m_committed = false;
  bool m_out = false;
  long m_granted = 0;
};

// The in-place transform base: input and output pins; a sample received is given to Transform and
// then passed on to the downstream pin unchanged.
class TransInPlaceFilter : public Filter {
 public:
  TransInPlaceFilter(std::string objectName, bool modifiesData);
  int GetPinCount() override { return 2; }
  Pin* GetPin(int i) override;
  virtual HRESULT CheckInputType(const MediaType& mt) = 0;
  virtual HRESULT Transform(Sample& s) = 0;
  bool ModifiesData() const { return m_modifiesData; }

 private:
  class InputPin : public Pin {
   public:
    explicit InputPin(TransInPlaceFilter* f) : Pin(f, PinDirection::Input, "Input"), m_f(f) {}
    HRESULT CheckMediaType(const MediaType& mt) override { return m_f->CheckInputType(mt); }
    HRESULT Receive(Sample& s) override;
   private:
    TransInPlaceFilter* m_f;
  };
  class OutPin : public Pin {
   public:
    explicit OutPin(TransInPlaceFilter* f) : Pin(f, PinDirection::Output, "Output"), m_f(f) {}
    // The output offers exactly the input's connection type.
    HRESULT GetMediaType(int i, MediaType* mt) override;
   private:
    TransInPlaceFilter* m_f;
  };
  InputPin m_in;
  OutPin m_out;
  bool m_modifiesData;
};

}  // namespace platform::fg
