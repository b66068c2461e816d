// The demo host's audio call: the devices it asks the library for, a level meter over the growing
// recording, and the loopback's check of each recording against the other end's microphone.
#pragma once
#include <cstdint>
#include <string>

namespace demoaudio {

// KESTRO_AUDIO_IN / KESTRO_AUDIO_OUT for the library, set before it is loaded; empty leaves a knob.
void SetDevices(const std::string& strMic, const std::string& strRecord);

// Reads what was added to a recording since the last call; the level of the newest 500 ms.
class CLevelMeter {
 public:
  explicit CLevelMeter(std::string strPath) : m_strPath(std::move(strPath)) {}
  // "-23.4 dBFS |#######        |", or "" while the file holds nothing new.
  std::string Poll();

 private:
  std::string m_strPath;
  uint64_t m_nRead = 44;  // past the header
};

// Writes a 16-kHz mono test signal: two tones in alternating 200-ms bursts with irregular gaps (not
// taken for stationary noise). Variant 0: 1 kHz and 6 kHz; 1: 2 kHz and 5 kHz, other gaps.
bool WriteTwoToneFile(const std::string& strPath, double seconds, int variant = 0);

struct CallFigures {
  bool bAligned = false;
  double delayMs = 0;        // median of the per-second delays (lag plus the devices' time lines)
  double delayP95Ms = 0;
  double delaySpreadMs = 0;  // last third's lag minus the first third's
  double segSnrDb = 0;       // gain-invariant segmental SNR against the source
  double bandDb = 0;         // 4-7 kHz energy of the recording minus the source's
  double ownPeak = 0;        // peak correlation with this side's own microphone
  double secondsHeard = 0;
  // The far end's engine as it played (the recording's "<file>.stats"); -1 when not written.
  int decodedSlots = -1;
  int concealedSlots = -1;
  double ConcealedPercent() const {
    const int all = decodedSlots + concealedSlots;
    return all > 0 ? 100.0 * concealedSlots / all : 0.0;
  }
};

// Reads the playout counts the engine left beside a recording.
void ReadPlayoutStats(const std::string& strRecording, CallFigures* f);

// Aligns the recording with its source (the far end's microphone) and measures it. `strOwnMic` is
// the recording side's own microphone, which must not be heard.
// The source through the call's codec alone (WBPCM, 30-ms packets), written as a WAV file: what a
// perfect path would play.
bool WriteCodecOnlyFile(const std::string& strSource, const std::string& strOut);

// The loudest 20-ms block of a recording (dBFS; -120 for digital silence) between two monotonic
// times in ns, on the time line its device wrote beside it. False when the recording or its time
// line cannot be read or the span is not inside the recording.
bool PeakLevelBetween(const std::string& strRecording, int64_t fromNs, int64_t toNs, double* pDbfs);

// "" for a whole WAV file whose header sizes match its length, as a closed device leaves it;
// otherwise what is wrong.
std::string CheckClosedWav(const std::string& strPath);

CallFigures Analyse(const std::string& strSource, const std::string& strRecording, const std::string& strOwnMic);
std::string Describe(const CallFigures& f);

}  // namespace demoaudio
