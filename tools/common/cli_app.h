// A CLI11 command line under the tools' conventions (cli.h):
//   --help     the usage on stdout, exit 0
//   --version  "tool VERSION" on stdout, exit 0
//   anything the parser refuses: one line "tool: reason (try 'tool --help')" on stderr, exit 2.
//
//   CLI::App app{"What the tool does.", "qolv-thing"};
//   app.add_option("IMAGE", image, "...")->required();
//   useToolConventions(app, QOLV_VERSION);
//   if (auto status = parseCommandLine(app, argc, argv)) return *status;
//
// Header-only, like CLI11 itself: only the programs that include it need CLI11.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "cli.h"

namespace qolv {

// Adds --version (CLI11 gives -h, --help) to the app named by app.get_name().
inline void useToolConventions(CLI::App& app, const char* version) {
    app.set_version_flag("--version", app.get_name() + " " + version, "Show the version and exit");
}

// Parses the command line. Returns the exit status when the program should end now (after
// --help, --version or a bad command line), nothing when it should go on.
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv) {
    const std::string tool = app.get_name();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return ExitOk;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
        return ExitOk;
    } catch (const CLI::CallForVersion& e) {
        std::printf("%s\n", e.what());
        return ExitOk;
    } catch (const CLI::ParseError& e) {
        std::string reason = e.what();
        // One line: CLI11 ends some messages with a newline or spreads a list over lines.
        for (char& c : reason)
            if (c == '\n') c = ' ';
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        return reportUsage(tool.c_str(), reason);
    }
    return std::nullopt;
}

// Runs a tool's body: running out of memory anywhere in it ends the tool with one line that
// says so and exit status 1, not with an uncaught std::bad_alloc.
template <class Body>
int runTool(const char* tool, Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return reportFailure(tool, "out of memory");
    }
}

}  // namespace qolv
