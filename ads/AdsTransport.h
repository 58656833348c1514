// The transports of a channel: the connection thread ADSThread (TCP and DLL modes), the receive
// thread ADSRcvThread of each TCP connection, and AdsSyncReqTcp, the one way a TCP request is
// made. All requests of a channel come from its ADSThread, one at a time.
//
// Socket ownership: ADSThread owns sdPLC and sdConnect and is the only thread that closes them,
// after the receive thread has ended. Every other place that ends a connection shuts the socket
// down under the channel lock (ShutdownConnection), which wakes a blocked receive or connect and
// leaves the descriptor open until ADSThread closes it, so that no other channel's reused
// descriptor is ever touched.
#pragma once

#include "ads/Channel.h"
#include "platform/Socket.h"

#include <cstdint>

void ADSThread(ADSCHANNEL* pChannel);
void ADSRcvThread(ADSCHANNEL* pChannel);

// What ADSThread asks of the request queues above it, set by start-up before any port opens:
// the work cycle of a bound unit, and dropping the queues' note of a DCB that the thread answers
// itself after a connection loss.
struct ConnectionWork {
    void (*pfnDoSomeWork)(ADSCHANNEL* pChannel, ADSUNIT* pUnit, int bFirstCycle);
    void (*pfnForgetQueuedDcb)(ADSCHANNEL* pChannel, const DCB* pDcb);
    void (*pfnCollectAhead)(ADSCHANNEL* pChannel, ADSUNIT* pUnit) = nullptr; // at the start of a pause
    // Work that waits for no PLC: while a request's answer is on its way, and as a pause begins.
    void (*pfnGiveAnswerInHand)(ADSCHANNEL* pChannel) = nullptr;
};
void SetConnectionWork(const ConnectionWork& work);
// The work above that waits for no PLC (pfnGiveAnswerInHand), when start-up set it: the TCP
// request path runs it once its request is sent, and ADSThread as each pause begins.
void DoPendingWork(ADSCHANNEL* pChannel);

// Ends the connection thread's current pause (or its next): a unit was bound and wants its first
// work cycle now, not at the end of a poll. Any thread; takes the channel lock.
void WakeConnectionThread(ADSCHANNEL* pChannel);

// An ADS request over the channel's connection to the unit's AMS address. pHead/pWrite may be
// null; pResponse is where the payload goes (null for a write), dwExpectedLength its capacity
// and the payload length the request expects. Returns an ADS result code.
uint32_t AdsSyncReqTcp(ADSCHANNEL* pChannel, ADSUNIT* pUnit, uint16_t wCommandId,
                       const void* pHead, uint32_t dwHeadLength, const void* pWrite,
                       uint32_t dwWriteLength, void* pResponse, uint32_t dwExpectedLength,
                       uint32_t* pdwReceivedLength);

int AdsTcpSend(ADSCHANNEL* pChannel, const void* pBytes, int nLength); // 1: all bytes sent

// Ends the connection from any thread: under the channel lock, shuts sdPLC down and sets it to
// none. ADSThread closes the descriptor later.
void ShutdownConnection(ADSCHANNEL* pChannel);
// CloseChannel's part: under the lock, shuts down both sockets (a connect or receive in
// progress ends at once); sdConnect keeps its value for ADSThread to close.
void ShutdownChannelSockets(ADSCHANNEL* pChannel);
// ADSThread's part: when sd holds a socket, shuts it down, closes it and sets it to none.
void CloseAndShutdownSocket(ADSCHANNEL* pChannel, plat::SocketHandle& sd);

// An IPv4 socket address as the channel record keeps it (family 2, port and address in network
// order, 8 zero bytes).
#pragma pack(push, 1)
struct RouterAddress {
    uint16_t wFamily;
    uint16_t wPortNetOrder;
    uint32_t dwAddrNetOrder;
    uint8_t abZero[8];
};
#pragma pack(pop)
static_assert(sizeof(RouterAddress) == sizeof(ADSCHANNEL::routerAddress));

// "host" or "host:port" (dotted IPv4 first, else a host name lookup); true when an address and
// a port other than 0 were found. Without a colon the port is wDefaultPort.
bool ResolveAddress(const char* pszText, RouterAddress& address, uint16_t wDefaultPort);
uint16_t PortOf(const RouterAddress& address);
// Four decimal numbers 0-255 joined by dots, and nothing else.
bool IsDottedIpv4(const char* pszText);

// Makes the receive thread's buffer hold at least dwSize bytes, keeping its contents. False,
// without allocating, for kAmsDataLimit bytes or more, and (traced) when memory runs out.
bool GrowBuffer(ADSCHANNEL* pChannel, uint8_t*& pBuffer, uint32_t& dwCapacity, uint32_t dwSize);
