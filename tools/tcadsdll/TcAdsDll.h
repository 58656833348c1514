// A stand-in for the PLC vendor's ADS client library: the nine entry points the driver loads,
// implemented as an AMS/TCP client, so that the driver's DLL transport runs end to end against
// plcsim. Each ADS port that AdsPortOpenEx hands out has its own TCP connection to the router,
// made at its first request and again after a request timed out, and its own time-out, which
// bounds every request (a connect takes at least 1000 ms or the time-out, whichever is larger);
// a port serves one request at a time, and AdsPortCloseEx ends the one under way at once.
//
// Settings, read from the environment when a port opens:
//   TCADSDLL_ROUTER        router address "ip:port" (default 127.0.0.1:48898)
//   TCADSDLL_LOCAL_NETID   this client's AMS Net Id (default 127.0.0.1.1.1); the AMS port of a
//                          request's source is the ADS port number
//   TCADSDLL_FAIL          comma-separated entry points that fail, for tests of the caller's
//                          error paths: AdsPortOpenEx (gives 0), AdsGetLocalAddressEx,
//                          AdsSyncGetTimeoutEx, AdsSyncSetTimeoutEx (give kTcErrPortNotOpen)
// Results are ADS result codes: the PLC's, or the stand-in's own below.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define TCADS_API extern "C" // exported under the decorated names of the .def the build writes
#define TCADS_CALL __stdcall
#else
#define TCADS_API extern "C" __attribute__((visibility("default")))
#define TCADS_CALL
#endif

enum : int32_t {
    kTcErrNoRouter = 0x0006,    // the router cannot be reached (connect or connection failed)
    kTcErrSyncTimeout = 0x0745, // no answer within the port's time-out
    kTcErrPortNotOpen = 0x0748, // the port number was not handed out, or the call is made to fail
    kTcErrBadArgument = 0x0705, // a null pointer or a length no frame can carry
};

#pragma pack(push, 1)
struct TcAmsAddr {
    uint8_t netId[6];
    uint16_t port;
};
#pragma pack(pop)

TCADS_API int32_t TCADS_CALL AdsPortOpenEx();
TCADS_API int32_t TCADS_CALL AdsPortCloseEx(int32_t nPort);
TCADS_API int32_t TCADS_CALL AdsGetLocalAddressEx(int32_t nPort, TcAmsAddr* pAddr);
TCADS_API int32_t TCADS_CALL AdsSyncGetTimeoutEx(int32_t nPort, int32_t* pnMs);
TCADS_API int32_t TCADS_CALL AdsSyncSetTimeoutEx(int32_t nPort, int32_t nMs);
TCADS_API int32_t TCADS_CALL AdsSyncReadDeviceInfoReqEx(int32_t nPort, TcAmsAddr* pAddr, char* pszName,
                                                        void* pVersion);
TCADS_API int32_t TCADS_CALL AdsSyncReadReqEx2(int32_t nPort, TcAmsAddr* pAddr, uint32_t dwGroup,
                                               uint32_t dwOffset, uint32_t dwLength, void* pData,
                                               uint32_t* pdwReturned);
TCADS_API int32_t TCADS_CALL AdsSyncWriteReqEx(int32_t nPort, TcAmsAddr* pAddr, uint32_t dwGroup,
                                               uint32_t dwOffset, uint32_t dwLength, void* pData);
TCADS_API int32_t TCADS_CALL AdsSyncReadWriteReqEx2(int32_t nPort, TcAmsAddr* pAddr, uint32_t dwGroup,
                                                    uint32_t dwOffset, uint32_t dwReadLength,
                                                    void* pReadData, uint32_t dwWriteLength,
                                                    void* pWriteData, uint32_t* pdwReturned);
