// Elapsed time on the high-resolution counter (the platform clock's counter, so a fake clock moves
// it), in microseconds.
#pragma once
#include <cstdint>

class CStopwatch {
 public:
  CStopwatch();
  virtual ~CStopwatch() = default;
  CStopwatch(const CStopwatch& other);
  CStopwatch& operator=(const CStopwatch& other);

  // Guard the start count; nothing by default, so a subclass can take a real lock.
  virtual void Lock() {}
  virtual void Unlock() {}

  // Class-wide: the counter frequency (counts per second) and a calibration offset in counts. The
  // frequency is read from the counter once; the offset starts at 0.
  static bool IsAvailable();
  static double SecondsPerCount();
  static double MillisecondsPerCount();
  static double MicrosecondsPerCount();
  static int64_t GetFrequency();
  static int64_t GetCalibrationOffset();
  static void SetCalibrationOffset(int64_t counts);

  // Records the counter's reading as the start.
  void Start();
  double GetElapsedMicroseconds();
  // Compute the elapsed time and discard it; the argument is not read.
  void Sample(int argument);
  void Sample(void* argument);

  // Above 0: a counter reading; 0 or less: not running, and -start counts as the elapsed time.
  int64_t m_nStart = 0;

 private:
  static void InitClass();
};
