/*
 * Creates codecs by type number, keeps them by name in mutex-guarded lists, and passes pictures to
 * the current codec or a named one. Capture setup runs the graph first, then opens an encoder with
 * the size left in the array the graph was given. A decoder is opened separately, from the
 * caller's header or from the current encoder's format. The list mutex covers only list and
 * pointer work, so a slow codec call does not block lookups.
 */
#include "video/VideoCodec.h"

#include <cstring>

#include "platform/Diagnostics.h"
#include "video/H264Codec.h"
#include "video/VfwCodec.h"
#include "video/VideoFormat.h"

CVideoEncoder::CVideoEncoder() = default;
CVideoEncoder::~CVideoEncoder() = default;

const void* CVideoEncoder::Encode(const void*, int, int* pOutLen, int*) {
  if (pOutLen) *pOutLen = 0;
  return nullptr;
}

// Reuses an existing block but clears it whole, so nothing from an earlier size survives. With the
// defaults of 176 x 144 at 24 bits a row takes 528 bytes and biSizeImage becomes 528 * 144 =
// 76032.
void CVideoEncoder::BuildInputFormat() {
  if (!m_pInputFormat) m_pInputFormat = std::make_unique<BITMAPINFO>();
  std::memset(m_pInputFormat.get(), 0, sizeof(BITMAPINFO));
  InitBitmapInfoHeader(&m_pInputFormat->bmiHeader, m_nWidth, m_nHeight, m_nBitCount);
}

// Prefers the output format and falls back to the input format. With neither present the result is
// still 1 and *pOut keeps what the caller had in it; 0 means only that pOut was null.
int CVideoEncoder::GetFormat(BITMAPINFOHEADER* pOut) {
  if (!pOut) return 0;
  if (m_pOutputFormat) {
    // The host's block is a 40-byte header: the colour entry is not written.
    std::memcpy(pOut, &m_pOutputFormat->bmiHeader, sizeof(BITMAPINFOHEADER));
  } else if (m_pInputFormat) {
    // Six fields are written here; the rest, biCompression among them, stay as the caller left
    // them. A caller that needs defined values must clear the header first.
    const BITMAPINFOHEADER& in = m_pInputFormat->bmiHeader;
    pOut->biSize = in.biSize;
    pOut->biWidth = in.biWidth;
    pOut->biHeight = in.biHeight;
    pOut->biPlanes = in.biPlanes;
    pOut->biBitCount = in.biBitCount;
    pOut->biSizeImage = in.biSizeImage;
  }
  return 1;
}

CVideoDecoder::CVideoDecoder() = default;
CVideoDecoder::~CVideoDecoder() = default;

// The old format goes before the null test, so passing null leaves the decoder with no format at
// all.
void CVideoDecoder::SetFormat(const BITMAPINFOHEADER* pFormat) {
  m_pFormat.reset();
  if (!pFormat) return;
  m_pFormat = std::make_unique<BITMAPINFO>();
  std::memset(m_pFormat.get(), 0, sizeof(BITMAPINFO));
  std::memcpy(&m_pFormat->bmiHeader, pFormat, sizeof(BITMAPINFOHEADER));
}

const void* CVideoDecoder::Decode(const void*, int, int, int* pOutLen) {
  if (pOutLen) *pOutLen = 0;
  return nullptr;
}

// The caller owns the new object until it is put in a registry list. The type is stored after
// construction because the base starts it at 0.
CVideoEncoder* CreateVideoEncoder(int nType) {
  if (nType != 3) return nullptr;
  CVideoEncoder* p = new CH264Encoder;
  p->m_nCodecType = nType;
  return p;
}

CVideoDecoder* CreateVideoDecoder(int nType) {
  if (nType == 1) return new CVfwDecoder;
  if (nType != 3) return nullptr;
  CVideoDecoder* p = new CH264Decoder;
  p->m_nCodecType = nType;
  return p;
}

// The encoder list is walked without the mutex, so no other thread may still be using the registry
// at this point.
CVideoCodecRegistry::~CVideoCodecRegistry() {
  DestroyDecoders();
  for (CVideoEncoder* e : m_EncoderList) delete e;
  m_EncoderList.clear();
  m_pEncoder = nullptr;
}

