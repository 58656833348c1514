// Marks a test hook that VKRegion exports by name. The driver's ordinals need no mark: on Windows
// the .def file the library is linked with exports them, elsewhere every function is visible.
#pragma once

#if defined(_WIN32)
#define VK_TEST_EXPORT __declspec(dllexport)
#else
#define VK_TEST_EXPORT __attribute__((visibility("default")))
#endif
