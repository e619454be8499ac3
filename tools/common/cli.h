// The command-line conventions every qolv program keeps: exit statuses, the one-line error
// format, the --version line, and number parsing. cli_app.h applies them to a CLI11 parser.
#pragma once

#include <cstdint>
#include <string>

namespace qolv {

// Exit statuses of the tools.
constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;  // bad input, unreadable or unwritable files
constexpr int ExitUsage = 2;    // a command line the tool does not understand

// Prints "tool: message" on stderr and returns ExitFailure.
int reportFailure(const char* tool, const std::string& message);
// Prints "tool: message" on stderr for something that does not stop the tool (a warning).
void reportNote(const char* tool, const std::string& message);
// Prints "tool: message (try 'tool --help')" on stderr and returns ExitUsage.
int reportUsage(const char* tool, const std::string& message);
// Prints "tool version" on stdout. Each program passes its build's QOLV_VERSION.
void printVersion(const char* tool, const char* version);

// Parses a whole decimal integer in [0, max]; no sign, no trailing characters.
bool parseCount(const std::string& text, uint64_t max, uint64_t& value);
// Parses a whole finite decimal number in [0, max].
bool parseSeconds(const std::string& text, double max, double& value);

}  // namespace qolv
