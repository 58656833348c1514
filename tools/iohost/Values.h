// Tag values between the DCB's value area and JSON / text, by the tag's type.
#pragma once

#include "tools/iohost/HostProject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace iohost {

using Json = nlohmann::ordered_json;

// The value area after a read: one element, or an array of nElements.
Json DecodeValue(TagType eType, const uint8_t* pData, const DcbFields& fields);

// The bytes of a write from its text ("42", "-1.5", "true", "Line 3"; arrays "1,2,3"); false
// with the reason when the text is not such a value. jsonWritten is what was written, as JSON.
bool EncodeValue(TagType eType, const std::string& strText, const DcbFields& fields,
                 std::vector<uint8_t>& bytes, Json& jsonWritten, std::string& strError);

// A JSON value as a person reads it: strings without quotes, arrays as [a, b, c].
std::string ValueText(const Json& value);

// What a driver error means in this driver.
const char* DriverErrorText(uint32_t dwError);

} // namespace iohost
