// Why a PLC could not be reached, in words for the person at the terminal: the router address a
// port connects to, and the cause the driver traced (refused, no route, no answer).
#pragma once

#include "tools/iohost/HostProject.h"

#include <string>
#include <vector>

namespace iohost {

// "the AMS router of AMS5.1.2.3.1.1 at 10.0.0.7:48898", from the port's special options and the
// INI key the driver reads ([ADS.<port>] before [ADS]).
std::string RouterDescription(const PortRow& port);

// The cause among the error lines the driver traced for the port (its host trace callback): a
// connect that failed, no answer, or the ADS error code the PLC answered; an empty text when none
// of them says.
std::string ConnectionCause(const std::vector<std::string>& traceLines);

} // namespace iohost
