/*
 * Turns bottom-up BGR pictures into PNG or PPM bytes, writes files through a temporary name, and
 * appends one line per frame to a log. The encoders build the whole file in memory, and
 * WriteFileAtomically takes such a string to disk. The snapshot folder and log path are shared
 * settings under g_pathMutex, where a value set in code wins over the environment.
 */
#include "platform/filtergraph/Output.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/filtergraph/MediaTypes.h"
#include "platform/filtergraph/TestPattern.h"

namespace platform::fg {
namespace {

// The table is built once, on first use, even with several threads calling. The value is inverted
// on entry and exit, so passing an earlier result as crc continues it over more bytes.
uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  static uint32_t table[256];
  static std::once_flag once;
  std::call_once(once, [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  });
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Be32(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

// The length counts only the data, while the checksum covers the type and the data; hence body is
// joined before Crc32 runs.
void Chunk(std::string& png, const char* type, const std::string& data) {
  Be32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  Be32(png, Crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

}  // namespace

std::string EncodePng(const uint8_t* pic, int w, int h) {
  if (!pic || w <= 0 || h <= 0) return {};
  const size_t stride = PictureBytes(w, 1, 24);
  // Raw scan lines, top row first, filter byte 0, RGB order.
  std::string raw;
  raw.reserve(static_cast<size_t>(h) * (static_cast<size_t>(w) * 3 + 1));
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    // The picture's last row in memory is its top row. Stride includes the padding, so a 5 pixel
    // row steps 16 bytes though only 15 are copied.
    const uint8_t* row = pic + static_cast<size_t>(h - 1 - y) * stride;
    for (int x = 0; x < w; ++x) {
      raw.push_back(static_cast<char>(row[x * 3 + 2]));
      raw.push_back(static_cast<char>(row[x * 3 + 1]));
      raw.push_back(static_cast<char>(row[x * 3]));
    }
  }
  // zlib stream of stored blocks.
  std::string z = "\x78\x01";
  size_t off = 0;
  do {
    // A stored block has a 16-bit length, so longer data is split: 100000 bytes become blocks of
    // 65535 and 34465, and only the second is marked last. Each length is followed by its
    // complement.
    const size_t len = raw.size() - off < 65535 ? raw.size() - off : 65535;
    const bool last = off + len == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(len & 0xFF));
    z.push_back(static_cast<char>(len >> 8));
    z.push_back(static_cast<char>(~len & 0xFF));
    z.push_back(static_cast<char>((~len >> 8) & 0xFF));
    z.append(raw, off, len);
    off += len;
  } while (off < raw.size());
  // Adler-32 of the raw scan lines, not of the blocks around them, as zlib requires.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Be32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  Be32(ihdr, static_cast<uint32_t>(w));
  Be32(ihdr, static_cast<uint32_t>(h));
  // The explicit length keeps the zero bytes, which would otherwise end the literal early. The
  // first two bytes say 8 bits per channel and RGB colour.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

std::string EncodePpm(const uint8_t* pic, int w, int h) {
  if (!pic || w <= 0 || h <= 0) return {};
  const size_t stride = PictureBytes(w, 1, 24);
  std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = pic + static_cast<size_t>(h - 1 - y) * stride;
    for (int x = 0; x < w; ++x) {
      out.push_back(static_cast<char>(row[x * 3 + 2]));
      out.push_back(static_cast<char>(row[x * 3 + 1]));
      out.push_back(static_cast<char>(row[x * 3]));
    }
  }
  return out;
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing flushes buffered bytes, so a full disk may show only here. fclose stands first in the
  // test so that the file is closed even after a short write.
  if (std::fclose(f) != 0 || !ok) {
    std::remove(tmp.c_str());
    return false;
  }
  std::remove(path.c_str());  // Windows' rename does not replace
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

namespace {
std::mutex g_pathMutex;
std::string g_snapshotFolder, g_frameLog;
// Reads a shared string by reference, so callers hold g_pathMutex.
std::string Setting(const std::string& set, const char* env) {
  if (!set.empty()) return set;
  const char* v = std::getenv(env);
  return v ? std::string(v) : std::string();
}
}  // namespace

void SetSnapshotFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_pathMutex);
  g_snapshotFolder = folder;
}

void SetFrameLogPath(const std::string& path) {
  std::lock_guard<std::mutex> g(g_pathMutex);
  g_frameLog = path;
}

std::string SnapshotFolder() {
  std::lock_guard<std::mutex> g(g_pathMutex);
  return Setting(g_snapshotFolder, "KESTRO_VIDEO_SNAPSHOTS");
}

void LogFrame(const char* source, const uint8_t* picture, int w, int h) {
  std::string path;
  {
    std::lock_guard<std::mutex> g(g_pathMutex);
    // Copied out so that the setters are not held up by pattern reading and file writing.
    path = Setting(g_frameLog, "KESTRO_VIDEO_FRAME_LOG");
  }
  if (path.empty()) return;
  const PatternReading r = ReadTestPattern(picture, w, h);
  const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
  // Keeps lines from several renderers or cameras whole. The file is opened and closed for each
  // line, so a reader sees every finished frame.
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%lld %s %d %dx%d\n", us, source, r.counter, w, h);
    std::fclose(f);
  }
}

}  // namespace platform::fg
