// File helpers shared by the tools: whole-file reads and atomic whole-file writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads a whole file ("-" is standard input). On failure sets error to a one-line reason.
bool readFile(const std::string& path, std::vector<uint8_t>& out, std::string& error);

// Writes a whole file atomically: a temporary file beside it, flushed, then renamed over it.
// "-" writes to standard output. On failure nothing is left behind and error says why.
bool writeFileAtomic(const std::string& path, const void* data, size_t size, std::string& error);
