// Where the tests find the source tree, the build tree and the built programs.
#pragma once

#include <string>

std::string sourcePath(const std::string& relative);
std::string buildPath(const std::string& relative);
