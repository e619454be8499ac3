/*
 * Prints the tools' one-line messages and parses numbers from the command line. The failure and
 * usage reports return their exit status, so a caller can print and return in one statement. The
 * parsers write their result only on success, leaving the caller's default in place otherwise.
 */
#include "cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "source/printable.h"

// Messages quote file names, command-line words and text from files: what reaches the
// terminal has its control bytes escaped.

namespace qolv {

int reportFailure(const char* tool, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", tool, printable(message).c_str());
    return ExitFailure;
}

void reportNote(const char* tool, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", tool, printable(message).c_str());
}

int reportUsage(const char* tool, const std::string& message) {
    std::fprintf(stderr, "%s: %s (try '%s --help')\n", tool, printable(message).c_str(), tool);
    return ExitUsage;
}

void printVersion(const char* tool, const char* version) { std::printf("%s %s\n", tool, version); }

bool parseCount(const std::string& text, uint64_t max, uint64_t& value) {
    // Twenty digits is the length of the largest uint64_t, 18446744073709551615. Leading zeros
    // count towards the length too.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

bool parseSeconds(const std::string& text, double max, double& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    // Keeps out forms strtod would accept, such as hexadecimal, "inf" and "nan". Signs pass here
    // because an exponent may need one, as in 1e-3.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The end check refuses leftovers: in "1.2.3" strtod stops after 1.2.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0.0 || v > max) return false;
    value = v;
    return true;
}

}  // namespace qolv
