// The checks a parsed source passes before it becomes an image, each reported at the value in
// the text that causes it.
//
// Errors are the limits the loader refuses because no safe reading of the image exists: a
// tempo × rowsPerBeat that is not positive, a patch instrument (kind 2 or more) borrowing the
// zones of an instrument that is not defined, a zone longer than the loader's memory cap. (The
// other hard limits — counts within the tables, row counts, order entries, reverb taps, note
// columns and voices — are ranges of the syntax and are refused while parsing.) Warnings are
// values that play, but probably not as meant: a row of one frame, loop points past the data, a
// note naming an instrument that is not defined, and the like.
#pragma once

#include <string>
#include <vector>

#include "source/source_lexer.h"
#include "source/source_parser.h"

namespace qolv {

struct SourceFinding {
    SourceLoc loc;
    std::string message;
};

struct SourceFindings {
    std::vector<SourceFinding> errors;
    std::vector<SourceFinding> warnings;
};

void checkSource(const ParsedSource& source, SourceFindings& findings);

}  // namespace qolv
