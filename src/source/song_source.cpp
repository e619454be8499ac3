/*
 * Compiles source text into an image in stages: parse, check, write, then read the image back with
 * parseImage. Every stage adds to one error list, and the result is ok when that list is empty at
 * the end. compileSongFile puts a size-limited read in front of this, and readSongSource reduces
 * the result to a description or the first error.
 */
#include "source/song_source.h"

#include <exception>
#include <new>
#include <filesystem>

#include "source/file_io.h"
#include "source/printable.h"
#include "source/source_checks.h"
#include "source/source_parser.h"

namespace qolv {

std::string SourceMessage::text() const {
    const std::string what = (warning ? "warning: " : "") + message;
    // The whole line goes through printable, since the file name and the message may both carry
    // raw text.
    if (line <= 0) return printable(file.empty() ? what : file + ": " + what);
    return printable(file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what);
}

SampleFiles samplesBeside(const std::string& sourcePath, const std::vector<std::string>& allowedFolders) {
    SampleFiles files;
    files.allowedFolders = allowedFolders;
    std::filesystem::path base =
        sourcePath == "-" ? std::filesystem::path(".") : std::filesystem::path(sourcePath).parent_path();
    // A bare name such as "song.qsong" has an empty parent path, which becomes ".";
    // "songs/song.qsong" gives "songs".
    files.folder = base.empty() ? "." : base.string();
    return files;
}

CompiledSong compileSongSource(std::string_view text, const std::string& name, const SampleFiles& files) {
    CompiledSong out;
    auto error = [&](SourceLoc loc, const std::string& message) {
        out.errors.push_back({name, loc.line, loc.col, message});
    };
    // Text handed over in memory has not passed readFile's limit, so the size is tested here too.
    // The early return leaves ok at its default, false.
    if (text.size() > MaxSourceFileBytes) {
        error({}, std::to_string(text.size()) + " bytes, more than the " + std::to_string(MaxSourceFileBytes) +
                      " bytes a song source may have");
        return out;
    }
    // Declared outside the try so that the SourceError handler can still report the range errors
    // collected before the parser threw.
    std::vector<SourceError> rangeErrors;
    try {
        // sampleFiles is filled in place and not cleared on failure, so paths recorded before an
        // error stay in the result.
        ParsedSource parsed = parseSource(text, files, rangeErrors, out.sampleFiles);
        for (const auto& e : rangeErrors) error(e.loc, e.message);
        SourceFindings findings;
        checkSource(parsed, findings);
        for (const auto& w : findings.warnings) out.warnings.push_back({name, w.loc.line, w.loc.col, w.message, true});
        for (const auto& e : findings.errors) error(e.loc, e.message);
        if (out.errors.empty()) {
            // Reached only without errors. Warnings do not hold the image back.
            out.image = writeImage(parsed.desc);
            // The loader's own checks, as a last guard: an image the player would refuse is no
            // result, even where the checks above let a value through.
            ImageDesc check;
            std::string reason = parseImage(out.image.data(), out.image.size(), check);
            if (!reason.empty()) error({}, "the compiled image is not valid: " + reason);
            out.desc = std::move(parsed.desc);
        }
    } catch (const SourceError& e) {
        // Range errors go first, which keeps the syntax error last in the list.
        for (const auto& r : rangeErrors) error(r.loc, r.message);
        error(e.loc, e.message);
    } catch (const std::bad_alloc&) {
        out.errors.clear();  // room for the one message that matters
        out.errors.shrink_to_fit();
        error({}, "not enough memory to compile the song");
    } catch (const std::exception& e) {
        error({}, e.what());
    }
    out.ok = out.errors.empty();
    if (!out.ok) {
        // The image and desc may already be filled when parseImage refuses the image, so a failed
        // result drops both. Warnings are kept.
        out.image.clear();
        out.desc = ImageDesc{};
    }
    return out;
}

CompiledSong compileSongFile(const std::string& path, const std::vector<std::string>& allowedFolders) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!readFile(path, bytes, error, MaxSourceFileBytes, "a song source")) {
        CompiledSong out;
        out.errors.push_back({"", 0, 0, error});  // the reason names the file
        return out;
    }
    // The view borrows bytes, which must outlive the compile.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return compileSongSource(text, path, samplesBeside(path, allowedFolders));
}

bool readSongSource(const std::string& path, ImageDesc& desc, std::string& error) {
    CompiledSong song = compileSongFile(path);
    if (!song.ok) {
        // front() relies on a result that is not ok holding at least one error, which both returns
        // of compileSongFile ensure.
        error = song.errors.front().text();
        return false;
    }
    desc = std::move(song.desc);
    return true;
}

}  // namespace qolv
