/*
 * Stands in where there is no system window: no window is created and no pixels are read.
 */
#include "platform/filtergraph/NativeWindow.h"

namespace platform::fg {

std::unique_ptr<NativeWindow> NativeWindow::Create() { return nullptr; }

bool ReadWindowPixels(HWND, int*, int*, std::vector<uint8_t>*) { return false; }

}  // namespace platform::fg
