// Basic Win32-shaped types shared by the whole tree. HWND keeps the Windows spelling so that a real
// window handle from a Windows host passes through unchanged; on Linux it is our own handle.
#pragma once
#include <cstdint>

struct HWND__;
typedef HWND__* HWND;

namespace platform {

using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

}  // namespace platform
