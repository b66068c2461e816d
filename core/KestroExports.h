// The library's exported functions, as a host declares them. Windows: stdcall, undecorated names at
// fixed ordinals (Kestro.def: 1-23, 35-39). Linux: the same C names, the only symbols libkestro.so
// exports. Texts are NUL-terminated multi-byte strings; a null text reads as "".
#pragma once

#include "platform/Bitmap.h"
#include "platform/Types.h"

#if defined(_WIN32)
// On 32-bit Windows the callee removes the arguments from the stack, so a host that declares
// another convention unbalances it. The export macro is empty here because the .def file names the
// exports.
#define KESTRO_CALL __stdcall
#define KESTRO_EXPORT
#else
#define KESTRO_CALL
// Default visibility keeps a symbol in the dynamic table even when the library is built with
// hidden visibility; an export declared without it could then not be found by dlsym.
#define KESTRO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Ordinals 1 to 9: the address calls and the audio session.
KESTRO_EXPORT void KESTRO_CALL AV_SetAvServer(const char* pszHost, int nPort);
// C linkage puts no parameter types into the symbol, so a host built against a different parameter
// list still links and then passes wrong arguments. Treat these signatures as fixed.
KESTRO_EXPORT void KESTRO_CALL AV_SetProxyServer(const char* pszHost, int nPort);
KESTRO_EXPORT int KESTRO_CALL Audio_InitData(const char* pszLocalName, HWND hHostWnd);
// The four arguments come in the same order as those of CAVSession::AddActor.
KESTRO_EXPORT void KESTRO_CALL Audio_AddActorItem(const char* pszLogin, const char* pszAddress, int nPort, int nExtra);
// The explicit void makes this a full prototype in C too, where an empty list could leave the
// arguments unchecked.
KESTRO_EXPORT int KESTRO_CALL Audio_Close(void);
KESTRO_EXPORT void KESTRO_CALL Audio_Connect(int nLocalPort, int nFlags);
KESTRO_EXPORT int KESTRO_CALL Audio_GetActorState(const char* pszLogin);
KESTRO_EXPORT void KESTRO_CALL Audio_RemoveActorItem(const char* pszLogin);
KESTRO_EXPORT void KESTRO_CALL Audio_SendData(int nFlag);

// Ordinals 10 to 23: the video session and the video set-up.
KESTRO_EXPORT void KESTRO_CALL Video_AddActorItem(const char* pszLogin, const char* pszAddress, int nPort, int nExtra);
KESTRO_EXPORT int KESTRO_CALL Video_Close(void);
KESTRO_EXPORT void KESTRO_CALL Video_Connect(int nLocalPort, int nFlags);
KESTRO_EXPORT int KESTRO_CALL Video_GetActorState(const char* pszLogin);
KESTRO_EXPORT void KESTRO_CALL Video_RemoveActorItem(const char* pszLogin);
KESTRO_EXPORT int KESTRO_CALL Video_InitData(const char* pszLocalName, HWND hHostWnd);
// Size, frame rate and bit rate go by pointer, so a host passes addresses of variables and not
// literals. The codec text stands between the size and the two rates.
KESTRO_EXPORT int KESTRO_CALL Video_InitCaptureData(const char* pszDevice, HWND hPreviewOwner, int nX, int nY,
                                                    int nWidth, int nHeight, int* pCapSize, const char* pszCodec,
                                                    int* pFrameRate, int* pBitRate, BITMAPINFOHEADER* pOut);
KESTRO_EXPORT int KESTRO_CALL Video_GetCapImgHeight(void);
KESTRO_EXPORT int KESTRO_CALL Video_GetCapImgWidth(void);
// By its parameter names the area is given by edges, while Video_InitCaptureData takes a width and
// height: 320 by 240 at (10, 20) is 10, 20, 330, 260 here and 10, 20, 320, 240 there.
KESTRO_EXPORT int KESTRO_CALL Video_SetRemoteActorInfo(const char* pszLogin, HWND hRenderOwner, int nLeft, int nTop,
                                                       int nRight, int nBottom, int nIgnored1, int nIgnored2,
                                                       int nFrameRate, int nBitRate, int nEnable, const char* pszCodec,
                                                       int nLayoutMode, BITMAPINFOHEADER* pIncoming);
// The ignored argument still takes the first place; leaving it out would shift the layout mode.
KESTRO_EXPORT int KESTRO_CALL Video_SetRemoteVideoDPI(int nIgnored, int nLayoutMode);
KESTRO_EXPORT int KESTRO_CALL Video_ShowFullScreen(const char* pszLogin, int nFlag);
// Here the codec follows both rates, unlike in Video_InitCaptureData, so an argument list cannot
// be copied from one call to the other.
KESTRO_EXPORT int KESTRO_CALL Video_ResetCaptureInfo(int* pCapSize, int* pFrameRate, int* pBitRate,
                                                     const char* pszCodec, BITMAPINFOHEADER* pOut);
