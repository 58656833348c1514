// A minimal AMS/TCP client of the benchmark's own: it times ADS sum reads (read-write of index
// group 0xF080) of chosen items against plcsim, one at a time, so that the bound of a workload
// uses the round trip of the PLC and the loopback alone, without the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace adsbench {

struct SumItem {
    uint32_t dwGroup, dwOffset, dwSize;
};

class CAmsProbe {
public:
    CAmsProbe(const CAmsProbe&) = delete;
    CAmsProbe& operator=(const CAmsProbe&) = delete;
    explicit CAmsProbe(uint16_t wTcpPort);
    ~CAmsProbe();
    bool IsConnected() const { return m_fd >= 0; }
    // Median round trip in ms of nRepeats sum reads of the items at the runtime; -1 on failure.
    double SumReadRoundTripMs(const std::string& strNetId, uint16_t wAmsPort, const std::vector<SumItem>& items,
                              int nRepeats);

private:
    bool SendAll(const std::vector<uint8_t>& frame);
    bool ReceiveExactly(uint8_t* p, size_t n);
    int m_fd = -1;
    uint32_t m_dwInvokeId = 0;
};

} // namespace adsbench
