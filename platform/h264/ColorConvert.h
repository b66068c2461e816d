// Bottom-up BGR24 (rows padded to 4) <-> I420, BT.601 limited range.
#pragma once
#include <cstdint>

namespace h264 {

// The row kernels in use: the widest the processor runs, unless capped here (the tests run each).
enum class RowKernels { kPlain = 0, kSsse3 = 1, kAvx2 = 2 };
// Caps the kernels at `k` for every later call; returns the kernels now in use (lower when the
// processor lacks `k`).
RowKernels UseRowKernels(RowKernels k);

// src: bottom-up BGR with rows of srcStride bytes. Planes: y (w x h), u and v (w/2 x h/2). Even sizes.
void BgrBottomUpToI420(const uint8_t* src, int srcStride, int w, int h, uint8_t* y, uint8_t* u, uint8_t* v);
// Planes with their strides into bottom-up BGR with rows of dstStride bytes.
void I420ToBgrBottomUp(const uint8_t* y, int yStride, const uint8_t* u, const uint8_t* v, int uvStride, int w, int h,
                       uint8_t* dst, int dstStride);

}  // namespace h264
