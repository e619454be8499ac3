/*
 * Runs a CLI11 parse and maps each way it can end to an exit status: help and version requests end
 * with success, a refused command line with a usage error, and a good one returns nothing.
 */
#include "cli_app.h"

#include <cstdio>
#include <string>

#include "cli.h"

void useToolConventions(CLI::App& app) {
    app.set_version_flag("--version", versionLine(app.get_name().c_str()), "Show the version and exit");
}

std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv) {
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
        // CLI11's help and version exceptions derive from ParseError, so this handler has to come
        // last, or --help would be reported as a usage error.
        std::string reason = e.what();
        // One line: CLI11 ends some messages with a newline or spreads a list over lines.
        for (char& c : reason)
            if (c == '\n') c = ' ';
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        return reportUsage(tool.c_str(), reason);
    }
    return std::nullopt;
}
