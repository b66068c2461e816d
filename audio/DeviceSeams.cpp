#include "audio/DeviceSeams.h"

#include <mutex>

namespace {
std::mutex g_lock;
RecordingWriterFactory g_factory;
}  // namespace

std::unique_ptr<IRecordingWriter> CreateRecordingWriter() {
  RecordingWriterFactory factory;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    factory = g_factory;
  }
  return factory ? factory() : nullptr;
}

void SetRecordingWriterFactory(RecordingWriterFactory factory) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_factory = std::move(factory);
}
