/*
 * Prefixes relative paths with directories compiled in as QOLV_SOURCE_DIR and QOLV_BINARY_DIR.
 */
#include "paths.h"

std::string sourcePath(const std::string& relative) { return std::string(QOLV_SOURCE_DIR) + "/" + relative; }
std::string buildPath(const std::string& relative) { return std::string(QOLV_BINARY_DIR) + "/" + relative; }