// The list is emptied under the lock but the decoders are deleted after it is released, so their
// destructors never run with the mutex held. A second call finds an empty list and does nothing.
void CVideoCodecRegistry::DestroyDecoders() {
  std::vector<CVideoDecoder*> gone;
  {
    std::lock_guard<std::mutex> g(m_listMutex);
    gone.swap(m_DecoderList);
    m_pDecoder = nullptr;
  }
  for (CVideoDecoder* d : gone) delete d;
}

// Takes ownership. Duplicates are not looked for: the same object must not be added twice, because
// the destructor deletes each entry. Only the first encoder becomes current by itself; later ones
// are just listed.
void CVideoCodecRegistry::AddEncoder(CVideoEncoder* p) {
  if (!p) return;
  std::lock_guard<std::mutex> g(m_listMutex);
  m_EncoderList.push_back(p);
  if (!m_pEncoder) m_pEncoder = p;
}

void CVideoCodecRegistry::AddDecoder(CVideoDecoder* p) {
  if (!p) return;
  std::lock_guard<std::mutex> g(m_listMutex);
  m_DecoderList.push_back(p);
  if (!m_pDecoder) m_pDecoder = p;
}

// With two entries of the same name the one added first wins.
CVideoEncoder* CVideoCodecRegistry::FindEncoderLocked(const std::string& strName) {
  for (CVideoEncoder* e : m_EncoderList)
    if (e->m_strName == strName) return e;
  return nullptr;
}

CVideoDecoder* CVideoCodecRegistry::FindDecoderLocked(const std::string& strName) {
  for (CVideoDecoder* d : m_DecoderList)
    if (d->m_strName == strName) return d;
  return nullptr;
}

CVideoEncoder* CVideoCodecRegistry::FindEncoder(const std::string& strName) {
  std::lock_guard<std::mutex> g(m_listMutex);
  return FindEncoderLocked(strName);
}

CVideoDecoder* CVideoCodecRegistry::FindDecoder(const std::string& strName) {
  std::lock_guard<std::mutex> g(m_listMutex);
  return FindDecoderLocked(strName);
}

CVideoEncoder* CVideoCodecRegistry::CurrentEncoder() {
  std::lock_guard<std::mutex> g(m_listMutex);
  return m_pEncoder;
}
CVideoDecoder* CVideoCodecRegistry::CurrentDecoder() {
  std::lock_guard<std::mutex> g(m_listMutex);
  return m_pDecoder;
}
size_t CVideoCodecRegistry::EncoderCount() {
  std::lock_guard<std::mutex> g(m_listMutex);
  return m_EncoderList.size();
}
size_t CVideoCodecRegistry::DecoderCount() {
  std::lock_guard<std::mutex> g(m_listMutex);
  return m_DecoderList.size();
}

const void* CVideoCodecRegistry::Encode(const void* pSrc, int nSrcLen, int* pOutLen, int* pKeyFrame) {
  CVideoEncoder* e = CurrentEncoder();
  if (!e) {
    if (pOutLen) *pOutLen = 0;
    return nullptr;
  }
  // Codecs live until the registry goes, so the pointer stays valid outside the lock.
  return e->Encode(pSrc, nSrcLen, pOutLen, pKeyFrame);
}

const void* CVideoCodecRegistry::Decode(const void* pSrc, int nSrcLen, int nKeyFrame, int* pOutLen,
                                        const std::string& strName) {
  CVideoDecoder* d = nullptr;
  {
    std::lock_guard<std::mutex> g(m_listMutex);
    // An empty name means the current decoder. Testing the current one before the list also lets
    // it win over an earlier entry of the same name; if there is no current decoder, an empty name
    // ends in the null result below.
    if (strName.empty() || (m_pDecoder && m_pDecoder->m_strName == strName)) {
      d = m_pDecoder;
    } else {
      d = FindDecoderLocked(strName);
    }
  }
  if (!d) {
    if (pOutLen) *pOutLen = 0;
    return nullptr;
  }
  return d->Decode(pSrc, nSrcLen, nKeyFrame, pOutLen);
}

int CVideoCodecRegistry::OpenEncoder(CVideoEncoder* pEncoder, int nWidth, int nHeight) {
  if (!pEncoder) return 0;
  // Init takes no size, so the size has to be stored in the encoder before it runs.
  pEncoder->SetSize(nWidth, nHeight);
  const int r = pEncoder->Init(0);
  if (r == 0) platform::ShowMessageBox(pEncoder->m_strError, "");
  return r;
}

CVideoCapture::CVideoCapture() { m_nCodecType = 3; }

