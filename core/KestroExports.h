// The library's exported functions, as a host declares them. Windows: stdcall, undecorated names at
// fixed ordinals (Kestro.def). Linux: C linkage with default visibility.
#pragma once

#if defined(_WIN32)
#define KESTRO_CALL __stdcall
#define KESTRO_EXPORT
#else
#define KESTRO_CALL
#define KESTRO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Ordinals 35 to 39.
KESTRO_EXPORT void KESTRO_CALL File_CreateTrans(const char* pszName, const char* pszSaveDir, int nValueA, int nValueB,
                                                int nLocalPort);
KESTRO_EXPORT void KESTRO_CALL File_Close(const char* pszName);
KESTRO_EXPORT int KESTRO_CALL File_Conect(const char* pszName, const char* pszFilePath, const char* pszHost, int nPort);
KESTRO_EXPORT float KESTRO_CALL File_GetPercent(const char* pszName, int bSender);
KESTRO_EXPORT int KESTRO_CALL File_IsDone(const char* pszName, int bSender);

#ifdef __cplusplus
}
#endif

// Function types for hosts that resolve the exports at run time.
typedef void(KESTRO_CALL* PFN_File_CreateTrans)(const char*, const char*, int, int, int);
typedef void(KESTRO_CALL* PFN_File_Close)(const char*);
typedef int(KESTRO_CALL* PFN_File_Conect)(const char*, const char*, const char*, int);
typedef float(KESTRO_CALL* PFN_File_GetPercent)(const char*, int);
typedef int(KESTRO_CALL* PFN_File_IsDone)(const char*, int);
