// The target that builds the test suites' shared precompiled header (cmake/AdsTesting.cmake).
#include <gtest/gtest.h>