// The header pointer comes before the codec text, the reverse of their order in
// Video_SetRemoteActorInfo.
KESTRO_EXPORT int KESTRO_CALL Video_ResetRemoteInfo(const char* pszLogin, int nFrameRate, int nBitRate, int nIgnored1,
                                                    int nIgnored2, BITMAPINFOHEADER* pIncoming, const char* pszCodec);

// Ordinals 35 to 39: named file transfers.
KESTRO_EXPORT void KESTRO_CALL File_CreateTrans(const char* pszName, const char* pszSaveDir, int nValueA, int nValueB,
                                                int nLocalPort);
// Returns nothing, as File_CreateTrans does, so a host gets no result from either call.
KESTRO_EXPORT void KESTRO_CALL File_Close(const char* pszName);
KESTRO_EXPORT int KESTRO_CALL File_Conect(const char* pszName, const char* pszFilePath, const char* pszHost, int nPort);
// The one group of exports with a float result needs this prototype in C: a caller that assumes
// int would read the value from the wrong place.
KESTRO_EXPORT float KESTRO_CALL File_GetPercent(const char* pszName, int bSender);
KESTRO_EXPORT int KESTRO_CALL File_IsDone(const char* pszName, int bSender);

#ifdef __cplusplus
}
#endif

// Function types for hosts that resolve the exports at run time.
typedef void(KESTRO_CALL* PFN_AV_SetAvServer)(const char*, int);
// The calling convention sits inside the pointer type, so a call through the pointer follows the
// same stack rule as a direct one. A cast from GetProcAddress or dlsym is not checked, so a
// changed prototype above needs the same change here.
typedef void(KESTRO_CALL* PFN_AV_SetProxyServer)(const char*, int);
typedef int(KESTRO_CALL* PFN_Audio_InitData)(const char*, HWND);
typedef void(KESTRO_CALL* PFN_Audio_AddActorItem)(const char*, const char*, int, int);
typedef int(KESTRO_CALL* PFN_Audio_Close)(void);
typedef void(KESTRO_CALL* PFN_Audio_Connect)(int, int);
typedef int(KESTRO_CALL* PFN_Audio_GetActorState)(const char*);
typedef void(KESTRO_CALL* PFN_Audio_RemoveActorItem)(const char*);
typedef void(KESTRO_CALL* PFN_Audio_SendData)(int);
typedef void(KESTRO_CALL* PFN_Video_AddActorItem)(const char*, const char*, int, int);
typedef int(KESTRO_CALL* PFN_Video_Close)(void);
typedef void(KESTRO_CALL* PFN_Video_Connect)(int, int);
typedef int(KESTRO_CALL* PFN_Video_GetActorState)(const char*);
typedef void(KESTRO_CALL* PFN_Video_RemoveActorItem)(const char*);
typedef int(KESTRO_CALL* PFN_Video_InitData)(const char*, HWND);
typedef int(KESTRO_CALL* PFN_Video_InitCaptureData)(const char*, HWND, int, int, int, int, int*, const char*, int*,
                                                    int*, BITMAPINFOHEADER*);
typedef int(KESTRO_CALL* PFN_Video_GetCapImgHeight)(void);
typedef int(KESTRO_CALL* PFN_Video_GetCapImgWidth)(void);
// Nine ints in a row follow the window, and the compiler cannot notice two of them swapped; take
// their order from the named prototype.
typedef int(KESTRO_CALL* PFN_Video_SetRemoteActorInfo)(const char*, HWND, int, int, int, int, int, int, int, int, int,
                                                       const char*, int, BITMAPINFOHEADER*);
typedef int(KESTRO_CALL* PFN_Video_SetRemoteVideoDPI)(int, int);
typedef int(KESTRO_CALL* PFN_Video_ShowFullScreen)(const char*, int);
typedef int(KESTRO_CALL* PFN_Video_ResetCaptureInfo)(int*, int*, int*, const char*, BITMAPINFOHEADER*);
typedef int(KESTRO_CALL* PFN_Video_ResetRemoteInfo)(const char*, int, int, int, int, BITMAPINFOHEADER*, const char*);
typedef void(KESTRO_CALL* PFN_File_CreateTrans)(const char*, const char*, int, int, int);
typedef void(KESTRO_CALL* PFN_File_Close)(const char*);
// Name, file path and host are all plain texts, so only their order tells them apart.
typedef int(KESTRO_CALL* PFN_File_Conect)(const char*, const char*, const char*, int);
typedef float(KESTRO_CALL* PFN_File_GetPercent)(const char*, int);
typedef int(KESTRO_CALL* PFN_File_IsDone)(const char*, int);
