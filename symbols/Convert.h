// Value conversion between the host's raw types and the PLC's ADS types, element by element, with
// saturation instead of wrap-around. Runs on the connection thread in the work cycle; no lock, no
// allocation.
#pragma once

#include "ads/Channel.h"

#include <cstdint>

struct DCB;
class COIDvsSymbol;

enum : int { kConvertToPlc = 1, kConvertFromPlc = 2 };

// Direction 1: the DCB's value into pPlc (tag->size bytes) before a write, setting the data
// block's TagOffset and TagSize; direction 2: pPlc (tag->size bytes read) into the DCB's value.
// 1 when every requested element was converted; a failure part way keeps what was converted.
int ConvertTagValue(ADSCHANNEL* pChannel, ADSUNIT* pUnit, DCB* pDcb, const COIDvsSymbol* pTag,
                    uint8_t* pPlc, int nDirection);

// One element; 1, or 0 when a type is not supported or a length cannot hold an element.
int ConvertValue(uint32_t dwSourceType, const uint8_t* pSource, int32_t nSourceLength,
                 uint32_t dwDestinationType, uint8_t* pDestination, int32_t nDestinationLength);

// The ADS type a host raw type is converted as; 0 when the raw type is not supported.
uint32_t AdsTypeOfRawType(int8_t nRawType);
