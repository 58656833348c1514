// iohost demo: the bundled PLC simulator, a sample project and a short story through the driver.
#pragma once

#include <string>

namespace iohost {

// Runs the story with the driver strDriver; 0 when every step did what it says.
int RunDemo(const std::string& strDriver);

// The sample PLC program (tools/plcsim/samples/demo.st), built in.
extern const char* const kDemoProgram;

} // namespace iohost
