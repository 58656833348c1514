// The little-endian words of sum-command requests and answers, at any alignment.
#pragma once

#include <cstdint>
#include <cstring>

inline void PutWord(uint8_t* p, uint32_t dw)
{
    std::memcpy(p, &dw, 4);
}

inline uint32_t GetWord(const uint8_t* p)
{
    uint32_t dw;
    std::memcpy(&dw, p, 4);
    return dw;
}
