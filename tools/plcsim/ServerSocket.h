// The simulator's own small TCP layer (POSIX): a listening socket, accepted connections, whole
// sends and receives. Descriptors are plain ints; -1 is none. Shutdown may be called from any
// thread to wake a blocked call; only the owner closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plcsim::net {

// Listens on an IPv4 address; port 0 takes any free port. -1 with strError on failure.
int Listen(const std::string& strAddress, uint16_t wPort, uint16_t& wActualPort,
           std::string& strError);
int Accept(int fdListen);                                  // -1 on failure or shutdown
bool SendAll(int fd, const uint8_t* p, size_t nLength);    // false on error
bool RecvAll(int fd, uint8_t* p, size_t nLength);          // false on error or close
void Shutdown(int fd);
void Close(int fd);

} // namespace plcsim::net
