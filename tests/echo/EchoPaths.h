// Synthetic echo paths at 8 kHz for the echo canceller's tests and benchmark: a far end (white noise
// or speech), a near end that is the far end delayed and scaled plus white noise 40 dB below the echo,
// and the echo return loss enhancement measured on the pre-emphasised near end, as the canceller's
// output stays pre-emphasised.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/EchoCanceller.h"

namespace echotest {

inline std::string SpeechPath() {
  std::string dir = __FILE__;
  const size_t slash = dir.find_last_of("/\\");
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
#ifdef _WIN32
  if (!dir.empty() && dir[0] == '/') dir = "Z:" + dir;  // Wine maps the Unix root to Z:
#endif
  return dir + "/../codec/data/speech16k.wav";
}

// The 16 kHz test speech, brought to 8 kHz (a short low-pass, then every second sample).
inline std::vector<double> Speech8k() {
  std::vector<int16_t> pcm;
  FILE* f = std::fopen(SpeechPath().c_str(), "rb");
  if (!f) return {};
  std::vector<uint8_t> b;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint32_t len = uint32_t(b[pos + 4]) | uint32_t(b[pos + 5]) << 8 | uint32_t(b[pos + 6]) << 16 |
                         uint32_t(b[pos + 7]) << 24;
    if (std::memcmp(&b[pos], "data", 4) == 0) {
      for (size_t i = pos + 8; i + 1 < std::min<size_t>(b.size(), pos + 8 + len); i += 2)
        pcm.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
      break;
    }
    pos += 8 + len + (len & 1);
  }
  std::vector<double> out;
  for (size_t i = 2; i + 2 < pcm.size(); i += 2) {
    out.push_back(0.25 * pcm[i - 1] + 0.5 * pcm[i] + 0.25 * pcm[i + 1]);
  }
  return out;
}

inline std::vector<double> WhiteNoise(size_t n, double sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, sigma);
  std::vector<double> v(n);
  for (auto& x : v) x = std::clamp(dist(rng), -32767.0, 32767.0);
  return v;
}

// Repeats the source up to n samples.
inline std::vector<double> Loop(const std::vector<double>& src, size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n && !src.empty(); ++i) v[i] = src[i % src.size()];
  return v;
}

struct EchoPath {
  std::vector<double> far;
  std::vector<double> near;
};

// near[n] = g * far[n - d] (+ a gain change at stepAt) plus white noise 40 dB below the echo.
inline EchoPath MakePath(const std::vector<double>& far, int d, double g, uint32_t seed, size_t stepAt = SIZE_MAX,
                         double stepGain = 1.0) {
  EchoPath p;
  p.far = far;
  p.near.assign(far.size(), 0.0);
  double energy = 0;
  for (size_t n = static_cast<size_t>(d); n < far.size(); ++n) {
    p.near[n] = g * far[n - static_cast<size_t>(d)] * (n >= stepAt ? stepGain : 1.0);
    energy += p.near[n] * p.near[n];
  }
  const double rms = std::sqrt(energy / std::max<size_t>(1, far.size()));
  const auto noise = WhiteNoise(far.size(), rms / 100.0, seed ^ 0x9E3779B9u);
  for (size_t n = 0; n < far.size(); ++n) p.near[n] += noise[n];
  return p;
}

// Runs the canceller frame by frame (far end, then near end); returns the output samples.
inline std::vector<double> RunPath(CEchoCanceller& ec, const EchoPath& p) {
  const size_t frames = p.far.size() / CEchoCanceller::kFrame;
  std::vector<double> out(frames * CEchoCanceller::kFrame);
  for (size_t f = 0; f < frames; ++f) {
    double* o = out.data() + f * CEchoCanceller::kFrame;
    std::copy_n(p.near.data() + f * CEchoCanceller::kFrame, CEchoCanceller::kFrame, o);
    ec.ProcessFarEnd(p.far.data() + f * CEchoCanceller::kFrame);
    ec.ProcessNearEnd(o);
  }
  return out;
}

inline std::vector<double> PreEmphasised(const std::vector<double>& x) {
  std::vector<double> y(x.size());
  double prev = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    y[i] = x[i] - CEchoCanceller::kPreEmphasis * prev;
    prev = x[i];
  }
  return y;
}

// 10 log10 of the pre-emphasised near-end energy over the output energy, over frames [from, to).
inline double Erle(const std::vector<double>& near, const std::vector<double>& out, size_t from, size_t to) {
  const auto pre = PreEmphasised(near);
  double en = 0, eo = 0;
  for (size_t i = from * CEchoCanceller::kFrame; i < to * CEchoCanceller::kFrame && i < out.size(); ++i) {
    en += pre[i] * pre[i];
    eo += out[i] * out[i];
  }
  return 10.0 * std::log10((en + 1e-9) / (eo + 1e-9));
}

}  // namespace echotest
