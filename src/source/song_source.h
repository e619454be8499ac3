// The song source (.qsong): a readable, tracker-style text form of a song image, described in
// docs/song-format.md. Compiling turns a source and the sample files it names into an image;
// writing turns any valid image description back into a source with its sample files, and
// compiling that again yields the same image bytes.
//
// The compiler is a library function: compileSongSource takes the text from memory and reads
// sample files only through the SampleFiles it is given, so a player can compile a source it
// holds (and learn which files to watch) without any file of its own being written:
//
//   CompiledSong song = compileSongSource(text, "song.qsong", samplesBeside("songs/song.qsong"));
//   if (song.ok) loadSong(engine, song.image.data(), song.image.size(), 0);
//   else for (const SourceMessage& e : song.errors) show(e.text());  // song.qsong:12:9: ...
//
// A compile keeps no state between calls and touches nothing shared but the file system (and
// the reader given; libsndfile's last-error text aside), so it may run on any thread, beside a
// song that plays.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "song/image_model.h"
#include "source/source_float.h"  // the float spelling of the source

namespace qolv {

// One diagnostic. line and column are 1-based; line 0 means the message has no place in the
// text (an unreadable source, an image the loader refuses).
struct SourceMessage {
    std::string file;
    int line = 0;
    int column = 0;
    std::string message;
    bool warning = false;
    // "file:line:column: message" ("file:line:column: warning: message" for a warning), or
    // "file: message" without a place (just the message when file is empty: a reason that
    // names the file itself).
    std::string text() const;
};

// How the compiler finds the sample files a source names (`file "PATH"`, `gsm-file "PATH"`).
//
// A source may name only files in its folder and below it: a relative path that leaves the
// folder (through "..") is refused, and so is an absolute path, and a path whose symbolic links
// lead outside it, each with the reason. Compiling a source someone else wrote thus cannot copy
// a file from elsewhere on the machine into the image. allowedFolders widens the rule: a file in
// one of them (or below) may be named by a relative or an absolute path.
struct SampleFiles {
    // Relative paths are taken from this folder (normally the source's own folder).
    std::string folder = ".";
    // Further folders whose files the source may name (qolv-compile --allow-dir).
    std::vector<std::string> allowedFolders;
    // Reads a whole file, given its resolved path; on failure sets error to a one-line reason.
    // Empty: files are read from disk.
    std::function<bool(const std::string& path, std::vector<uint8_t>& bytes, std::string& error)> read;
};

// Sample files beside the source at sourcePath ("-", standard input, looks in the current
// folder), and in allowedFolders.
SampleFiles samplesBeside(const std::string& sourcePath, const std::vector<std::string>& allowedFolders = {});

struct CompiledSong {
    bool ok = false;
    std::vector<uint8_t> image;            // the image bytes when ok
    ImageDesc desc;                        // their description when ok
    std::vector<SourceMessage> errors;     // when not ok: at least one
    std::vector<SourceMessage> warnings;   // odd but playable values; never stop the compile
    std::vector<std::string> sampleFiles;  // resolved paths of the sample files read, in order
};

// Compiles source text. name is the file name used in messages. The result is ok only when
// the text is a valid source and the image it gives passes the loader's own checks; then the
// image is exactly what loadSong accepts. Every field value outside its range and every value
// the checks refuse (see source_checks.h) is an error of its own; a syntax error stops the
// compile, so it is the last error reported.
CompiledSong compileSongSource(std::string_view text, const std::string& name, const SampleFiles& files);

// Reads the file at path ("-" is standard input) and compiles it with
// samplesBeside(path, allowedFolders). A source larger than MaxSourceFileBytes (file_io.h) is
// refused before it is read.
CompiledSong compileSongFile(const std::string& path, const std::vector<std::string>& allowedFolders = {});

// compileSongFile for callers that need only the description: on failure sets error to the
// first error's text and returns false.
bool readSongSource(const std::string& path, ImageDesc& desc, std::string& error);

// Writes dir/song.qsong and, beside it, one file per sample block: raw blocks as 16-bit mono WAV
// files, compressed blocks as their bytes unchanged. Creates dir when it does not exist.
bool writeSongSource(const ImageDesc& desc, const std::string& dir, std::string& error);

// What writeSongSource writes, in memory: the text of song.qsong and each sample file by the
// name the text gives it.
struct SongSourceText {
    std::string text;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
};
bool songSourceText(const ImageDesc& desc, SongSourceText& out, std::string& error);

}  // namespace qolv
