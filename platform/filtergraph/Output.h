// What renderers and cameras leave for a person or a measurement: snapshot pictures (PNG, PPM) and
// the frame log, each switched on by an environment variable.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform::fg {

// PNG (stored deflate blocks) or PPM of a bottom-up BGR picture, rows padded to 4.
std::string EncodePng(const uint8_t* bgrBottomUp, int w, int h);
std::string EncodePpm(const uint8_t* bgrBottomUp, int w, int h);
bool WriteFileAtomically(const std::string& path, const std::string& bytes);

// KESTRO_VIDEO_SNAPSHOTS (a folder) and KESTRO_VIDEO_FRAME_LOG (a file); empty when unset.
std::string SnapshotFolder();
// Tests set the folder (and the frame log) without the environment; empty goes back to it.
void SetSnapshotFolder(const std::string& folder);
void SetFrameLogPath(const std::string& path);
// One line per frame: monotonic microseconds, source, counter read (-1 when it does not read), w x h.
void LogFrame(const char* source, const uint8_t* picture, int w, int h);

}  // namespace platform::fg
