// A CLI11 command line under the tools' conventions (cli.h):
//   --help     the usage on stdout, exit 0
//   --version  "tool VERSION" on stdout, exit 0
//   anything the parser refuses: one line "tool: reason (try 'tool --help')" on stderr, exit 2.
//
//   CLI::App app{"What the tool does.", "qolv-thing"};
//   app.add_option("IMAGE", image, "...")->required();
//   useToolConventions(app);
//   if (auto status = parseCommandLine(app, argc, argv)) return *status;
#pragma once

#include <CLI/CLI.hpp>

#include <optional>

// Adds --version (and keeps CLI11's -h, --help) to the app named by app.get_name().
void useToolConventions(CLI::App& app);

// Parses the command line. Returns the exit status when the program should end now (after
// --help, --version or a bad command line), nothing when it should go on.
std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv);
