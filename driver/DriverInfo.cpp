// The constant record the host reads with command 16. The two block sizes are the ones the host
// allocates per port: the 32-bit host's, or this build's own records on a 64-bit build.
#include "driver/Driver.h"

#include "ads/Channel.h"

const DriverInfo g_driverInfo = {
    2,                 // read by the host
    kChannelBlockSize, // channel block per port
    kUnitBlockSize,    // unit record stride
    256, 30, 256,      // read by the host
    0,                 // write-result flag: a write is cleared on entry like every command
    0,                 // read by the host
    20,                // default Delay
    10000,             // default TimeOut
    0,                 // read by the host
    45000,             // default WatchTime
    "ADS Driver v1.00.00.00034 ",
    "ADS",
};
