// The video path's stand-ins until capture, codecs and playback are built: every operation fails, no
// decoder opens; the playback graph only records what it was told.
#include "core/MediaPaths.h"

namespace {

// Keeps no state. Failing calls leave their output arguments unwritten, so callers must test the
// result before reading a header, size or rate.
class CVideoPathStandIn : public IVideoPath {
 public:
  void InitData() override {}
  void OnActorConnected(CActorItem&) override {}
  void OnStreamData(const uint8_t*, int) override {}
  bool InitCaptureData(const char*, HWND, int, int, int, int, int, int, const char*, int*, int*,
                       BITMAPINFOHEADER*) override {
    return false;
  }
  bool ResetCaptureInfo(int*, int*, int*, const char*, BITMAPINFOHEADER*) override { return false; }
  // Zero stands for no picture; a caller must not divide by it.
  int GetCapImgWidth() override { return 0; }
  int GetCapImgHeight() override { return 0; }
  bool OpenDecoder(const char*, int, int, const BITMAPINFOHEADER&) override { return false; }
  bool GetDecoderFormat(BITMAPINFOHEADER*) override { return false; }
  void Stop() override {}
};

// Remembers the owner window, rectangle, layout and full-screen flag, which the plain getters
// below read back.
class CRemoteVideoGraphStandIn : public IRemoteVideoGraph {
 public:
  void SetOwner(HWND hOwner, const RECT& rc) override {
    m_hOwner = hOwner;
    m_rc = rc;
  }
  // The layout is kept even though the build reports failure, so GetLayout returns the mode last
  // given here or to SetLayoutMode. The header is ignored.
  bool Build(const BITMAPINFOHEADER&, int nLayoutMode) override {
    m_nLayout = nLayoutMode;
    return false;
  }
  bool Reset(const BITMAPINFOHEADER&) override { return false; }
  // The argument plays no part: each call flips the flag, so two calls restore it.
  void ToggleFullScreen(int) override { m_bFullScreen = !m_bFullScreen; }  // nothing is shown yet
  void SetLayoutMode(int nMode) override { m_nLayout = nMode; }
  HWND GetOwner() const { return m_hOwner; }
  const RECT& GetRect() const { return m_rc; }
  int GetLayout() const { return m_nLayout; }
  bool IsFullScreen() const { return m_bFullScreen; }

 private:
  HWND m_hOwner = nullptr;
  RECT m_rc{};
  int m_nLayout = 0;
  bool m_bFullScreen = false;
};

}  // namespace

// video/VideoPath.cpp defines this function and the next with the same signatures, so only one of
// the two files can be linked into a program.
std::unique_ptr<IVideoPath> CreateVideoPath(CAVSession&) { return std::make_unique<CVideoPathStandIn>(); }

std::unique_ptr<IRemoteVideoGraph> CreateRemoteVideoGraph() { return std::make_unique<CRemoteVideoGraphStandIn>(); }
