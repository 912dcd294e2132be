/*
 * Hands out the two folder paths the build defines as macros.
 */
#include "TestPaths.h"

const char* pelmorTestSourceDir() { return PELMOR_SOURCE_DIR_TEXT; }
const char* pelmorTestBinaryDir() { return PELMOR_BINARY_DIR_TEXT; }
