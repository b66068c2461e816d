/* The voice engine's codecs: WBPCM (16000 Hz) and RG711 in its A-law and u-law forms (8000 Hz).
 * Plain C entry points with 16-bit results: -1 is failure, with the code kept in the instance.
 *
 * Caller's contract (checked where the codec can check it):
 *  - Encoder payload buffers hold at least 808 bytes.
 *  - Decoder output buffers hold at least 640 samples (WBPCM) or 320 samples (RG711).
 *  - Version buffers hold at least 32 bytes.
 *  - One thread encodes; all decoder-half calls (DecoderInit, Decoder, DecodePLC, AddLatePacket,
 *    LatePacketSamples) are serialised by the caller; EncoderInit is serialised with Encoder;
 *    free runs only when no call is in flight.
 *  - Payloads and input blocks are read only: the codec never writes the caller's const buffers.
 * The instance keeps one error code for both halves: a successful call of one half clears a code
 * left by the other.
 */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WBPCM_Inst WBPCM_Inst;
typedef struct RG711_Inst RG711_Inst;

enum {
  WBPCM_INST_SIZE = 2788,
  RG711_INST_SIZE = 1832,
  SPEECH_CODEC_PAYLOAD_BYTES = 808,
  WBPCM_DECODED_SAMPLES = 640,
  RG711_DECODED_SAMPLES = 320,
  SPEECH_CODEC_VERSION_BYTES = 32
};

int16_t WBPCM_10MS16B_version(char* text);
int16_t WBPCM_10MS16B_AssignSize(int* size);
int16_t WBPCM_10MS16B_Assign(WBPCM_Inst** inst, void* memory);
int16_t WBPCM_10MS16B_create(WBPCM_Inst** inst);
int16_t WBPCM_10MS16B_free(WBPCM_Inst* inst);
int16_t WBPCM_10MS16B_EncoderInit(WBPCM_Inst* inst, int16_t packetSize);
int16_t WBPCM_10MS16B_Encoder(WBPCM_Inst* inst, const int16_t* speech, int16_t* encoded, int16_t* length);
int16_t WBPCM_10MS16B_DecoderInit(WBPCM_Inst* inst);
int16_t WBPCM_10MS16B_Decoder(WBPCM_Inst* inst, const uint16_t* payload, int16_t length, int16_t* decoded,
                              int16_t* speechType);
int16_t WBPCM_10MS16B_DecodePLC(WBPCM_Inst* inst, int16_t* decoded);
int16_t WBPCM_10MS16B_AddLatePacket(WBPCM_Inst* inst, const uint16_t* payload, int16_t length);
int16_t WBPCM_10MS16B_LatePacketSamples(WBPCM_Inst* inst);
int16_t WBPCM_10MS16B_GetErrorCode(WBPCM_Inst* inst);

int16_t RG711_10MS16B_version(char* text);

int16_t RG711A_10MS16B_AssignSize(int* size);
int16_t RG711A_10MS16B_Assign(RG711_Inst** inst, void* memory);
int16_t RG711A_10MS16B_create(RG711_Inst** inst);
int16_t RG711A_10MS16B_free(RG711_Inst* inst);
int16_t RG711A_10MS16B_EncoderInit(RG711_Inst* inst, int16_t inputType, int16_t packetSize);
int16_t RG711A_10MS16B_Encoder(RG711_Inst* inst, const int16_t* speech, int16_t* encoded, int16_t* length);
int16_t RG711A_10MS16B_DecoderInit(RG711_Inst* inst);
int16_t RG711A_10MS16B_Decoder(RG711_Inst* inst, const uint16_t* payload, int16_t length, int16_t* decoded,
                               int16_t* speechType);
int16_t RG711A_10MS16B_DecodePLC(RG711_Inst* inst, int16_t* decoded);
int16_t RG711A_10MS16B_AddLatePacket(RG711_Inst* inst, const uint16_t* payload, int16_t length);
int16_t RG711A_10MS16B_LatePacketSamples(RG711_Inst* inst);
int16_t RG711A_10MS16B_GetErrorCode(RG711_Inst* inst);

int16_t RG711U_10MS16B_AssignSize(int* size);
int16_t RG711U_10MS16B_Assign(RG711_Inst** inst, void* memory);
int16_t RG711U_10MS16B_create(RG711_Inst** inst);
int16_t RG711U_10MS16B_free(RG711_Inst* inst);
int16_t RG711U_10MS16B_EncoderInit(RG711_Inst* inst, int16_t inputType, int16_t packetSize);
int16_t RG711U_10MS16B_Encoder(RG711_Inst* inst, const int16_t* speech, int16_t* encoded, int16_t* length);
int16_t RG711U_10MS16B_DecoderInit(RG711_Inst* inst);
int16_t RG711U_10MS16B_Decoder(RG711_Inst* inst, const uint16_t* payload, int16_t length, int16_t* decoded,
                               int16_t* speechType);
int16_t RG711U_10MS16B_DecodePLC(RG711_Inst* inst, int16_t* decoded);
int16_t RG711U_10MS16B_AddLatePacket(RG711_Inst* inst, const uint16_t* payload, int16_t length);
int16_t RG711U_10MS16B_LatePacketSamples(RG711_Inst* inst);
int16_t RG711U_10MS16B_GetErrorCode(RG711_Inst* inst);

#ifdef __cplusplus
}
#endif