CVideoCapture::~CVideoCapture() {
  // Codecs outlive the streaming thread: capture goes first, then decoders, graph, encoders.
  CloseCapture();
  // Called here because the base destructor runs only after m_CaptureGraph has been destroyed,
  // which is too late for this order. The base calls it again on the emptied list.
  DestroyDecoders();
  m_CaptureGraph.Destroy();
}

bool CVideoCapture::InitCaptureData(const std::string& strDevice, HWND hOwner, int x, int y, int nWidth,
                                    int nHeight, int nCapWidth, int nCapHeight, const std::string& strCodec,
                                    int* pFrameRate, int* pBitRate, BITMAPINFOHEADER* pOut) {
  m_CaptureGraph.SetOwnerWindow(hOwner, x, y, nWidth, nHeight);
  // Passed as an in/out array: whatever Init leaves in it is the size the encoder is opened with.
  int size[2] = {nCapWidth, nCapHeight};
  if (!m_CaptureGraph.Init(strDevice, size, pFrameRate, pBitRate)) return false;
  CVideoEncoder* enc = FindEncoder(strCodec);
  if (!enc) {
    enc = CreateVideoEncoder(3);
    if (!enc) return false;
    enc->m_strName = strCodec;
    AddEncoder(enc);
  }
  // Read after the graph's Init, so the encoder gets the rates as the graph left them. A null
  // pointer keeps the encoder's own value.
  if (pFrameRate) enc->m_nFrameRate = *pFrameRate;
  if (pBitRate) enc->m_nBitRate = *pBitRate;
  // Runs for a reused encoder too, which gives it the new size and another Init. A null pOut is
  // harmless afterwards, since GetFormat then writes nothing.
  if (!OpenEncoder(enc, size[0], size[1])) return false;
  enc->GetFormat(pOut);
  return true;
}

bool CVideoCapture::ResetCaptureInfo(int* pSize, int* pFrameRate, int* pBitRate, const std::string& strCodec,
                                     BITMAPINFOHEADER* pOut) {
  if (!pSize || !m_CaptureGraph.ChangeCaptureSize(pSize, pFrameRate, pBitRate)) return false;
  CVideoEncoder* enc = FindEncoder(strCodec);
  if (!enc) {
    enc = CreateVideoEncoder(3);
    if (!enc) return false;
    enc->m_strName = strCodec;
    if (pFrameRate) enc->m_nFrameRate = *pFrameRate;
    if (pBitRate) enc->m_nBitRate = *pBitRate;
    // Opened before it is listed, so on failure it can simply be deleted with no list entry or
    // current pointer left to undo.
    if (!OpenEncoder(enc, pSize[0], pSize[1])) {
      delete enc;
      return false;
    }
    AddEncoder(enc);
    // AddEncoder has released the mutex by now; std::mutex is not recursive, so the order matters.
    // The assignment is needed because AddEncoder does not replace an encoder that is already
    // current.
    std::lock_guard<std::mutex> g(m_listMutex);
    m_pEncoder = enc;
  }
  enc->GetFormat(pOut);
  return true;
}

bool CVideoCapture::OpenDecoder(const std::string& strCodec, int nFrameRate, int nBitRate,
                                const BITMAPINFOHEADER* pFormat) {
  CVideoDecoder* dec = FindDecoder(strCodec);
  if (!dec) {
    dec = CreateVideoDecoder(3);
    if (!dec) return false;
    dec->m_nFrameRate = nFrameRate;
    dec->m_nBitRate = nBitRate;
    dec->m_strName = strCodec;
    // Listed before it is opened, so a failed Init leaves it listed but not current.
    std::lock_guard<std::mutex> g(m_listMutex);
    m_DecoderList.push_back(dec);
  }
  // The guard above ended with its block, which lets CurrentEncoder lock the same mutex here.
  if (pFormat) {
    dec->SetFormat(pFormat);
  } else if (CVideoEncoder* enc = CurrentEncoder()) {
    BITMAPINFO local;
    // GetFormat may fill only part of the header, so the rest must already be zero.
    std::memset(&local, 0, sizeof(local));
    enc->GetFormat(&local.bmiHeader);
    dec->SetFormat(&local.bmiHeader);
  } else {
    return false;
  }
  // The current pointer moves only after a successful Init; until then, and after a failure, the
  // earlier decoder goes on serving calls without a name.
  if (!dec->Init(0)) return false;
  std::lock_guard<std::mutex> g(m_listMutex);
  m_pDecoder = dec;
  return true;
}
