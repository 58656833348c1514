/*
 * Sets a socket's receive buffer size, casting the handle to whatever type socket() returns on the
 * platform.
 */
#include "tests/traceserver/TestTraceServer.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

void SetReceiveBuffer(plat::SocketHandle s, int nBytes)
{
    setsockopt(static_cast<decltype(socket(0, 0, 0))>(s), SOL_SOCKET, SO_RCVBUF,
               reinterpret_cast<const char*>(&nBytes), sizeof nBytes);
}
