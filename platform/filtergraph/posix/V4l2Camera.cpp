// Real cameras on Linux through libv4l2, which converts every device format to BGR24. Built only
// with the KESTRO_V4L2 option; without it the machine has no real cameras for the layer.
#include "platform/filtergraph/Device.h"

#ifdef KESTRO_V4L2
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>

namespace platform::fg {
namespace {

// Repeats the request when a signal interrupts it, so callers need not treat EINTR as a failure.
int Xioctl(int fd, unsigned long req, void* arg) {
  int r;
  do {
    r = v4l2_ioctl(fd, req, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// One device as a frame source. Start opens it and agrees on a format, Read waits for one picture
// and flips it, Stop closes it. m_fd is -1 while closed, which lets Stop be repeated and makes
// Read fail at once.
class V4l2Source : public FrameSource {
 public:
  explicit V4l2Source(std::string path) : m_path(std::move(path)) {}
  ~V4l2Source() override { Stop(); }

  bool Start(int w, int h, int64_t avgTimePerFrame) override {
    Stop();
    m_fd = v4l2_open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return false;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<uint32_t>(w);
    fmt.fmt.pix.height = static_cast<uint32_t>(h);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may adjust the request and still report success, so the returned format and size
    // are compared too. Read relies on this when it copies w * 3 bytes for each of h rows.
    if (Xioctl(m_fd, VIDIOC_S_FMT, &fmt) < 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24 ||
        static_cast<int>(fmt.fmt.pix.width) != w || static_cast<int>(fmt.fmt.pix.height) != h) {
      Stop();
      return false;
    }
    if (avgTimePerFrame > 0) {
      v4l2_streamparm parm{};
      parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // The interval is in 100 ns units, so dividing by 10000000 gives seconds: 333333 means about
      // 30 frames a second. A refusal does not fail the start.
      parm.parm.capture.timeperframe.numerator = static_cast<uint32_t>(avgTimePerFrame);
      parm.parm.capture.timeperframe.denominator = 10000000;
      Xioctl(m_fd, VIDIOC_S_PARM, &parm);
    }
    // The driver may pad its rows, so its own stride is used when it reports one; otherwise rows
    // are taken as packed.
    m_stride = fmt.fmt.pix.bytesperline ? static_cast<int>(fmt.fmt.pix.bytesperline) : w * 3;
    m_frame.assign(static_cast<size_t>(fmt.fmt.pix.sizeimage ? fmt.fmt.pix.sizeimage : m_stride * h), 0);
    return true;
  }

  bool Read(uint8_t* out, int w, int h) override {
    if (m_fd < 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    // Bounded, so a stop request is seen within a tenth of a second.
    if (::poll(&p, 1, 100) != 1) return false;
    const ssize_t n = v4l2_read(m_fd, m_frame.data(), m_frame.size());
    // A failed or short read would leave old rows in m_frame, so no picture is delivered from it.
    if (n < static_cast<ssize_t>(m_stride) * h) return false;
    // The output rows are padded to 4 bytes whatever the driver's stride is: w = 322 gives 966
    // bytes of colour in a row of 968.
    const size_t dstStride = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
    for (int y = 0; y < h; ++y) {
      uint8_t* d = out + static_cast<size_t>(h - 1 - y) * dstStride;  // top-down to bottom-up
      std::memcpy(d, m_frame.data() + static_cast<size_t>(y) * m_stride, static_cast<size_t>(w) * 3);
      std::memset(d + w * 3, 0, dstStride - static_cast<size_t>(w) * 3);
    }
    return true;
  }

  void Stop() override {
    if (m_fd >= 0) v4l2_close(m_fd);
    m_fd = -1;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  int m_stride = 0;
  std::vector<uint8_t> m_frame;
};

// The BGR24 sizes the device offers (through libv4l2's conversion), each with its first interval.
std::vector<CameraConfig::Cap> Sizes(int fd) {
  std::vector<CameraConfig::Cap> caps;
  v4l2_frmsizeenum fs{};
  fs.pixel_format = V4L2_PIX_FMT_BGR24;
  // The walk ends at the first index the device refuses; the limit of 64 bounds it if a driver
  // never does.
  for (fs.index = 0; Xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0 && fs.index < 64; ++fs.index) {
    // Stepwise and continuous ranges are not expanded into sizes; if nothing was collected, the
    // 320 x 240 entry below is returned.
    if (fs.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    const int w = static_cast<int>(fs.discrete.width), h = static_cast<int>(fs.discrete.height);
    int64_t interval = 666666;
    v4l2_frmivalenum fi{};
    fi.pixel_format = V4L2_PIX_FMT_BGR24;
    fi.width = fs.discrete.width;
    fi.height = fs.discrete.height;
    // The fraction is in seconds and is turned into 100 ns units: 1/30 becomes 333333. Without a
    // discrete interval 666666 stays, about 15 frames a second.
    if (Xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &fi) == 0 && fi.type == V4L2_FRMIVAL_TYPE_DISCRETE &&
        fi.discrete.denominator)
      interval = static_cast<int64_t>(fi.discrete.numerator) * 10000000 / fi.discrete.denominator;
    // At a width divisible by 4, w * 3 is a multiple of 4 too, so the rows need no padding.
    if (w % 4 == 0) caps.push_back({w, h, interval});
  }
  if (caps.empty()) caps.push_back({320, 240, 666666});
  return caps;
}

}  // namespace

std::vector<DeviceEntry> RealCameras() {
  std::vector<DeviceEntry> list;
  for (int i = 0; i < 16; ++i) {
    const std::string path = "/dev/video" + std::to_string(i);
    const int fd = v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability cap{};
    // device_caps describes this node and capabilities the whole device, so the first is preferred
    // when the driver fills it in.
    const bool capture = Xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                         ((cap.device_caps ? cap.device_caps : cap.capabilities) & V4L2_CAP_VIDEO_CAPTURE);
    CameraConfig cfg;
    if (capture) cfg.caps = Sizes(fd);
    // Closed before the entry is made: the source opens the path itself in Start, so listing does
    // not keep the device open.
    v4l2_close(fd);
    if (!capture) continue;
    cfg.stepped = false;
    cfg.source = std::make_shared<V4l2Source>(path);
    list.push_back({path, reinterpret_cast<const char*>(cap.card), [cfg] {
                      return std::shared_ptr<Filter>(std::make_shared<SyntheticCamera>(cfg));
                    }});
  }
  return list;
}

}  // namespace platform::fg

#else

namespace platform::fg {
std::vector<DeviceEntry> RealCameras() { return {}; }
}  // namespace platform::fg

#endif
