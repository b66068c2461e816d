// The ten entry points of the two H.264 codec libraries (C linkage, C calling convention).
#pragma once

#if defined(_WIN32)
#define H264_CALL __cdecl
#else
#define H264_CALL
#endif

extern "C" {
int H264_CALL h264en_NewEncoder(void);
int H264_CALL h264en_RemoveEncoder(int h);
int H264_CALL h264en_SetImageSize(int h, int w, int ht, int a, int b, int c, int d);
int H264_CALL h264en_InitCorder(int h, int z);
int H264_CALL h264en_EnCode(int h, const void* src, int srcLen, void* out, int* outLen, int* keyFrame);

int H264_CALL h264de_NewDecoder(void);
int H264_CALL h264de_RemoveDecoder(int h);
int H264_CALL h264de_SetImageSize(int h, int w, int ht, int a, int b, int c, int d);
int H264_CALL h264de_InitCorder(int h);
int H264_CALL h264de_DeCode(int h, const void* src, int srcLen, void* out, int* outLen);
}
