#pragma once
// Where the test programs find the sources and the build tree. Only one small unit of each tree
// holds the paths (TestPaths.cpp), so that no other unit's compile line names the checkout's
// folder and a clone in another folder reuses what the compiler cache holds.
const char* pelmorTestSourceDir();
const char* pelmorTestBinaryDir();
#define PELMOR_SOURCE_DIR (pelmorTestSourceDir())
#define PELMOR_BINARY_DIR (pelmorTestBinaryDir())
