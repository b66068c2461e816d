/*
 * Joins output pins to input pins by agreeing on a media type, then moves samples down the chain
 * by direct calls on the pushing thread. An output pin keeps one reusable buffer: Commit sizes it
 * from the connection, GetDeliveryBuffer and ReleaseBuffer lend it and take it back, and Decommit
 * ends the lending.
 */
#include "platform/filtergraph/Filter.h"

namespace platform::fg {
namespace {
// Shared by all output pins and read at Commit, so a change takes effect at a pin's next Commit.
std::atomic<long> g_grantCap{0};
}

HRESULT ConnectPins(Pin* out, Pin* in) {
  if (!out || !in) return kE_POINTER;
  if (out->Direction() != PinDirection::Output || in->Direction() != PinDirection::Input) return kE_INVALIDARG;
  if (out->m_connected || in->m_connected) return VFW_E_ALREADY_CONNECTED;
  MediaType mt;
  for (int i = 0; out->GetMediaType(i, &mt) == kS_OK; ++i) {
    if (in->CheckMediaType(mt) != kS_OK) continue;
    // Both ends are linked and typed before either callback runs, so OnConnected sees a complete
    // connection.
    out->m_connected = in;
    in->m_connected = out;
    out->m_mt = mt;
    in->m_mt = mt;
    out->OnConnected(&mt);
    in->OnConnected(&mt);
    return kS_OK;
  }
  return VFW_E_TYPE_NOT_ACCEPTED;
}

void DisconnectPin(Pin* pin) {
  if (!pin || !pin->m_connected) return;
  pin->m_connected = nullptr;
  pin->m_mt = MediaType{};
  pin->OnConnected(nullptr);
}

void OutputPinBase::SetGrantCap(long bytes) { g_grantCap.store(bytes); }

HRESULT OutputPinBase::DecideBufferSize(AllocatorProperties* props) {
  if (!props) return kE_POINTER;
  props->cBuffers = 1;
  // A type with a zero lSampleSize makes Commit fail with kE_FAIL.
  props->cbBuffer = static_cast<long>(ConnectionMediaType().lSampleSize);
  return kS_OK;
}

HRESULT OutputPinBase::SetProperties(const AllocatorProperties& request, AllocatorProperties* actual) {
  if (!actual) return kE_POINTER;
  *actual = request;
  actual->cBuffers = 1;
  const long cap = g_grantCap.load();
  if (cap > 0 && actual->cbBuffer > cap) actual->cbBuffer = cap;
  return kS_OK;
}

HRESULT OutputPinBase::Commit() {
  AllocatorProperties props;
  const HRESULT hr = DecideBufferSize(&props);
  if (Failed(hr)) return hr;
  long size = props.cbBuffer;
  const long cap = g_grantCap.load();
  // Applied here as well because DecideBufferSize need not go through SetProperties. A 921600-byte
  // request under a cap of 1000 gets 1000.
  if (cap > 0 && size > cap) size = cap;
  if (size <= 0) return kE_FAIL;
  std::lock_guard<std::mutex> g(m_mutex);
  // A restart at the same size keeps the old buffer and its contents.
  if (!m_sample || m_sample->GetSize() != size) m_sample = std::make_shared<Sample>(static_cast<size_t>(size));
  m_granted = size;
  m_committed = true;
  return kS_OK;
}

void OutputPinBase::Decommit() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_committed = false;
  // Waiters must wake to find the pin decommitted. A sample still out stays marked as out until
  // ReleaseBuffer.
  m_cv.notify_all();
}

HRESULT OutputPinBase::GetDeliveryBuffer(std::shared_ptr<Sample>* out) {
  if (!out) return kE_POINTER;
  std::unique_lock<std::mutex> g(m_mutex);
  m_cv.wait(g, [&] { return !m_committed || !m_out; });
  if (!m_committed) return VFW_E_NOT_COMMITTED;
  m_out = true;
  *out = m_sample;
  return kS_OK;
}

void OutputPinBase::ReleaseBuffer() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_out = false;
  m_cv.notify_all();
}

HRESULT OutputPinBase::Deliver(Sample& s) {
  Pin* peer = ConnectedTo();
  return peer ? peer->Receive(s) : VFW_E_NOT_CONNECTED;
}

TransInPlaceFilter::TransInPlaceFilter(std::string objectName, bool modifiesData)
    : Filter(std::move(objectName)), m_in(this), m_out(this), m_modifiesData(modifiesData) {}

Pin* TransInPlaceFilter::GetPin(int i) {
  if (i == 0) return &m_in;
  if (i == 1) return &m_out;
  return nullptr;
}

HRESULT TransInPlaceFilter::InputPin::Receive(Sample& s) {
  m_f->Transform(s);
  Pin* down = m_f->m_out.ConnectedTo();
  // The same buffer travels on, so edits made by Transform reach the next pin. Without one, the
  // chain ends here successfully.
  return down ? down->Receive(s) : kS_OK;
}

HRESULT TransInPlaceFilter::OutPin::GetMediaType(int i, MediaType* mt) {
  if (!mt) return kE_POINTER;
  // Nothing is offered until the input is connected, so a chain has to be connected from the
  // source onwards.
  if (i != 0 || !m_f->m_in.ConnectedTo()) return VFW_S_NO_MORE_ITEMS;
  *mt = m_f->m_in.ConnectionMediaType();
  return kS_OK;
}

}  // namespace platform::fg
