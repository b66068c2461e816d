// The system window behind a renderer's video window. On Windows a real child window of the owner,
// made and served on one window thread of the layer (joined with the last window), painting the last
// picture scaled to its client area; elsewhere nothing (the calls are recorded only).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Types.h"

namespace platform::fg {

class NativeWindow {
 public:
  // Null where the system has no windows for the layer.
  static std::unique_ptr<NativeWindow> Create();
  virtual ~NativeWindow() = default;
  virtual void SetOwner(HWND owner) = 0;
  virtual void SetPosition(long x, long y, long w, long h) = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual void SetFullScreen(bool full, HWND drain) = 0;
  // Keeps a copy of the picture (bottom-up BGR, rows padded to 4) and repaints.
  virtual void Present(const uint8_t* picture, int w, int h) = 0;
  virtual HWND Handle() const = 0;
};

// The client area of a window as it paints itself (PrintWindow), as bottom-up BGR rows padded to 4.
// False where there are no system windows.
bool ReadWindowPixels(HWND hwnd, int* w, int* h, std::vector<uint8_t>* picture);

}  // namespace platform::fg
