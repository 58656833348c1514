/*
 * Translates ADS result codes into short English phrases. The codes and phrases sit in one
 * constant table, which a single lookup function scans from top to bottom; nothing is allocated or
 * changed, so threads can call it at the same time without a lock.
 */
#include "ads/AdsErrors.h"

#include <iterator>

namespace {

// One table row. Codes have to be unique for each row to be reachable, while a text may repeat, as
// it does for 0x706 and 0x70B.
struct AdsErrorName {
    uint32_t dwCode;
    const char* pszText;
};

// The codes of the ADS documentation that a PLC or its router answer, and the driver's own four
// (0x700, 0x705, 0x719, 0x71F), which share a number with a device error of like meaning.
constexpr AdsErrorName kNames[] = {
    {0x001, "internal error of the router"},
    {0x002, "no real-time"},
    {0x004, "the router's mailbox is full"},
    {0x006, "target port not found: no PLC runtime at that AMS port"},
    {0x007, "target machine not found: no route to that AMS Net Id"},
    {0x008, "unknown command id"},
    {0x00D, "port not connected"},
    {0x00E, "invalid AMS length"},
    {0x00F, "invalid AMS Net Id"},
    {0x012, "port disabled"},
    {0x018, "invalid AMS port"},
    {0x019, "no memory"},
    {0x01A, "TCP send error"},
    {0x01B, "host unreachable"},
    {0x505, "the router is not initialised"},
    {0x507, "port not registered at the router"},
    {0x50A, "the router is not active"},
    {0x700, "no connection, or a general device error"},
    {0x701, "service not supported by the device"},
    {0x702, "invalid index group"},
    {0x703, "invalid index offset"},
    {0x704, "reading or writing not permitted"},
    {0x705, "parameter size not correct, or an answer of another length than asked"},
    {0x706, "invalid parameter values"},
    {0x707, "device not in a ready state: is the PLC stopped?"},
    {0x708, "device busy"},
    {0x70A, "out of memory in the device"},
    {0x70B, "invalid parameter values"},
    {0x70C, "not found"},
    {0x710, "symbol not found"},
    {0x711, "symbol version invalid: the PLC program changed"},
    {0x712, "the device is in an invalid state"},
    {0x718, "device not initialised"},
    {0x719, "no answer within TimeOut"},
    {0x71E, "request pending"},
    {0x71F, "request aborted: the transport is not available"},
    {0x721, "invalid array index"},
    {0x722, "symbol not active"},
    {0x723, "access denied"},
    {0x724, "license missing"},
    {0x740, "client error"},
    {0x741, "invalid parameter at the client"},
    {0x745, "timeout elapsed"},
    {0x748, "ADS port not opened"},
    {0x749, "no AMS address"},
    {0x754, "invalid response received"},
};

} // namespace

// Hands out a pointer to a string literal, so the caller must not free it and may keep it as long
// as the module is loaded.
const char* AdsErrorText(uint32_t dwCode)
{
    // The first match wins: 0x710 runs down the rows to "symbol not found". The rows need no
    // sorting.
    for (const AdsErrorName& name : kNames)
        if (name.dwCode == dwCode)
            return name.pszText;
    // Reached for 0 (success) and for codes without a row, such as 0x746. The result is never
    // null, so it can go straight into a %s.
    return "";
}
