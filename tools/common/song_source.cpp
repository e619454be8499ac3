/*
 * Turns a text description of a song into an ImageDesc and an ImageDesc back into text plus one
 * sample file per stored channel. Reading runs in stages: the bytes become lines of tokens, the
 * parser gathers blocks in whatever order they come, and the checks that span blocks wait until
 * the last line is read. Pattern rows stay as tokens until the tracks are known. Writing builds
 * the text and sample files in memory before touching the disk. Both directions share the patch
 * offsets, name tables and float spelling, so changing one side means changing the other.
 */
#include "song_source.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdio>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "file_io.h"
#include "gsm_encode.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Floats

std::string formatSourceFloat(float value) {
    // The raw bits are taken first because NaNs can differ in sign and payload, which ordinary
    // float formatting would lose.
    uint32_t bits = std::bit_cast<uint32_t>(value);
    if (std::isnan(value)) {
        // The plain word stands for exactly one bit pattern. Another NaN, such as 0xFFC00000,
        // becomes "bits:0xFFC00000", which parseSourceFloat turns back into the same 32 bits.
        if (bits == 0x7FC00000u) return "nan";
        char buf[32];
        std::snprintf(buf, sizeof buf, "bits:0x%08X", bits);
        return buf;
    }
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision argument to_chars gives the shortest text that reads back as the same
    // float, so 0.1f becomes "0.1". It adds no terminating zero, hence the string is cut at r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

namespace {

// Checks the whole text against one grammar: optional '-', digits with an optional point, optional
// exponent. "5.", ".5" and "-1e-3" pass; "+5", "." and "1e" do not. floatValue also uses it to
// tell a number that is too large from text that is no number.
bool isDecimalNumber(const std::string& s) {
    size_t i = 0, n = s.size();
    if (i < n && s[i] == '-') ++i;
    // Digits on both sides of the point are counted together, which is what lets "5." and ".5"
    // through while a lone "." fails.
    size_t digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == n;
}

// Reads hex digits from position from to the end of the text. Anything left over, a sign included,
// or a value beyond 64 bits makes it fail, and so does having no digits at all.
bool parseHexU64(const std::string& s, size_t from, uint64_t& out) {
    if (from >= s.size()) return false;
    auto r = std::from_chars(s.data() + from, s.data() + s.size(), out, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// The inverse of formatSourceFloat. The special words are handled before the number grammar, which
// refuses letters other than the exponent mark. On failure value is left as it was.
bool parseSourceFloat(const std::string& text, float& value) {
    if (text == "nan") {
        value = std::bit_cast<float>(0x7FC00000u);
        return true;
    }
    if (text == "inf" || text == "-inf") {
        value = text[0] == '-' ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
        return true;
    }
    if (text.rfind("bits:0x", 0) == 0 || text.rfind("bits:0X", 0) == 0) {
        uint64_t bits = 0;
        // The prefix takes 7 characters and 32 bits need at most 8 hex digits, so 15 is the
        // longest text. Fewer digits are accepted: "bits:0x1" is the smallest subnormal.
        if (text.size() > 15 || !parseHexU64(text, 7, bits) || bits > 0xFFFFFFFFu) return false;
        value = std::bit_cast<float>(static_cast<uint32_t>(bits));
        return true;
    }
    // The grammar is checked before from_chars because from_chars would also take spellings such
    // as "infinity".
    if (!isDecimalNumber(text)) return false;
    float v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        // Out of range: a decimal too small for any subnormal still rounds to (signed) zero;
        // one beyond the largest float is refused.
        if (r.ec == std::errc::result_out_of_range) {
            // Double precision tells the two kinds of range error apart. "1e-60" parses as a tiny
            // double and becomes 0, "-1e-60" becomes -0, while "1e50" is not below 1 and is
            // refused.
            double d = std::strtod(text.c_str(), nullptr);
            if (std::isfinite(d) && std::fabs(d) < 1.0) {
                value = std::signbit(d) ? -0.0f : 0.0f;
                return true;
            }
        }
        return false;
    }
    value = v;
    return true;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Patch record layout

constexpr size_t OffWave1 = 0, OffWave2 = 1, OffShape1 = 2, OffShape2 = 6, OffDetuneA = 10, OffDetuneB = 14,
                 OffFilterCutoff = 18, OffFilterResonance = 22, OffFilterMode = 26, OffEnv1 = 27, OffEnv2 = 43,
                 OffLfo1Speed = 59, OffLfo1Rate = 63, OffLfo2Speed = 67, OffLfo2Rate = 71, OffModMatrix = 75,
                 OffSubLevel = 203, OffSubEnabled = 207, OffGlideSpeed = 208, OffGlideStep = 212,
                 OffOutputGain = 220, OffShaperAmount = 224, OffModEnv1 = 228, OffModEnv2 = 244;

using Patch = std::array<uint8_t, 260>;

// Stores the low byte first, one byte at a time, so the result does not depend on the host's byte
// order and offsets such as 59 need no alignment. 1.0f (0x3F800000) is laid down as 00 00 80 3F.
void putU32(Patch& p, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Each byte is widened to 32 bits before the shift; shifting a promoted int by 24 could run into
// its sign bit.
uint32_t getU32(const Patch& p, size_t off) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(p[off + i]) << (8 * i);
    return v;
}
// Floats travel as bit patterns, not converted values, so the sign of -0 is kept.
void putF(Patch& p, size_t off, float v) { putU32(p, off, std::bit_cast<uint32_t>(v)); }
float getF(const Patch& p, size_t off) { return std::bit_cast<float>(getU32(p, off)); }
// Goes through an unsigned copy so that shifting a negative value is plain bit movement. The bytes
// of -1 are eight times FF.
void putI64(Patch& p, size_t off, int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[off + i] = static_cast<uint8_t>(u >> (8 * i));
}
int64_t getI64(const Patch& p, size_t off) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= uint64_t(p[off + i]) << (8 * i);
    return static_cast<int64_t>(u);
}

// The position in each list is the storage index used by modCell, so reordering the names would
// move values to other cells of the record.
const char* const ModRows[4] = {"mod1", "mod2", "env1", "env2"};
const char* const ModColumns[8] = {"toShape1", "toShape2", "toPitch1",  "toPitch2",
                                   "toLevel1", "toLevel2", "toCutoff", "toResonance"};

// A row is eight floats, hence 32 bytes. Row 2, column 4 lies at 75 + 64 + 16 = 155; the last
// cell, row 3, column 7, starts at 199 and ends at 203, where OffSubLevel begins.
size_t modCell(int row, int column) { return OffModMatrix + 32 * row + 4 * column; }

// The starting point for a patch block: parsePatch overwrites just the fields it is given, so
// these values decide what an omitted field means. Fields not set here stay zero.
Patch defaultPatch() {
    Patch p{};
    p[OffWave1] = 0;  // sine
    p[OffWave2] = 4;  // off
    putF(p, OffFilterCutoff, 0.9f);
    putF(p, OffFilterResonance, 0.05f);
    p[OffFilterMode] = 2;  // no voice filter
    // Each envelope is four floats in the order attack, decay, sustain, release, so offset 8 is
    // the sustain level.
    for (size_t env : {OffEnv1, OffEnv2, OffModEnv1, OffModEnv2}) putF(p, env + 8, 1.0f);
    // Rows 2 and 3 are env1 and env2, columns 4 and 5 are toLevel1 and toLevel2. All four
    // combinations start at 1.
    for (int row : {2, 3})
        for (int column : {4, 5}) putF(p, modCell(row, column), 1.0f);
    putF(p, OffOutputGain, 1.0f);
    putF(p, OffShaperAmount, 1.0f);
    return p;
}

// Pairs a number stored in the image with its word in the source text. Numbers without a word are
// still legal and are read and written as digits.
struct NamedValue {
    int value;
    const char* name;
};
// These tables serve both directions, so adding a word makes the parser accept it and the writer
// emit it.
const NamedValue WaveNames[] = {{0, "sine"}, {1, "saw"}, {4, "off"}, {5, "sample"}};
const NamedValue FilterModeNames[] = {{0, "lowpass"}, {1, "highpass"}, {2, "off"}};
const NamedValue LoopModeNames[] = {{0, "off"}, {1, "forward"}, {2, "pingpong"}};
const NamedValue EffectNames[] = {{3, "SetLevel"},     {5, "Legato"},         {8, "SetCutoff"},
                                  {9, "SampleOffset"}, {17, "SetReverbSend"}, {23, "FadeIn"}};

// Returns null for a number without a name, and the callers then print the number itself.
template <size_t N>
const char* nameOf(const NamedValue (&table)[N], int value) {
    for (const auto& e : table)
        if (e.value == value) return e.name;
    return nullptr;
}
// The match is exact, including upper and lower case; no match gives nullopt so that the caller
// can try a number next.
template <size_t N>
std::optional<int> valueOf(const NamedValue (&table)[N], const std::string& name) {
    for (const auto& e : table)
        if (name == e.name) return e.value;
    return std::nullopt;
}
// Builds the list of accepted words for error messages from the table itself, so the messages
// follow when a name is added.
template <size_t N>
std::string listNames(const NamedValue (&table)[N]) {
    std::string s;
    for (size_t i = 0; i < N; ++i) s += (i ? ", " : "") + std::string(table[i].name);
    return s;
}

// Each entry has exactly two characters, which together with one octave digit makes a note name
// three characters long. parseNoteName depends on that.
const char* const NoteSteps[12] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};

// Note 48 gives step 0 and octave 4, "C-4". The note must be 0..119: from 120 on the octave would
// no longer be a single digit, so callers test the range first.
std::string noteName(int note) { return std::string(NoteSteps[note % 12]) + char('0' + note / 12); }

// The inverse of noteName: "C#4" is 4 * 12 + 1 = 49. The highest result is "B-9" = 119, which
// leaves 120 and 121 free as markers in a pattern cell.
std::optional<int> parseNoteName(const std::string& s) {
    if (s.size() != 3 || s[2] < '0' || s[2] > '9') return std::nullopt;
    for (int i = 0; i < 12; ++i)
        if (s.compare(0, 2, NoteSteps[i]) == 0) return (s[2] - '0') * 12 + i;
    return std::nullopt;
}

// Formats the low eight bits as two upper-case digits; higher bits are dropped.
std::string hex2(unsigned v) {
    const char* digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

// A run of dots of whatever length means blank, so ".", ".." and "..." are interchangeable. Empty
// text does not count as blank.
bool allDots(const std::string& s) { return !s.empty() && s.find_first_not_of('.') == std::string::npos; }

// ---------------------------------------------------------------------------------------------
// Sound files through libsndfile, in memory

struct MemFile {
    // Backs both directions: filled beforehand for decoding, grown by memWrite for encoding.
    std::vector<uint8_t> data;
    // May lie beyond the end of data after a seek. memRead then returns 0, and memWrite grows the
    // buffer, with zeros filling the gap.
    sf_count_t pos = 0;
};

sf_count_t memLength(void* user) { return static_cast<sf_count_t>(static_cast<MemFile*>(user)->data.size()); }
// An unknown whence counts from the start. A target before the start is refused with -1 and leaves
// the position unchanged; a target past the end is accepted.
sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<MemFile*>(user);
    sf_count_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? sf_count_t(f->data.size()) : 0;
    sf_count_t next = base + offset;
    if (next < 0) return -1;
    f->pos = next;
    return next;
}
// Gives as much as is left, so a count reaching past the end yields a short read and a read at the
// end yields 0.
sf_count_t memRead(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemFile*>(user);
    sf_count_t size = sf_count_t(f->data.size());
    if (f->pos >= size || count <= 0) return 0;
    sf_count_t n = std::min(count, size - f->pos);
    std::memcpy(ptr, f->data.data() + f->pos, size_t(n));
    f->pos += n;
    return n;
}
// Overwrites in place and extends the buffer just as far as needed. Both matter for WAV output,
// where the library goes back to rewrite the header after the samples are out.
sf_count_t memWrite(const void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemFile*>(user);
    if (count <= 0) return 0;
    size_t end = size_t(f->pos) + size_t(count);
    if (end > f->data.size()) f->data.resize(end);
    std::memcpy(f->data.data() + f->pos, ptr, size_t(count));
    f->pos += count;
    return count;
}
sf_count_t memTell(void* user) { return static_cast<MemFile*>(user)->pos; }

// The initializer is positional: length, seek, read, write, tell is the member order of
// SF_VIRTUAL_IO.
SF_VIRTUAL_IO memIo() { return SF_VIRTUAL_IO{memLength, memSeek, memRead, memWrite, memTell}; }

// Decodes a sound file held in memory into one vector per channel.
bool decodeSound(std::vector<uint8_t> bytes, std::vector<std::vector<int16_t>>& channels, std::string& error) {
    // The library keeps the pointer to this object and calls back through it, so it has to outlive
    // the handle that is opened below.
    MemFile file{std::move(bytes), 0};
    SF_VIRTUAL_IO io = memIo();
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sf) {
        error = std::string("not a readable sound file (") + sf_strerror(nullptr) + ")";
        return false;
    }
    // From here on failures set a flag instead of returning, so that control still reaches
    // sf_close.
    bool ok = true;
    if (info.channels < 1 || info.channels > 2) {
        // The message is worded to follow a path, which loadFile puts in front: "dir/a.wav has 6
        // channels; expected mono or stereo".
        error = "has " + std::to_string(info.channels) + " channels; expected mono or stereo";
        ok = false;
    } else if (info.frames < 0 || info.frames > (sf_count_t(1) << 30)) {
        // The frame count sizes the buffer below, so it is limited to 2^30 before anything is
        // allocated from it.
        error = "is too long";
        ok = false;
    } else {
        std::vector<int16_t> interleaved(size_t(info.frames) * size_t(info.channels));
        // The library converts other sample formats to 16 bits here. It may deliver fewer frames
        // than announced, so the channels are sized by what arrived, not by the header.
        sf_count_t got = interleaved.empty() ? 0 : sf_readf_short(sf, interleaved.data(), info.frames);
        if (got < 0) got = 0;
        channels.assign(size_t(info.channels), std::vector<int16_t>(size_t(got)));
        // Splits the interleaved frames: in a stereo file, frame 3 of the second channel is
        // element 3 * 2 + 1 = 7.
        for (sf_count_t i = 0; i < got; ++i)
            for (int c = 0; c < info.channels; ++c)
                channels[size_t(c)][size_t(i)] = interleaved[size_t(i) * size_t(info.channels) + size_t(c)];
    }
    sf_close(sf);
    return ok;
}

// Makes a mono 16-bit WAV in memory. The writer calls it once per channel, so a stereo zone
// becomes two files. out is assigned only on success.
bool encodeWav(const std::vector<int16_t>& samples, int rate, std::vector<uint8_t>& out, std::string& error) {
    MemFile file;
    SF_VIRTUAL_IO io = memIo();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &info, &file);
    if (!sf) {
        error = std::string("cannot create a WAV file (") + sf_strerror(nullptr) + ")";
        return false;
    }
    sf_count_t n = samples.empty() ? 0 : sf_write_short(sf, samples.data(), sf_count_t(samples.size()));
    // Closing completes the header in the memory buffer, so it has to come before the buffer is
    // moved out. It also comes before the count check, so that a short write still releases the
    // handle.
    sf_close(sf);
    if (n != sf_count_t(samples.size())) {
        error = "cannot write WAV samples";
        return false;
    }
    out = std::move(file.data);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Lexer

struct Tok {
    // For a quoted string this is the content without the quotes and with escapes resolved. It can
    // be empty only in that case; unquoted tokens from the lexer have at least one character.
    std::string text;
    // Counts bytes from 1, for use in error messages.
    int col = 0;
    // Keeps a quoted word from being taken for a keyword: "end" in quotes does not close a block.
    bool quoted = false;
    bool bar = false;  // the '|' separator
};

struct Line {
    // The line's number in the file. Blank and comment lines are counted but not stored, so
    // neighbouring entries can be several numbers apart.
    int number = 0;
    // Gives errors about an absent argument a position: for the line "tempo" it is 6.
    int endCol = 1;  // column just after the last token
    // Has at least one entry in each line lexSource returns, and the parser reads toks[0] without
    // checking because of it.
    std::vector<Tok> toks;
};

// Thrown by the lexer and the parser to leave however many nested calls are active. It does not
// derive from std::exception, so readSongSource catches it separately.
struct SourceError {
    int line;
    int col;
    std::string message;
};

// Cuts the bytes into lines and the lines into tokens. Keywords are not known here; the lexer
// deals only with blanks, comments, bars and strings. An unclosed string is the one error it
// raises.
std::vector<Line> lexSource(const std::vector<uint8_t>& bytes) {
    std::vector<Line> lines;
    std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    int number = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string s = text.substr(start, nl - start);
        // Drops the carriage return of a CRLF line ending, which would otherwise stick to the last
        // word.
        if (!s.empty() && s.back() == '\r') s.pop_back();
        ++number;
        Line line;
        line.number = number;
        size_t i = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == ' ' || c == '\t') {
                ++i;
                continue;
            }
            // A semicolon starts a comment that runs to the end of the line. Inside a string it is
            // not seen here, because the string branch has already consumed it.
            if (c == ';') break;
            Tok tok;
            tok.col = int(i) + 1;
            // The bar is a token of its own even without blanks around it, so "C-4|D-4" gives
            // three tokens.
            if (c == '|') {
                tok.text = "|";
                tok.bar = true;
                ++i;
            } else if (c == '"') {
                tok.quoted = true;
                ++i;
                bool closed = false;
                while (i < s.size()) {
                    // A backslash escapes only a quote or another backslash, the two characters
                    // that quote() escapes. Before another character it stands for itself, so
                    // "a\b" keeps its three characters.
                    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
                        tok.text += s[i + 1];
                        i += 2;
                    } else if (s[i] == '"') {
                        closed = true;
                        ++i;
                        break;
                    } else {
                        tok.text += s[i++];
                    }
                }
                // The column is that of the opening quote, since where the string should have
                // ended is unknown.
                if (!closed) throw SourceError{number, tok.col, "expected a closing '\"' for the string"};
            } else {
                // A word also ends at a quote, a bar or a semicolon, so a string may follow it
                // directly. The branches above have ruled these out for the first character, so at
                // least one is consumed and the loop moves on.
                while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ';' && s[i] != '|' && s[i] != '"')
                    tok.text += s[i++];
            }
            line.endCol = int(i) + 1;
            line.toks.push_back(std::move(tok));
        }
        // Lines without tokens are dropped here, which upholds the rule that a stored line has a
        // first token.
        if (!line.toks.empty()) lines.push_back(std::move(line));
        // Stops after the last line; otherwise start would be set beyond the end of the text.
        if (nl == text.size()) break;
        start = nl + 1;
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------
// Parser

struct Loc {
    // A position kept with a parsed item, so that a check made much later can still point at the
    // place in the source.
    int line = 0;
    int col = 0;
};

struct GenTerm {
    // One of sine, saw, square or noise. parseBlockSpec admits no other word, and generate treats
    // whatever is not one of the first tests as square.
    std::string kind;
    // NaN in freqEnd means that no end frequency was given and the pitch stays at freq. Zero for
    // attack, decay, lowpass or highpass switches that stage off.
    double seconds = 0.5, freq = 440, freqEnd = std::numeric_limits<double>::quiet_NaN(), pitchDecay = 0.05,
           amp = 0.8, attack = 0, decay = 0, lowpass = 0, highpass = 0;
    uint32_t seed = 1;
};

struct BlockSpec {
    // Decides which members count: path for the two file kinds, terms for Generate. gsm asks for
    // encoding of decoded or generated samples and does not apply to GsmFile, whose bytes are
    // compressed already.
    enum Kind { File, GsmFile, Generate } kind = File;
    std::string path;
    std::vector<GenTerm> terms;
    bool gsm = false;
    Loc loc;
};

struct ZoneSrc {
    ZoneDesc zone;
    Loc loc;
    // Record whether the source gave these values. If not, resolveZones derives them from the
    // samples; if so, it checks the samples against them.
    bool lengthGiven = false, channelsGiven = false;
    Loc channelsLoc;
    // Either both is set, or left with an optional right. parseZone refuses mixing the two forms,
    // and resolveZones refuses a zone with neither both nor left.
    std::optional<BlockSpec> both, left, right;
};

struct InstrumentSrc {
    InstrumentDesc desc;
    Loc loc;
    // Tell an omitted kind from a written 0, and an omitted patch from one that only holds
    // defaults.
    bool kindGiven = false, havePatch = false;
    Loc kindLoc;
    // Held back until the instrument block ends, because sampleFormat may come after a zone and
    // determines how its samples are built.
    std::map<int, ZoneSrc> zones;
};

struct PatternSrc {
    int rows = 0;
    Loc loc;
    // Row numbers with their unparsed tokens. How many fields a cell has depends on the track's
    // noteColumns, and tracks may be defined after patterns.
    std::vector<std::pair<int, Line>> rowLines;
};

struct PlaySrc {
    Loc loc;
    // Each byte keeps its position, so a surplus one can be pointed at.
    std::vector<std::pair<uint8_t, Loc>> bytes;
};

// Reads the blocks into maps and vectors of its own and fills the output at the end of run. Errors
// leave through fail as exceptions, so the parse methods have no failure result to check.
class Parser {
public:
    Parser(std::string name, fs::path base, std::vector<Line> lines, int lastLine)
        : name_(std::move(name)), base_(std::move(base)), lines_(std::move(lines)), lastLine_(lastLine) {}

    void run(ImageDesc& out);

private:
    std::string name_;
    // The directory against which relative sample paths are resolved.
    fs::path base_;
    // Must stay unchanged while parsing: the parse methods hold references to its elements across
    // calls that read further lines.
    std::vector<Line> lines_;
    // The last line number, comments and blanks included. Errors about an unexpected end of the
    // file are placed on the line after it.
    int lastLine_;
    // The next line to read. run and the block parsers advance the same index, so when a block
    // parser returns, run goes on after its 'end'.
    size_t pos_ = 0;

    bool haveSong_ = false;
    ImageDesc song_;  // song-wide settings collected from the song block
    // Positions of lines that need reverbEnabled. The flag may come later than they do, so the
    // check waits until the whole file is read.
    std::vector<Loc> reverbTapLocs_;
    // Ordered maps here give ascending numbers, which the gap check and the filling of the output
    // vectors depend on.
    std::map<int, std::pair<TrackDesc, Loc>> tracks_;
    std::map<int, Loc> reverbSendLocs_;
    std::map<int, InstrumentSrc> instruments_;
    // These three arrays are indexed by slot number and filled from both instrument and slot
    // blocks. run sets the levels to 1; the sync arrays start at zero.
    std::array<float, 128> defaultLevel_{};
    std::array<uint8_t, 128> rowSync_{};
    std::array<int16_t, 128> rowSyncRows_{};
    // Where slot settings appeared, in file order, so that a complaint about instrumentExtras can
    // name the first of them.
    std::vector<Loc> extrasLocs_;
    std::map<int, Loc> slots_;
    std::vector<std::pair<uint8_t, Loc>> order_;
    std::map<int, PlaySrc> play_;
    std::map<int, PatternSrc> patterns_;

    [[noreturn]] void fail(Loc loc, const std::string& message) { throw SourceError{loc.line, loc.col, message}; }
    [[noreturn]] void fail(const Line& l, size_t i, const std::string& message) { fail(at(l, i), message); }
    // An index past the last token gives the column after it, so callers can report an absent
    // argument the same way as a wrong one.
    Loc at(const Line& l, size_t i) const {
        return i < l.toks.size() ? Loc{l.number, l.toks[i].col} : Loc{l.number, l.endCol};
    }
    // Strings are described and not quoted back; other tokens appear as written.
    static std::string shown(const Tok& t) { return t.quoted ? "a string" : "'" + t.text + "'"; }

    // The message names token i - 1, so i must be at least 1 and that token must exist. Callers
    // meet this by taking their arguments from left to right.
    const Tok& arg(const Line& l, size_t i, const std::string& what) {
        if (i >= l.toks.size()) fail(l, i, "expected " + what + " after '" + l.toks[i - 1].text + "'");
        return l.toks[i];
    }
    // n counts the tokens that belong to the line, keyword included, so a field with one value
    // passes 2.
    void noMore(const Line& l, size_t n) {
        if (l.toks.size() > n) fail(l, n, "expected end of line, found " + shown(l.toks[n]));
    }
    // Running out of lines inside a block is reported at the end of the file, while the message
    // names the line that opened the block, where the cause usually lies.
    const Line& nextLine(const std::string& what, const Line& opener) {
        if (pos_ >= lines_.size())
            fail(Loc{lastLine_ + 1, 1}, "expected 'end' to close the " + what + " opened on line " +
                                            std::to_string(opener.number));
        return lines_[pos_++];
    }
    static bool isEnd(const Line& l) { return !l.toks[0].quoted && l.toks[0].text == "end"; }

    // Remembers the line on which each field of a block was first given. reverbTap, mod and modRow
    // do not go through it and may repeat; a later mod or modRow replaces earlier values.
    void once(std::map<std::string, int>& seen, const Line& l) {
        const std::string& name = l.toks[0].text;
        auto it = seen.find(name);
        if (it != seen.end())
            fail(l, 0, "'" + name + "' is given twice (first on line " + std::to_string(it->second) + ")");
        seen[name] = l.number;
    }

    // Values -------------------------------------------------------------------------------

    int64_t intValue(const Tok& t, int64_t lo, int64_t hi, const std::string& what, Loc loc) {
        // Sign and magnitude are read apart, with the magnitude as unsigned 64 bits. That allows a
        // minus before hex, "-0x10" being -16, and reaches the full signed range that glideStep
        // needs.
        const std::string& s = t.text;
        bool ok = !t.quoted && !s.empty();
        bool negative = false;
        uint64_t mag = 0;
        if (ok) {
            size_t i = 0;
            if (s[0] == '-') negative = true, i = 1;
            int base = 10;
            if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
            // A bare "-" or "0x" leaves no digits, and a second sign is refused.
            if (i >= s.size() || s[i] == '+' || s[i] == '-') {
                ok = false;
            } else {
                auto r = std::from_chars(s.data() + i, s.data() + s.size(), mag, base);
                ok = r.ec == std::errc() && r.ptr == s.data() + s.size();
                // A magnitude beyond 64 bits is still an integer, so it gets the range message and
                // not the one for malformed input.
                if (r.ec == std::errc::result_out_of_range)
                    fail(loc, what + " out of range (" + std::to_string(lo) + ".." + std::to_string(hi) + "): " + s);
            }
        }
        if (!ok) fail(loc, "expected " + what + " (an integer), found " + shown(t));
        bool inRange;
        int64_t v = 0;
        if (negative) {
            inRange = mag <= uint64_t(1) << 63;
            // 2^63 fits the unsigned magnitude but has no positive signed counterpart to negate,
            // so the minimum is produced directly.
            if (inRange) v = mag == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
        } else {
            inRange = mag <= uint64_t(std::numeric_limits<int64_t>::max());
            if (inRange) v = int64_t(mag);
        }
        if (!inRange || v < lo || v > hi)
            fail(loc, what + " out of range (" + std::to_string(lo) + ".." + std::to_string(hi) + "): " + s);
        return v;
    }
    int64_t intArg(const Line& l, size_t i, int64_t lo, int64_t hi, const std::string& what) {
        return intValue(arg(l, i, what), lo, hi, what, at(l, i));
    }
    float floatValue(const Tok& t, const std::string& what, Loc loc) {
        float v = 0;
        if (t.quoted || !parseSourceFloat(t.text, v)) {
            // The text may be a proper number that a float cannot hold, such as 1e39, and that
            // deserves a different message from text that is no number.
            if (!t.quoted && isDecimalNumber(t.text)) fail(loc, what + " is beyond the float range: " + t.text);
            fail(loc, "expected " + what + " (a float), found " + shown(t));
        }
        return v;
    }
    float floatArg(const Line& l, size_t i, const std::string& what) {
        return floatValue(arg(l, i, what), what, at(l, i));
    }
    uint8_t flagArg(const Line& l, size_t i, const std::string& what) {
        const Tok& t = arg(l, i, what);
        // A flag may be a word or a byte from 0 to 255. The writer prints flags as numbers, so a
        // stored value such as 2 comes through a round trip unchanged.
        if (!t.quoted && t.text == "on") return 1;
        if (!t.quoted && t.text == "off") return 0;
        if (t.quoted || !(std::isdigit(static_cast<unsigned char>(t.text[0])) || t.text[0] == '-'))
            fail(l, i, "expected " + what + " (on, off or a byte), found " + shown(t));
        return uint8_t(intValue(t, 0, 255, what, at(l, i)));
    }
    template <size_t N>
    int namedArg(const Line& l, size_t i, const NamedValue (&table)[N], int64_t lo, int64_t hi,
                 const std::string& what) {
        const Tok& t = arg(l, i, what);
        // Words are tried first. A token that starts with a digit or '-' is then read as a number,
        // which keeps values without a name usable.
        if (!t.quoted)
            if (auto v = valueOf(table, t.text)) return *v;
        if (t.quoted || !(std::isdigit(static_cast<unsigned char>(t.text[0])) || t.text[0] == '-'))
            fail(l, i, "expected " + what + " (" + listNames(table) + " or a number), found " + shown(t));
        return int(intValue(t, lo, hi, what, at(l, i)));
    }
    std::string stringArg(const Line& l, size_t i, const std::string& what) {
        const Tok& t = arg(l, i, what);
        if (!t.quoted) fail(l, i, "expected " + what + " in double quotes, found " + shown(t));
        return t.text;
    }

    // Blocks -------------------------------------------------------------------------------

    void parseSong(const Line& opener);
    void parseTrack(const Line& opener, int index);
    void parseInstrument(const Line& opener, int index);
    void parseSlot(const Line& opener, int index);
    bool parseSlotField(const Line& l, int index, std::map<std::string, int>& seen);
    void parsePatch(const Line& opener, Patch& patch);
    void parseZone(const Line& opener, ZoneSrc& zone);
    BlockSpec parseBlockSpec(const Line& l, bool allowGsmFile);
    void parsePattern(const Line& opener, int index, int rows);

    void resolveZones(InstrumentSrc& ins);
    std::vector<int16_t> generate(const BlockSpec& spec, int rate);
    void loadFile(const BlockSpec& spec, std::vector<std::vector<int16_t>>& channels);
    void buildPatterns(ImageDesc& out);
    void buildCell(const std::vector<const Tok*>& seg, int noteColumns, const Line& l, std::array<uint8_t, 38>& cell);
};

void Parser::run(ImageDesc& out) {
    if (lines_.empty()) fail(Loc{1, 1}, "expected 'qolv-song 1' at the start of the file");
    {
        // The first line that holds a token must be the header; blank and comment lines may
        // precede it because the lexer has dropped them.
        const Line& h = lines_[0];
        if (h.toks[0].quoted || h.toks[0].text != "qolv-song")
            fail(h, 0, "expected 'qolv-song 1' at the start of the file, found " + shown(h.toks[0]));
        const Tok& v = arg(h, 1, "the format version");
        if (v.quoted || v.text != "1") fail(h, 1, "expected format version 1, found " + shown(v));
        noMore(h, 2);
        pos_ = 1;
    }
    // What slots and songs get when the source is silent: level 1 and instrumentExtras switched
    // on.
    defaultLevel_.fill(1.0f);
    song_.instrumentExtras = 1;
    // Blocks may come in whatever order. Checks that relate one block to another therefore sit
    // after this loop.
    while (pos_ < lines_.size()) {
        const Line& l = lines_[pos_++];
        const Tok& k = l.toks[0];
        // A quoted first token becomes an empty keyword, which matches no branch and ends in the
        // error below.
        const std::string kw = k.quoted ? std::string() : k.text;
        if (kw == "song") {
            if (haveSong_) fail(l, 0, "a second song block; the song settings are given once");
            noMore(l, 1);
            haveSong_ = true;
            parseSong(l);
        } else if (kw == "track") {
            int n = int(intArg(l, 1, 0, 15, "track number"));
            noMore(l, 2);
            if (tracks_.count(n)) fail(l, 1, "track " + std::to_string(n) + " is defined twice");
            parseTrack(l, n);
        } else if (kw == "instrument") {
            int n = int(intArg(l, 1, 0, 127, "instrument number"));
            noMore(l, 2);
            if (instruments_.count(n)) fail(l, 1, "instrument " + std::to_string(n) + " is defined twice");
            parseInstrument(l, n);
        } else if (kw == "slot") {
            int n = int(intArg(l, 1, 0, 127, "slot number"));
            noMore(l, 2);
            if (slots_.count(n)) fail(l, 1, "slot " + std::to_string(n) + " is given twice");
            // Recorded for the later check that no instrument has the same number, since that
            // instrument may still follow.
            slots_[n] = at(l, 1);
            parseSlot(l, n);
        } else if (kw == "order") {
            if (l.toks.size() < 2) fail(l, 1, "expected pattern numbers after 'order'");
            // Several order lines add up to one list, so a long order can be split; the writer
            // breaks it after 32 entries.
            for (size_t i = 1; i < l.toks.size(); ++i)
                order_.push_back({uint8_t(intArg(l, i, 0, 255, "pattern number")), at(l, i)});
        } else if (kw == "play") {
            // The order holds at most 255 entries, so 254 is the last position. Whether this song
            // has that many is checked after the loop.
            int p = int(intArg(l, 1, 0, 254, "order position"));
            if (play_.count(p)) fail(l, 1, "the play row of order position " + std::to_string(p) + " is given twice");
            PlaySrc row;
            row.loc = at(l, 1);
            if (l.toks.size() < 3) fail(l, 2, "expected one play byte per track after the order position");
            for (size_t i = 2; i < l.toks.size(); ++i)
                row.bytes.push_back({uint8_t(intArg(l, i, 0, 255, "play byte")), at(l, i)});
            play_[p] = std::move(row);
        } else if (kw == "pattern") {
            int n = int(intArg(l, 1, 0, 127, "pattern number"));
            const Tok& r = arg(l, 2, "'rows'");
            if (r.quoted || r.text != "rows") fail(l, 2, "expected 'rows', found " + shown(r));
            int rows = int(intArg(l, 3, 1, 128, "row count"));
            noMore(l, 4);
            if (patterns_.count(n)) fail(l, 1, "pattern " + std::to_string(n) + " is defined twice");
            parsePattern(l, n, rows);
        } else {
            fail(l, 0, "expected song, track, instrument, slot, order, play or pattern, found " + shown(k));
        }
    }

    // Numbering must be dense from 0.
    auto dense = [&](const auto& table, const char* what) {
        // The map is sorted, so the first number that differs from the running count marks the
        // lowest gap. With tracks 0, 1 and 3 the error reads that track 3 is defined but track 2
        // is missing.
        int expect = 0;
        for (const auto& [n, v] : table) {
            if (n != expect)
                fail(v.second, std::string(what) + " " + std::to_string(n) + " is defined but " + what + " " +
                                   std::to_string(expect) + " is missing");
            ++expect;
        }
    };
    {
        // The three tables hold different types, so they are reduced to number and position, the
        // one shape that dense understands.
        std::map<int, std::pair<int, Loc>> t, i, p;
        for (auto& [n, v] : tracks_) t[n] = {0, v.second};
        for (auto& [n, v] : instruments_) i[n] = {0, v.loc};
        for (auto& [n, v] : patterns_) p[n] = {0, v.loc};
        dense(t, "track");
        dense(i, "instrument");
        dense(p, "pattern");
    }
    if (tracks_.empty()) fail(Loc{lastLine_ + 1, 1}, "expected at least one track block");

    // song_ holds just the song-wide settings, which are copied one by one. A new song setting has
    // to be added here as well as in parseSong and the writer.
    out = ImageDesc{};
    out.reverbEnabled = song_.reverbEnabled;
    out.reverbSize = song_.reverbSize;
    out.tempo = song_.tempo;
    out.rowsPerBeat = song_.rowsPerBeat;
    out.masterVolume = song_.masterVolume;
    out.reverbDiffusion = song_.reverbDiffusion;
    out.reverbTapDelay = song_.reverbTapDelay;
    out.reverbTapGain = song_.reverbTapGain;
    out.delayLengthLeft = song_.delayLengthLeft;
    out.delayLengthRight = song_.delayLengthRight;
    out.delayFeedbackLeft = song_.delayFeedbackLeft;
    out.delayFeedbackRight = song_.delayFeedbackRight;
    out.instrumentExtras = song_.instrumentExtras;
    out.reverbDamping = song_.reverbDamping;

    // The reverb lines are refused, not ignored, when reverb is off. The writer leaves them out in
    // that case to match.
    if (!out.reverbEnabled) {
        if (!reverbTapLocs_.empty()) fail(reverbTapLocs_[0], "reverbTap needs reverbEnabled in the song block");
        if (!reverbSendLocs_.empty())
            fail(reverbSendLocs_.begin()->second, "reverbSend needs reverbEnabled in the song block");
    }
    if (!out.instrumentExtras && !extrasLocs_.empty())
        fail(extrasLocs_[0], "defaultLevel, rowSync and rowSyncRows need instrumentExtras in the song block");
    // Both blocks would write the same elements of the slot arrays, and the result would depend on
    // their order in the file.
    for (auto& [n, loc] : slots_)
        if (instruments_.count(n))
            fail(loc, "slot " + std::to_string(n) + " has an instrument; give its extras in the instrument block");

    // Track numbers run from 0 to 15, so the count is at most 16 and fits the signed byte.
    out.trackCount = int8_t(tracks_.size());
    // The numbers have been shown to be dense and the map is sorted, so the position in each
    // vector equals the number in the source.
    for (auto& [n, v] : tracks_) out.tracks.push_back(v.first);
    for (auto& [n, v] : instruments_) out.instruments.push_back(v.desc);
    out.rowSync = rowSync_;
    out.rowSyncRows = rowSyncRows_;
    out.defaultLevel = defaultLevel_;

    // Entry 255 is the 256th, the first one too many, and its position is reported.
    if (order_.size() > 255) fail(order_[255].second, "the order list holds at most 255 entries");
    for (auto& [p, loc] : order_) {
        // With dense numbering a comparison with the count is enough: three patterns allow the
        // numbers 0 to 2.
        if (p >= patterns_.size())
            fail(loc, "the order list names pattern " + std::to_string(p) + ", but there are only " +
                          std::to_string(patterns_.size()) + " patterns");
        out.order.push_back(p);
    }
    if (out.order.empty()) fail(Loc{lastLine_ + 1, 1}, "expected an 'order' line with at least one pattern");

    // An order position without a play line plays all existing tracks. Entries for tracks beyond
    // the count stay 0.
    std::array<uint8_t, 16> allOn{};
    for (int t = 0; t < out.trackCount; ++t) allOn[size_t(t)] = 1;
    out.playMatrix.assign(out.order.size(), allOn);
    for (auto& [p, row] : play_) {
        if (size_t(p) >= out.order.size())
            fail(row.loc, "order position " + std::to_string(p) + " is beyond the order list (" +
                              std::to_string(out.order.size()) + " entries)");
        if (row.bytes.size() != size_t(out.trackCount))
            fail(row.bytes.size() > size_t(out.trackCount) ? row.bytes[size_t(out.trackCount)].second : row.loc,
                 "expected " + std::to_string(out.trackCount) + " play bytes (one per track), found " +
                     std::to_string(row.bytes.size()));
        for (size_t t = 0; t < row.bytes.size(); ++t) out.playMatrix[size_t(p)][t] = row.bytes[t].first;
    }
    // Comes last because cells need the track count and each track's noteColumns, which are now in
    // out.
    buildPatterns(out);
}

void Parser::parseSong(const Line& opener) {
    std::map<std::string, int> seen;
    for (;;) {
        const Line& l = nextLine("song block", opener);
        if (isEnd(l)) return noMore(l, 1);
        // The reference binds to a copy whose life is extended to the end of the loop body, so f
        // also works when a quoted token gives an empty name. The lambdas below use it as the
        // value's name in errors.
        const std::string& f = l.toks[0].quoted ? std::string() : l.toks[0].text;
        if (f == "reverbTap") {
            // Delay and gain are added together from one line, so the two lists keep the same
            // length. Ten is also the limit the writer enforces.
            if (song_.reverbTapDelay.size() >= 10) fail(l, 0, "at most 10 reverbTap lines");
            song_.reverbTapDelay.push_back(int32_t(intArg(l, 1, INT32_MIN, INT32_MAX, "comb length")));
            song_.reverbTapGain.push_back(floatArg(l, 2, "comb gain"));
            reverbTapLocs_.push_back(at(l, 0));
            noMore(l, 3);
            continue;
        }
        auto i32 = [&](int32_t& v) { v = int32_t(intArg(l, 1, INT32_MIN, INT32_MAX, f)); };
        auto flt = [&](float& v) { v = floatArg(l, 1, f); };
        if (f == "tempo") i32(song_.tempo);
        else if (f == "rowsPerBeat") i32(song_.rowsPerBeat);
        else if (f == "masterVolume") flt(song_.masterVolume);
        else if (f == "reverbEnabled") song_.reverbEnabled = flagArg(l, 1, f);
        else if (f == "reverbSize") i32(song_.reverbSize);
        else if (f == "reverbDiffusion") flt(song_.reverbDiffusion);
        else if (f == "reverbDamping") flt(song_.reverbDamping);
        else if (f == "delayLengthLeft") i32(song_.delayLengthLeft);
        else if (f == "delayLengthRight") i32(song_.delayLengthRight);
        else if (f == "delayFeedbackLeft") flt(song_.delayFeedbackLeft);
        else if (f == "delayFeedbackRight") flt(song_.delayFeedbackRight);
        else if (f == "instrumentExtras") song_.instrumentExtras = flagArg(l, 1, f);
        else
            fail(l, 0,
                 "expected a song field (tempo, rowsPerBeat, masterVolume, reverbEnabled, reverbSize, "
                 "reverbDiffusion, reverbDamping, reverbTap, delayLengthLeft, delayLengthRight, delayFeedbackLeft, "
                 "delayFeedbackRight, instrumentExtras) or 'end', found " + shown(l.toks[0]));
        // The field has been stored by now; a repeat still stops the parse, so a second value does
        // not reach the output.
        once(seen, l);
        noMore(l, 2);
    }
}

void Parser::parseTrack(const Line& opener, int index) {
    TrackDesc t;
    std::map<std::string, int> seen;
    // Hold the position of the latest setting that needs its effect enabled. The flag may come
    // further down in the block, so it is tested after the loop.
    std::optional<Loc> lfoField, chorusField;
    for (;;) {
        const Line& l = nextLine("track block", opener);
        if (isEnd(l)) {
            noMore(l, 1);
            break;
        }
        const std::string& f = l.toks[0].quoted ? std::string() : l.toks[0].text;
        auto i32 = [&](int32_t& v) { v = int32_t(intArg(l, 1, INT32_MIN, INT32_MAX, f)); };
        auto flt = [&](float& v) { v = floatArg(l, 1, f); };
        // Sixteen is the number of note and instrument pairs that a pattern cell has room for.
        if (f == "noteColumns") t.noteColumns = uint8_t(intArg(l, 1, 0, 16, f));
        else if (f == "voiceCount") t.voiceCount = int8_t(intArg(l, 1, 0, 16, f));
        else if (f == "cutoff") flt(t.cutoff);
        else if (f == "cutoffSlide") flt(t.cutoffSlide);
        else if (f == "pan") flt(t.pan);
        else if (f == "filterType") i32(t.filterType);
        else if (f == "resonance") i32(t.resonance);
        else if (f == "reverbSend") flt(t.reverbSend), reverbSendLocs_[index] = at(l, 0);
        else if (f == "delaySend") i32(t.delaySend);
        else if (f == "lfoEnabled") t.lfoEnabled = flagArg(l, 1, f);
        else if (f == "lfoRate") flt(t.lfoRate), lfoField = at(l, 0);
        else if (f == "lfoDepth") flt(t.lfoDepth), lfoField = at(l, 0);
        else if (f == "chorusEnabled") t.chorusEnabled = flagArg(l, 1, f);
        else if (f == "chorusInputGain") flt(t.chorusInputGain), chorusField = at(l, 0);
        else if (f == "chorusPhaseOffset") flt(t.chorusPhaseOffset), chorusField = at(l, 0);
        else if (f == "chorusRate") flt(t.chorusRate), chorusField = at(l, 0);
        else if (f == "chorusDepth") flt(t.chorusDepth), chorusField = at(l, 0);
        else if (f == "chorusFeedback") flt(t.chorusFeedback), chorusField = at(l, 0);
        else if (f == "chorusDelay") i32(t.chorusDelay), chorusField = at(l, 0);
        else
            fail(l, 0,
                 "expected a track field (noteColumns, voiceCount, cutoff, cutoffSlide, pan, filterType, resonance, "
                 "reverbSend, delaySend, lfoEnabled, lfoRate, lfoDepth, chorusEnabled, chorusInputGain, "
                 "chorusPhaseOffset, chorusRate, chorusDepth, chorusFeedback, chorusDelay) or 'end', found " +
                     shown(l.toks[0]));
        once(seen, l);
        noMore(l, 2);
    }
    // Settings for a switched-off effect are refused, and the writer omits them in that case so
    // that its text can be read back.
    if (lfoField && !t.lfoEnabled) fail(*lfoField, "lfoRate and lfoDepth need lfoEnabled in this track");
    if (chorusField && !t.chorusEnabled) fail(*chorusField, "chorus fields need chorusEnabled in this track");
    tracks_[index] = {t, at(opener, 1)};
}

// Shared by slot and instrument blocks. False means the line is some other field and nothing was
// done with it. On true the repeat and end-of-line checks are done, so the caller must not call
// once again for the line.
bool Parser::parseSlotField(const Line& l, int index, std::map<std::string, int>& seen) {
    const std::string& f = l.toks[0].quoted ? std::string() : l.toks[0].text;
    if (f == "defaultLevel") defaultLevel_[size_t(index)] = floatArg(l, 1, f);
    else if (f == "rowSync") rowSync_[size_t(index)] = flagArg(l, 1, f);
    else if (f == "rowSyncRows") rowSyncRows_[size_t(index)] = int16_t(intArg(l, 1, INT16_MIN, INT16_MAX, f));
    else return false;
    extrasLocs_.push_back(at(l, 0));
    once(seen, l);
    noMore(l, 2);
    return true;
}

// Gives the per-slot settings for a number that has no instrument; run refuses it when an
// instrument with that number exists.
void Parser::parseSlot(const Line& opener, int index) {
    std::map<std::string, int> seen;
    for (;;) {
        const Line& l = nextLine("slot block", opener);
        if (isEnd(l)) return noMore(l, 1);
        if (!parseSlotField(l, index, seen))
            fail(l, 0, "expected defaultLevel, rowSync, rowSyncRows or 'end', found " + shown(l.toks[0]));
    }
}

void Parser::parseInstrument(const Line& opener, int index) {
    InstrumentSrc ins;
    ins.loc = at(opener, 1);
    // Also handed to parseSlotField, so a repeated slot setting inside the instrument is caught by
    // the same record.
    std::map<std::string, int> seen;
    for (;;) {
        const Line& l = nextLine("instrument block", opener);
        if (isEnd(l)) {
            noMore(l, 1);
            break;
        }
        const std::string& f = l.toks[0].quoted ? std::string() : l.toks[0].text;
        if (f == "kind") {
            ins.desc.kind = uint8_t(intArg(l, 1, 0, 255, f));
            ins.kindGiven = true;
            ins.kindLoc = at(l, 1);
        } else if (f == "sampleFormat") {
            ins.desc.sampleFormat = uint8_t(intArg(l, 1, 0, 255, f));
        } else if (f == "patch") {
            noMore(l, 1);
            // Noted before the nested block is read, so a second patch is refused at its opening
            // line.
            once(seen, l);
            // Fills in the defaults first, and parsePatch then changes the fields the source
            // names.
            ins.desc.patch = defaultPatch();
            ins.havePatch = true;
            parsePatch(l, ins.desc.patch);
            continue;
        } else if (f == "zone") {
            int z = int(intArg(l, 1, 0, 15, "zone number"));
            noMore(l, 2);
            if (ins.zones.count(z)) fail(l, 1, "zone " + std::to_string(z) + " is defined twice");
            ZoneSrc zone;
            zone.loc = at(l, 1);
            parseZone(l, zone);
            ins.zones[z] = std::move(zone);
            continue;
        } else if (parseSlotField(l, index, seen)) {
            continue;
        } else {
            fail(l, 0,
                 "expected an instrument field (kind, sampleFormat, defaultLevel, rowSync, rowSyncRows, patch, zone) "
                 "or 'end', found " + shown(l.toks[0]));
        }
        once(seen, l);
        noMore(l, 2);
    }
    // Without an explicit kind, a patch block implies kind 1 and its absence kind 0.
    if (!ins.kindGiven) ins.desc.kind = ins.havePatch ? 1 : 0;
    // A patch is present exactly when kind is not 0. The writer prints patches by the same rule.
    if (ins.desc.kind == 0 && ins.havePatch)
        fail(ins.kindGiven ? ins.kindLoc : ins.loc, "an instrument of kind 0 has no patch; remove the patch block");
    if (ins.desc.kind != 0 && !ins.havePatch)
        fail(ins.kindGiven ? ins.kindLoc : ins.loc,
             "expected a patch block for an instrument of kind " + std::to_string(ins.desc.kind));
    // Runs after 'end', when sampleFormat has its final value. Building a zone as soon as it was
    // read would use a format that could still change.
    resolveZones(ins);
    instruments_[index] = std::move(ins);
}

void Parser::parsePatch(const Line& opener, Patch& p) {
    std::map<std::string, int> seen;
    // The glide is stored twice, as a float and as a scaled integer. These flags show which of the
    // two must be derived after the block.
    bool stepGiven = false, speedGiven = false;
    Loc speedLoc;
    for (;;) {
        const Line& l = nextLine("patch block", opener);
        if (isEnd(l)) {
            noMore(l, 1);
            break;
        }
        const std::string& f = l.toks[0].quoted ? std::string() : l.toks[0].text;
        // Stores one float at a byte offset. Unlike the lambdas of the other blocks, the ones here
        // check the end of the line themselves, because fields of this block differ in their
        // number of values.
        auto flt = [&](size_t off) {
            putF(p, off, floatArg(l, 1, f));
            noMore(l, 2);
        };
        // Takes four floats in storage order, 4 bytes apart: attack, decay, sustain, release.
        auto env = [&](size_t off) {
            putF(p, off, floatArg(l, 1, "attack"));
            putF(p, off + 4, floatArg(l, 2, "decay"));
            putF(p, off + 8, floatArg(l, 3, "sustain"));
            putF(p, off + 12, floatArg(l, 4, "release"));
            noMore(l, 5);
        };
        // Returns the position of the name in the list, which is the index modCell expects. The
        // message is built only once no name has matched.
        auto modName = [&](size_t i, const char* const* names, int count, const char* what) {
            const Tok& t = arg(l, i, what);
            for (int k = 0; k < count; ++k)
                if (!t.quoted && t.text == names[k]) return k;
            std::string list;
            for (int k = 0; k < count; ++k) list += (k ? ", " : "") + std::string(names[k]);
            fail(l, i, std::string("expected ") + what + " (" + list + "), found " + shown(t));
        };
        if (f == "mod") {
            int row = modName(1, ModRows, 4, "a matrix row");
            int column = modName(2, ModColumns, 8, "a matrix column");
            // Sets one cell and leaves the others as they are, at their default or as set by an
            // earlier line.
            putF(p, modCell(row, column), floatArg(l, 3, "cell value"));
            noMore(l, 4);
            continue;
        }
        if (f == "modRow") {
            int row = modName(1, ModRows, 4, "a matrix row");
            // The eight values are tokens 2 to 9, after the keyword and the row name, which makes
            // ten tokens in all.
            for (int c = 0; c < 8; ++c) putF(p, modCell(row, c), floatArg(l, size_t(2 + c), ModColumns[c]));
            noMore(l, 10);
            continue;
        }
        if (f == "wave1" || f == "wave2") {
            p[f == "wave1" ? OffWave1 : OffWave2] = uint8_t(namedArg(l, 1, WaveNames, 0, 255, "a waveform"));
            noMore(l, 2);
        } else if (f == "shape1") flt(OffShape1);
        else if (f == "shape2") flt(OffShape2);
        else if (f == "detuneA") flt(OffDetuneA);
        else if (f == "detuneB") flt(OffDetuneB);
        else if (f == "filterCutoff") flt(OffFilterCutoff);
        else if (f == "filterResonance") flt(OffFilterResonance);
        else if (f == "filterMode") {
            // The mode is a signed byte kept in an unsigned record: -1 is stored as 255, and the
            // writer casts it back before printing.
            p[OffFilterMode] = uint8_t(int8_t(namedArg(l, 1, FilterModeNames, -128, 127, "a filter mode")));
            noMore(l, 2);
        } else if (f == "env1") env(OffEnv1);
        else if (f == "env2") env(OffEnv2);
        else if (f == "modEnv1") env(OffModEnv1);
        else if (f == "modEnv2") env(OffModEnv2);
        else if (f == "lfo1Speed") flt(OffLfo1Speed);
        else if (f == "lfo2Speed") flt(OffLfo2Speed);
        else if (f == "lfo1Rate" || f == "lfo2Rate") {
            // The rate is a signed number; the casts keep its 32 bits for putU32.
            putU32(p, f == "lfo1Rate" ? OffLfo1Rate : OffLfo2Rate, uint32_t(int32_t(intArg(l, 1, INT32_MIN, INT32_MAX, f))));
            noMore(l, 2);
        } else if (f == "subLevel") flt(OffSubLevel);
        else if (f == "subEnabled") {
            p[OffSubEnabled] = flagArg(l, 1, f);
            noMore(l, 2);
        } else if (f == "glideSpeed") {
            flt(OffGlideSpeed);
            speedGiven = true;
            speedLoc = at(l, 1);
        } else if (f == "glideStep") {
            putI64(p, OffGlideStep, intArg(l, 1, INT64_MIN, INT64_MAX, f));
            noMore(l, 2);
            stepGiven = true;
        } else if (f == "outputGain") flt(OffOutputGain);
        else if (f == "shaperAmount") flt(OffShaperAmount);
        else
            fail(l, 0,
                 "expected a patch field (wave1, wave2, shape1, shape2, detuneA, detuneB, filterCutoff, "
                 "filterResonance, filterMode, env1, env2, modEnv1, modEnv2, lfo1Speed, lfo1Rate, lfo2Speed, "
                 "lfo2Rate, mod, modRow, subLevel, subEnabled, glideSpeed, glideStep, outputGain, shaperAmount) "
                 "or 'end', found " + shown(l.toks[0]));
        once(seen, l);
    }
    // The step is the speed times 2^32, so a step of 1073741824 gives a speed of 0.25. If both are
    // given, both are kept as written; if neither is, both stay 0.
    if (stepGiven && !speedGiven) putF(p, OffGlideSpeed, float(double(getI64(p, OffGlideStep)) / 4294967296.0));
    if (speedGiven && !stepGiven) {
        double step = double(getF(p, OffGlideSpeed)) * 4294967296.0;
        // Phrased as a negation so that NaN fails as well. The bounds lie just inside the 64-bit
        // range of about 9.22e18, which the cast below requires.
        if (!(step > -9.2e18 && step < 9.2e18)) fail(speedLoc, "glideSpeed is too large to give a glideStep");
        // The cast drops the fraction. A speed of 0.5 gives 2147483648.
        putI64(p, OffGlideStep, int64_t(step));
    }
}

// Parses the rest of a sample, left or right line. Files are not opened here; that happens in
// resolveZones, once the whole instrument block is known.
BlockSpec Parser::parseBlockSpec(const Line& l, bool allowGsmFile) {
    BlockSpec spec;
    spec.loc = at(l, 0);
    const Tok& src = arg(l, 1, "a sample source (file, gsm-file or generate)");
    size_t i = 2;
    if (!src.quoted && src.text == "file") {
        spec.kind = BlockSpec::File;
        spec.path = stringArg(l, i++, "a file path");
    } else if (!src.quoted && src.text == "gsm-file") {
        // A sample line covers both channels, while a gsm-file holds one, so it needs left or
        // right.
        if (!allowGsmFile) fail(l, 1, "a gsm-file is one channel; use 'left' or 'right'");
        spec.kind = BlockSpec::GsmFile;
        spec.path = stringArg(l, i++, "a file path");
        noMore(l, i);
        // Returns before the optional raw or gsm word, because the bytes are used as they are and
        // there is nothing to encode.
        return spec;
    } else if (!src.quoted && src.text == "generate") {
        spec.kind = BlockSpec::Generate;
        // One round per generator. Terms joined with '+' are mixed by generate, for example "sine
        // freq=100 + noise seconds=0.1".
        for (;;) {
            const Tok& k = arg(l, i, "a generator (sine, saw, square, noise)");
            if (k.quoted || (k.text != "sine" && k.text != "saw" && k.text != "square" && k.text != "noise"))
                fail(l, i, "expected a generator (sine, saw, square, noise), found " + shown(k));
            GenTerm term;
            term.kind = k.text;
            ++i;
            // Settings are recognized by their '='. The first token without one ends the term and
            // is then tested for '+', raw or gsm.
            while (i < l.toks.size() && !l.toks[i].quoted && l.toks[i].text.find('=') != std::string::npos) {
                const Tok& kv = l.toks[i];
                size_t eq = kv.text.find('=');
                std::string key = kv.text.substr(0, eq);
                // Makes a token of its own from the part after '=', so that errors point at the
                // value: for "amp=x" at column 10 that is column 14.
                Tok value{kv.text.substr(eq + 1), kv.col + int(eq) + 1, false, false};
                Loc vloc{l.number, value.col};
                // The value is read as a float and then widened, so 0.1 is the nearest float and
                // not the nearest double. Infinity and NaN are refused along with values outside
                // the limits.
                auto num = [&](double& d, double lo, double hi) {
                    float f = floatValue(value, key, vloc);
                    if (!std::isfinite(f) || f < lo || f > hi)
                        fail(vloc, key + " out of range (" + formatSourceFloat(float(lo)) + ".." +
                                       formatSourceFloat(float(hi)) + "): " + value.text);
                    d = f;
                };
                if (key == "seconds") num(term.seconds, 0, 60);
                else if (key == "freq") num(term.freq, 0, 22050);
                else if (key == "freqEnd") num(term.freqEnd, 0, 22050);
                else if (key == "pitchDecay") num(term.pitchDecay, 0, 60);
                else if (key == "amp") num(term.amp, -1e6, 1e6);
                else if (key == "attack") num(term.attack, 0, 60);
                else if (key == "decay") num(term.decay, 0, 60);
                else if (key == "lowpass") num(term.lowpass, 0, 22050);
                else if (key == "highpass") num(term.highpass, 0, 22050);
                else if (key == "seed") term.seed = uint32_t(intValue(value, 0, UINT32_MAX, key, vloc));
                else
                    fail(l, i,
                         "expected a generator setting (seconds, freq, freqEnd, pitchDecay, amp, attack, decay, "
                         "lowpass, highpass, seed), found '" + key + "'");
                ++i;
            }
            spec.terms.push_back(term);
            // The plus sign must stand apart, since the lexer does not split words at it.
            if (i < l.toks.size() && !l.toks[i].quoted && l.toks[i].text == "+") {
                ++i;
                continue;
            }
            break;
        }
    } else {
        fail(l, 1, "expected a sample source (file, gsm-file or generate), found " + shown(src));
    }
    if (i < l.toks.size()) {
        const Tok& e = l.toks[i];
        // Without either word the samples are stored raw.
        if (!e.quoted && e.text == "raw") spec.gsm = false;
        else if (!e.quoted && e.text == "gsm") spec.gsm = true;
        else fail(l, i, "expected raw, gsm or end of line, found " + shown(e));
        ++i;
    }
    noMore(l, i);
    return spec;
}

void Parser::parseZone(const Line& opener, ZoneSrc& z) {
    z.zone.present = true;
    // Note 48 is C-4 by the naming in noteName, used when the zone gives no rootKey.
    z.zone.rootKey = 48;
    std::map<std::string, int> seen;
    for (;;) {
        const Line& l = nextLine("zone block", opener);
        if (isEnd(l)) return noMore(l, 1);
        const std::string& f = l.toks[0].quoted ? std::string() : l.toks[0].text;
        if (f == "sample" || f == "left" || f == "right") {
            // The two forms exclude each other in either order. A right line before left is
            // accepted; a right line without left is reported by resolveZones.
            if (f != "sample" && seen.count("sample")) fail(l, 0, "'" + f + "' after 'sample', which gives both channels");
            if (f == "sample" && (seen.count("left") || seen.count("right")))
                fail(l, 0, "'sample' after 'left' or 'right'; use one form");
            once(seen, l);
            // The second argument permits gsm-file for the one-channel forms only.
            BlockSpec spec = parseBlockSpec(l, f != "sample");
            (f == "sample" ? z.both : f == "left" ? z.left : z.right) = std::move(spec);
            continue;
        }
        auto i32 = [&](int32_t& v) { v = int32_t(intArg(l, 1, INT32_MIN, INT32_MAX, f)); };
        auto flt = [&](float& v) { v = floatArg(l, 1, f); };
        if (f == "rootKey") {
            const Tok& t = arg(l, 1, "a root key");
            auto note = t.quoted ? std::nullopt : parseNoteName(t.text);
            // A note name is tried first, then a number from -128 to 127. They cannot be confused,
            // since a note name starts with a letter.
            z.zone.rootKey = note ? int8_t(*note) : int8_t(intValue(t, -128, 127, "a root key (C-4 or a number)", at(l, 1)));
        } else if (f == "fineTune") z.zone.fineTune = int8_t(intArg(l, 1, -128, 127, f));
        else if (f == "loopMode") z.zone.loopMode = int8_t(namedArg(l, 1, LoopModeNames, -128, 127, "a loop mode"));
        else if (f == "loopStart") i32(z.zone.loopStart);
        else if (f == "loopEnd") i32(z.zone.loopEnd);
        else if (f == "length") {
            z.zone.length = uint32_t(intArg(l, 1, 0, UINT32_MAX, f));
            // From now on the length is a demand on the samples and no longer derived from them.
            z.lengthGiven = true;
        } else if (f == "level") flt(z.zone.level);
        else if (f == "filterDecay") flt(z.zone.filterDecay);
        else if (f == "channels") {
            z.zone.channels = uint8_t(intArg(l, 1, 0, 255, f));
            z.channelsGiven = true;
            z.channelsLoc = at(l, 1);
        } else
            fail(l, 0,
                 "expected a zone field (rootKey, fineTune, loopMode, loopStart, loopEnd, length, level, filterDecay, "
                 "channels, sample, left, right) or 'end', found " + shown(l.toks[0]));
        once(seen, l);
        noMore(l, 2);
    }
}

// Mixes the terms in double precision and converts to 16 bits at the end. The result depends on
// nothing but the settings and the rate, noise included, as that comes from the seed.
std::vector<int16_t> Parser::generate(const BlockSpec& spec, int rate) {
    size_t total = 0;
    // The longest term sets the total; shorter ones add nothing after their end. 0.5 seconds at
    // 22050 give 11025 samples.
    for (const auto& t : spec.terms) total = std::max(total, size_t(t.seconds * rate));
    std::vector<double> acc(total, 0.0);
    const double twoPi = 6.283185307179586;
    for (const auto& t : spec.terms) {
        size_t n = size_t(t.seconds * rate);
        double freqEnd = std::isnan(t.freqEnd) ? t.freq : t.freqEnd;
        double phase = 0, low = 0, high = 0;
        // The shift-and-xor generator below would stay at 0 forever if it started there, so a seed
        // of 0 is replaced.
        uint32_t rng = t.seed ? t.seed : 0x9E3779B9u;
        // Smoothing factors for one-pole filters. A higher cutoff brings the factor nearer to 1,
        // where the filter follows its input.
        double aLow = t.lowpass > 0 ? 1.0 - std::exp(-twoPi * t.lowpass / rate) : 1.0;
        double aHigh = t.highpass > 0 ? 1.0 - std::exp(-twoPi * t.highpass / rate) : 0.0;
        for (size_t k = 0; k < n; ++k) {
            double time = double(k) / rate;
            double x;
            if (t.kind == "noise") {
                // The state keeps its 32 bits between samples, and the order and distances of
                // these shifts define the noise. Changing them would change the sound of existing
                // sources.
                rng ^= rng << 13;
                rng ^= rng >> 17;
                rng ^= rng << 5;
                // The top 24 bits divided by 2^23, minus 1, give values from -1 up to just under
                // 1.
                x = double(rng >> 8) / 8388608.0 - 1.0;
            } else if (t.kind == "sine") {
                x = std::sin(twoPi * phase);
            } else if (t.kind == "saw") {
                // Phase runs from 0 to 1, so the saw starts at -1 and climbs.
                x = 2.0 * phase - 1.0;
            } else {
                x = phase < 0.5 ? 1.0 : -1.0;
            }
            // The pitch moves exponentially from freq to freqEnd. From 200 to 50 with pitchDecay
            // 0.05, it is about 105 after 0.05 seconds. A pitchDecay of 0 uses freqEnd from the
            // first sample.
            double f = freqEnd + (t.freq - freqEnd) * (t.pitchDecay > 0 ? std::exp(-time / t.pitchDecay) : 0.0);
            // Advanced after the wave value is taken, so the first sample has phase 0.
            // Accumulating steps, instead of multiplying time by frequency, keeps the wave
            // continuous while the pitch changes.
            phase += f / rate;
            phase -= std::floor(phase);
            if (t.lowpass > 0) {
                low += aLow * (x - low);
                x = low;
            }
            if (t.highpass > 0) {
                // The high pass is the signal minus its own low-passed copy. It works on the
                // output of the low pass when both are on.
                high += aHigh * (x - high);
                x -= high;
            }
            // A linear rise over the attack time. The decay below counts from the start of the
            // sound, so it already acts during the attack.
            double env = (t.attack > 0 && time < t.attack) ? time / t.attack : 1.0;
            if (t.decay > 0) env *= std::exp(-time / t.decay);
            acc[k] += t.amp * 32767.0 * env * x;
        }
    }
    std::vector<int16_t> out(total);
    // Limited only after mixing, so terms may exceed the range and cancel each other. The limits
    // are symmetric, so -32768 does not occur, and the cast cuts off the fraction.
    for (size_t k = 0; k < total; ++k) out[k] = int16_t(std::clamp(acc[k], -32767.0, 32767.0));
    return out;
}

// Reads and decodes one sound file, with relative paths taken from the directory of the song. The
// sample rate stated in the file is not looked at.
void Parser::loadFile(const BlockSpec& spec, std::vector<std::vector<int16_t>>& channels) {
    fs::path p = fs::path(spec.path);
    if (p.is_relative()) p = base_ / p;
    std::vector<uint8_t> bytes;
    std::string error;
    // Failures are reported at the line that names the file, not inside the sound file.
    if (!readFile(p.string(), bytes, error)) fail(spec.loc, error);
    if (!decodeSound(std::move(bytes), channels, error)) fail(spec.loc, p.string() + " " + error);
}

void Parser::resolveZones(InstrumentSrc& ins) {
    const uint8_t format = ins.desc.sampleFormat;
    // Generators run at this rate. Writer::run uses the same rule for the rate it puts into WAV
    // headers.
    const int rate = format == 3 ? 44100 : 22050;
    for (auto& [zi, z] : ins.zones) {
        ZoneDesc& zone = z.zone;
        // Also catches a zone that has just a right line.
        if (!z.both && !z.left) fail(z.loc, "zone " + std::to_string(zi) + " needs a sample (sample or left)");
        struct Built {
            SampleBlockDesc block;
            // Compared with the zone's length further down, and the source of that length when
            // none is given.
            size_t count = 0;  // stored samples the block carries
            bool exact = true;  // count must match the zone's length (false for kept GSM bytes)
            Loc loc;
        };
        auto fromSamples = [&](std::vector<int16_t> samples, bool gsm, Loc loc) {
            Built b;
            b.loc = loc;
            // Taken before the samples are moved away or encoded, after which the original count
            // could not be read off the block.
            b.count = samples.size();
            if (gsm) {
                b.block.compressed = true;
                b.block.gsm = encodeGsm(samples);
            } else {
                b.block.raw = std::move(samples);
            }
            return b;
        };
        auto buildOne = [&](const BlockSpec& spec, int channel, std::vector<Built>& outBlocks) {
            if (spec.kind == BlockSpec::GsmFile) {
                fs::path p = fs::path(spec.path);
                if (p.is_relative()) p = base_ / p;
                Built b;
                b.loc = spec.loc;
                std::string error;
                if (!readFile(p.string(), b.block.gsm, error)) fail(spec.loc, error);
                // Compared before the division below, so that no block count is derived from an
                // oversized file.
                if (b.block.gsm.size() > size_t(INT32_MAX)) fail(spec.loc, p.string() + " is too large");
                b.block.compressed = true;
                // Whole GSM blocks only; a partial block at the end adds nothing to the count.
                b.count = b.block.gsm.size() / GsmBlockBytes * GsmBlockSamples;
                // Compressed audio comes in whole blocks, so its count can differ from a length
                // that is not a multiple of the block size.
                b.exact = false;
                outBlocks.push_back(std::move(b));
            } else if (spec.kind == BlockSpec::Generate) {
                outBlocks.push_back(fromSamples(generate(spec, rate), spec.gsm, spec.loc));
            } else {
                std::vector<std::vector<int16_t>> channels;
                loadFile(spec, channels);
                // -1 stands for a sample line, which takes each channel of the file. A stereo file
                // then yields two blocks.
                if (channel < 0) {
                    for (auto& c : channels) outBlocks.push_back(fromSamples(std::move(c), spec.gsm, spec.loc));
                } else {
                    // A left or right line takes its own side of a stereo file, while a mono file
                    // serves either side.
                    size_t c = channels.size() == 2 ? size_t(channel) : 0;
                    outBlocks.push_back(fromSamples(std::move(channels[c]), spec.gsm, spec.loc));
                }
            }
        };
        std::vector<Built> blocks;
        if (z.both) {
            buildOne(*z.both, -1, blocks);
        } else {
            buildOne(*z.left, 0, blocks);
            if (z.right) buildOne(*z.right, 1, blocks);
        }
        // There are one or two blocks here: decodeSound admits at most two channels, and the other
        // sources give one each.
        const bool stereo = blocks.size() == 2;
        if (z.channelsGiven) {
            // A given channels value is checked and kept. Without a right channel whatever is not
            // 2 passes, so an unusual stored value such as 0 comes back unchanged.
            if (zone.channels == 2 && !stereo)
                fail(z.channelsLoc, "channels 2 needs a right channel (a 'right' line or a stereo file)");
            if (zone.channels != 2 && stereo)
                fail(z.channelsLoc, "the zone has two channels; channels must be 2");
        } else {
            zone.channels = stereo ? 2 : 1;
        }
        if (!z.lengthGiven) {
            uint64_t count = blocks[0].count;
            // The length equals the sample count in format 3 and is twice the count in the others:
            // 1000 samples give 1000 or 2000. The sum is done in 64 bits so the limit can be
            // tested before narrowing.
            uint64_t length = format == 3 ? count : 2 * count;
            if (length > UINT32_MAX) fail(blocks[0].loc, "the sample is too long for a zone");
            zone.length = uint32_t(length);
        }
        // The same function is used by the writer to decide how many samples a raw block must
        // hold.
        const size_t need = storedSampleCount(zone.length, format);
        // Tests each channel, so the left and right samples must also agree in number. Blocks read
        // from a gsm-file are exempt.
        for (const Built& b : blocks)
            if (b.exact && b.count != need)
                fail(b.loc, "the sample has " + std::to_string(b.count) + " samples; the zone length " +
                                std::to_string(zone.length) + " needs " + std::to_string(need));
        // The blocks are moved out after the checks above have finished with them.
        zone.left = std::move(blocks[0].block);
        if (stereo) zone.right = std::move(blocks[1].block);
        ins.desc.zones[size_t(zi)] = zone;
    }
}

// Checks row numbers only and keeps the rest of each line for buildPatterns. Rows that are left
// out stay empty.
void Parser::parsePattern(const Line& opener, int index, int rows) {
    PatternSrc p;
    p.rows = rows;
    p.loc = at(opener, 1);
    int lastRow = -1;
    for (;;) {
        const Line& l = nextLine("pattern block", opener);
        if (isEnd(l)) {
            noMore(l, 1);
            break;
        }
        const Tok& r = l.toks[0];
        if (r.quoted || r.bar || !std::isdigit(static_cast<unsigned char>(r.text[0])))
            fail(l, 0, "expected a row number or 'end', found " + shown(r));
        int row = int(intValue(r, 0, rows - 1, "row number", at(l, 0)));
        // Rows must ascend, which rules out repeats as well as disorder. Starting lastRow at -1
        // lets row 0 come first.
        if (row <= lastRow)
            fail(l, 0, "expected a row after row " + std::to_string(lastRow) + ", found row " + std::to_string(row));
        lastRow = row;
        // Stores a copy of the line, whose tokens buildPatterns later points into.
        p.rowLines.push_back({row, l});
    }
    patterns_[index] = std::move(p);
}

// Fills one 38-byte cell: 16 note and instrument pairs in bytes 0 to 31, volume in 32, pan in 33,
// then two effects of type and parameter. Fields are matched by position, and those left off at
// the end keep the values from emptyCell.
void Parser::buildCell(const std::vector<const Tok*>& seg, int noteColumns, const Line& l,
                       std::array<uint8_t, 38>& cell) {
    size_t k = 0;
    auto loc = [&](const Tok* t) { return Loc{l.number, t->col}; };
    // Dots give the value passed as empty; otherwise exactly two hex digits are required, so a
    // single digit is an error.
    auto hexByte = [&](const Tok* t, const char* what, uint8_t empty) -> uint8_t {
        if (allDots(t->text) && !t->quoted) return empty;
        const std::string& s = t->text;
        if (t->quoted || s.size() != 2 || !std::isxdigit(static_cast<unsigned char>(s[0])) ||
            !std::isxdigit(static_cast<unsigned char>(s[1])))
            fail(loc(t), std::string("expected ") + what + " (two hex digits or '..'), found " + shown(*t));
        return uint8_t(std::stoul(s, nullptr, 16));
    };
    // The track's noteColumns decides where the volume stands in the text. With two columns,
    // tokens 0 to 3 are pairs and token 4 is the volume.
    for (int c = 0; c < noteColumns; ++c) {
        if (k < seg.size()) {
            const Tok* t = seg[k++];
            const std::string& s = t->text;
            if (t->quoted) fail(loc(t), "expected a note (C-4, ===, ... or $XX), found a string");
            uint8_t note;
            // Below 120 a note byte is a pitch. 120 is written "===" and 121 is the blank, while
            // other bytes need the $XX form, such as $7A for 122.
            if (allDots(s)) note = 121;
            else if (s == "===") note = 120;
            else if (auto n = parseNoteName(s)) note = uint8_t(*n);
            else if (s.size() == 3 && s[0] == '$' && std::isxdigit(static_cast<unsigned char>(s[1])) &&
                     std::isxdigit(static_cast<unsigned char>(s[2])))
                note = uint8_t(std::stoul(s.substr(1), nullptr, 16));
            else
                fail(loc(t), "expected a note (C-4, C#4, ===, ... or $XX), found " + shown(*t));
            cell[size_t(2 * c)] = note;
        }
        if (k < seg.size()) cell[size_t(2 * c + 1)] = hexByte(seg[k++], "an instrument", 255);
    }
    if (k < seg.size()) cell[32] = hexByte(seg[k++], "a volume", 255);
    if (k < seg.size()) cell[33] = hexByte(seg[k++], "a pan", 255);
    for (int e = 0; e < 2; ++e) {
        if (k >= seg.size()) break;
        const Tok* t = seg[k++];
        const std::string& s = t->text;
        if (t->quoted) fail(loc(t), "expected an effect (Name:PP or '.'), found a string");
        // Leaves type and parameter at 0, and the second effect is still read from the next token.
        if (allDots(s)) continue;
        size_t colon = s.find(':');
        // Without a colon this is the whole text, and the parameter then stays 0.
        std::string name = s.substr(0, colon);
        int type;
        // A known name comes first, then a decimal type number. The all-digits test keeps signs
        // and hex prefixes out of the number.
        if (auto v = valueOf(EffectNames, name)) {
            type = *v;
        } else if (!name.empty() && std::all_of(name.begin(), name.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
            Tok nt{name, t->col, false, false};
            type = int(intValue(nt, 0, 255, "an effect type", loc(t)));
        } else {
            fail(loc(t), "expected an effect (" + listNames(EffectNames) + ", a type number, or '.'), found " + shown(*t));
        }
        int param = 0;
        if (colon != std::string::npos) {
            std::string ps = s.substr(colon + 1);
            if (ps.size() != 2 || !std::isxdigit(static_cast<unsigned char>(ps[0])) ||
                !std::isxdigit(static_cast<unsigned char>(ps[1])))
                fail(Loc{l.number, t->col + int(colon) + 1},
                     "expected an effect parameter (two hex digits) after ':', found '" + ps + "'");
            param = int(std::stoul(ps, nullptr, 16));
        }
        // The first effect uses bytes 34 and 35, the second 36 and 37.
        cell[size_t(34 + 2 * e)] = uint8_t(type);
        cell[size_t(35 + 2 * e)] = uint8_t(param);
    }
    if (k < seg.size())
        fail(loc(seg[k]), "expected '|' or end of line after the second effect, found " + shown(*seg[k]));
}

// The blank values are 121 for notes and 255 for instruments, volume and pan; the effects stay 0.
// All 16 columns are set, also those the track does not use.
std::array<uint8_t, 38> emptyCell() {
    std::array<uint8_t, 38> cell{};
    for (int c = 0; c < 16; ++c) cell[size_t(2 * c)] = 121, cell[size_t(2 * c + 1)] = 255;
    cell[32] = 255;
    cell[33] = 255;
    return cell;
}

// Turns the kept row tokens into cells, now that the tracks are known. The map is sorted and
// dense, so patterns are appended in the order of their numbers.
void Parser::buildPatterns(ImageDesc& out) {
    const size_t tc = size_t(out.trackCount);
    for (auto& [n, src] : patterns_) {
        PatternDesc p;
        p.rows = uint8_t(src.rows);
        // Cells lie row by row, so track t of row r is at r * tc + t. With 4 tracks, row 2, track
        // 1 is cell 9.
        p.cells.assign(size_t(src.rows) * tc, emptyCell());
        for (const auto& [rowNumber, l] : src.rowLines) {
            size_t row = size_t(rowNumber);
            // Guarantees that a bar comes before the first field, so segs is not empty when
            // segs.back() is used below.
            if (l.toks.size() > 1 && !l.toks[1].bar)
                fail(l, 1, "expected '|' after the row number, found " + shown(l.toks[1]));
            std::vector<std::vector<const Tok*>> segs;
            for (size_t i = 1; i < l.toks.size(); ++i) {
                // Each bar opens the segment of the next track. Two bars in a row leave a track
                // with no fields, which stays blank, and so do tracks after the last bar.
                if (l.toks[i].bar) segs.emplace_back();
                else segs.back().push_back(&l.toks[i]);
            }
            for (size_t t = 0; t < segs.size(); ++t) {
                // Surplus bars with nothing behind them are tolerated, so a row may end in a
                // closing bar.
                if (t >= tc) {
                    if (!segs[t].empty())
                        fail(Loc{l.number, segs[t][0]->col},
                             "expected at most " + std::to_string(tc) + " tracks in a row, found more");
                    continue;
                }
                buildCell(segs[t], out.tracks[t].noteColumns, l, p.cells[row * tc + t]);
            }
        }
        out.patterns.push_back(std::move(p));
    }
}

// ---------------------------------------------------------------------------------------------
// Writer

std::string quote(const std::string& s) {
    // Escapes the two characters that the lexer unescapes, so a string comes back from lexSource
    // as it was.
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Builds the text and the sample files in memory, and run puts them on disk at the end. It keeps a
// reference to the image, which must outlive it.
class Writer {
public:
    Writer(const ImageDesc& d, fs::path dir) : d_(d), dir_(std::move(dir)) {}
    bool run(std::string& error);

private:
    const ImageDesc& d_;
    fs::path dir_;
    // The song text so far. Lines are appended in the order in which they will stand in the file.
    std::string s_;
    // File names relative to dir_ with their content; the text refers to the same names.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files_;

    void line(const std::string& text) { s_ += text + "\n"; }
    static std::string f(float v) { return formatSourceFloat(v); }
    static std::string i(int64_t v) { return std::to_string(v); }
    bool block(const SampleBlockDesc& b, size_t count, int rate, const std::string& base, const char* which,
               std::string& error);
    void patch(const Patch& p);
    static std::string cell(const std::array<uint8_t, 38>& c, int noteColumns);
};

// Prints each stored field, defaults included, so the text does not depend on what defaultPatch
// fills in.
void Writer::patch(const Patch& p) {
    line("  patch");
    auto wave = [&](uint8_t w) {
        // A waveform number without a name is printed as a number, which namedArg accepts.
        const char* n = nameOf(WaveNames, w);
        return n ? std::string(n) : i(w);
    };
    auto env = [&](const char* name, size_t off) {
        line(std::string("    ") + name + " " + f(getF(p, off)) + " " + f(getF(p, off + 4)) + " " +
             f(getF(p, off + 8)) + " " + f(getF(p, off + 12)));
    };
    line("    wave1 " + wave(p[OffWave1]));
    line("    wave2 " + wave(p[OffWave2]));
    line("    shape1 " + f(getF(p, OffShape1)));
    line("    shape2 " + f(getF(p, OffShape2)));
    line("    detuneA " + f(getF(p, OffDetuneA)));
    line("    detuneB " + f(getF(p, OffDetuneB)));
    line("    filterCutoff " + f(getF(p, OffFilterCutoff)));
    line("    filterResonance " + f(getF(p, OffFilterResonance)));
    // Read as signed, to undo the cast in parsePatch: a stored 255 prints as -1.
    int mode = int8_t(p[OffFilterMode]);
    const char* modeName = nameOf(FilterModeNames, mode);
    line("    filterMode " + (modeName ? std::string(modeName) : i(mode)));
    env("env1", OffEnv1);
    env("env2", OffEnv2);
    env("modEnv1", OffModEnv1);
    env("modEnv2", OffModEnv2);
    line("    lfo1Speed " + f(getF(p, OffLfo1Speed)));
    line("    lfo1Rate " + i(int32_t(getU32(p, OffLfo1Rate))));
    line("    lfo2Speed " + f(getF(p, OffLfo2Speed)));
    line("    lfo2Rate " + i(int32_t(getU32(p, OffLfo2Rate))));
    // A heading for human readers. It starts with a semicolon, so the lexer skips it.
    line("    ;      row   toShape1 toShape2 toPitch1 toPitch2 toLevel1 toLevel2 toCutoff toResonance");
    for (int r = 0; r < 4; ++r) {
        // Four full rows cover the whole matrix, so no separate mod lines are needed.
        std::string text = std::string("    modRow ") + ModRows[r];
        for (int c = 0; c < 8; ++c) text += " " + f(getF(p, modCell(r, c)));
        line(text);
    }
    line("    subLevel " + f(getF(p, OffSubLevel)));
    line("    subEnabled " + i(p[OffSubEnabled]));
    // Both glide values are printed, which stops the parser from deriving one from the other and
    // losing a pair that does not match exactly.
    line("    glideSpeed " + f(getF(p, OffGlideSpeed)));
    line("    glideStep " + i(getI64(p, OffGlideStep)));
    line("    outputGain " + f(getF(p, OffOutputGain)));
    line("    shaperAmount " + f(getF(p, OffShaperAmount)));
    line("  end");
}

// Emits the source line for one channel and queues its file. The line goes inside the zone block
// that run has open.
bool Writer::block(const SampleBlockDesc& b, size_t count, int rate, const std::string& base, const char* which,
                   std::string& error) {
    std::vector<uint8_t> bytes;
    std::string name;
    if (b.compressed) {
        name = base + "_" + which + ".gsm";
        // Compressed bytes are passed on untouched and named as gsm-file, so reading them back
        // involves no decoding or new encoding.
        bytes = b.gsm;
        line(std::string("    ") + which + " gsm-file " + quote(name));
    } else {
        // The parser makes the same comparison, so a block that fails here would give a source
        // that could not be read back.
        if (b.raw.size() != count) {
            error = "a raw block of " + base + " holds " + std::to_string(b.raw.size()) + " samples; its zone needs " +
                    std::to_string(count);
            return false;
        }
        name = base + "_" + which + ".wav";
        if (!encodeWav(b.raw, rate, bytes, error)) return false;
        line(std::string("    ") + which + " file " + quote(name) + " raw");
    }
    files_.push_back({name, std::move(bytes)});
    return true;
}

// The text form that buildCell reads, with the fields in the same order and the same blank marks.
std::string Writer::cell(const std::array<uint8_t, 38>& c, int noteColumns) {
    std::string s;
    for (int k = 0; k < noteColumns; ++k) {
        uint8_t note = c[size_t(2 * k)], ins = c[size_t(2 * k + 1)];
        // Tested in this order so that noteName sees nothing above 119. 122 becomes "$7A".
        s += note < 120 ? noteName(note) : note == 120 ? "===" : note == 121 ? "..." : "$" + hex2(note);
        s += " ";
        s += ins == 255 ? ".." : hex2(ins);
        s += " ";
    }
    s += c[32] == 255 ? ".." : hex2(c[32]);
    s += " ";
    s += c[33] == 255 ? ".." : hex2(c[33]);
    for (int e = 0; e < 2; ++e) {
        uint8_t type = c[size_t(34 + 2 * e)], param = c[size_t(35 + 2 * e)];
        std::string fx;
        // Blank only when both bytes are 0. Type 0 with parameter 5 is printed as "0:05", so the
        // parameter is not lost.
        if (type == 0 && param == 0) {
            fx = ".";
        } else {
            const char* n = nameOf(EffectNames, type);
            fx = (n ? std::string(n) : std::to_string(type)) + ":" + hex2(param);
        }
        // Pads for alignment. Sixteen is the length of the longest named effect with its
        // parameter, "SetReverbSend:" and two digits. Padding at the end of the cell is removed
        // again below.
        fx.resize(std::max<size_t>(fx.size(), 16), ' ');
        s += " " + fx;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Checks the image as it goes and stops at the first inconsistency. Each such return comes before
// the first write, so it leaves the directory untouched.
bool Writer::run(std::string& error) {
    const int tc = d_.trackCount;
    // The loops below index the track records up to this count, so it must not exceed them.
    if (tc < 1 || size_t(tc) > d_.tracks.size()) {
        error = "the image has " + std::to_string(tc) + " tracks but " + std::to_string(d_.tracks.size()) +
                " track records";
        return false;
    }
    line("qolv-song 1");
    line("; written by qolv-dump --source; compile with qolv-compile");
    line("");
    line("song");
    line("  tempo " + i(d_.tempo));
    line("  rowsPerBeat " + i(d_.rowsPerBeat));
    line("  masterVolume " + f(d_.masterVolume));
    line("  reverbEnabled " + i(d_.reverbEnabled));
    line("  reverbSize " + i(d_.reverbSize));
    line("  reverbDiffusion " + f(d_.reverbDiffusion));
    line("  reverbDamping " + f(d_.reverbDamping));
    // The parser refuses reverbTap and reverbSend lines when reverb is off, so they are printed
    // only when it is on.
    if (d_.reverbEnabled) {
        // The loop takes both lists by one index, and the parser accepts no more than ten pairs.
        if (d_.reverbTapDelay.size() != d_.reverbTapGain.size() || d_.reverbTapDelay.size() > 10) {
            error = "the reverb comb lists are inconsistent";
            return false;
        }
        for (size_t k = 0; k < d_.reverbTapDelay.size(); ++k)
            line("  reverbTap " + i(d_.reverbTapDelay[k]) + " " + f(d_.reverbTapGain[k]));
    }
    line("  delayLengthLeft " + i(d_.delayLengthLeft));
    line("  delayLengthRight " + i(d_.delayLengthRight));
    line("  delayFeedbackLeft " + f(d_.delayFeedbackLeft));
    line("  delayFeedbackRight " + f(d_.delayFeedbackRight));
    line("  instrumentExtras " + i(d_.instrumentExtras));
    line("end");

    for (int t = 0; t < tc; ++t) {
        const TrackDesc& tr = d_.tracks[size_t(t)];
        line("");
        line("track " + i(t));
        line("  noteColumns " + i(tr.noteColumns));
        line("  voiceCount " + i(tr.voiceCount));
        line("  cutoff " + f(tr.cutoff));
        line("  cutoffSlide " + f(tr.cutoffSlide));
        line("  pan " + f(tr.pan));
        line("  filterType " + i(tr.filterType));
        line("  resonance " + i(tr.resonance));
        if (d_.reverbEnabled) line("  reverbSend " + f(tr.reverbSend));
        line("  delaySend " + i(tr.delaySend));
        line("  lfoEnabled " + i(tr.lfoEnabled));
        // These settings are left out when the effect is off, because the parser would refuse
        // them. Their stored values are then not in the text.
        if (tr.lfoEnabled) {
            line("  lfoRate " + f(tr.lfoRate));
            line("  lfoDepth " + f(tr.lfoDepth));
        }
        line("  chorusEnabled " + i(tr.chorusEnabled));
        if (tr.chorusEnabled) {
            line("  chorusInputGain " + f(tr.chorusInputGain));
            line("  chorusPhaseOffset " + f(tr.chorusPhaseOffset));
            line("  chorusRate " + f(tr.chorusRate));
            line("  chorusDepth " + f(tr.chorusDepth));
            line("  chorusFeedback " + f(tr.chorusFeedback));
            line("  chorusDelay " + i(tr.chorusDelay));
        }
        line("end");
    }

    // The slot arrays have 128 entries and the parser numbers instruments up to 127.
    if (d_.instruments.size() > 128) {
        error = "the image has more than 128 instruments";
        return false;
    }
    for (size_t n = 0; n < d_.instruments.size(); ++n) {
        const InstrumentDesc& ins = d_.instruments[n];
        line("");
        line("instrument " + i(int64_t(n)));
        line("  kind " + i(ins.kind));
        line("  sampleFormat " + i(ins.sampleFormat));
        // Left out when the flag is 0, since the parser refuses these fields without it.
        if (d_.instrumentExtras) {
            line("  defaultLevel " + f(d_.defaultLevel[n]));
            line("  rowSync " + i(d_.rowSync[n]));
            line("  rowSyncRows " + i(d_.rowSyncRows[n]));
        }
        if (ins.kind != 0) patch(ins.patch);
        const int rate = ins.sampleFormat == 3 ? 44100 : 22050;
        for (size_t z = 0; z < 16; ++z) {
            const ZoneDesc& zone = ins.zones[z];
            if (!zone.present) continue;
            line("  zone " + i(int64_t(z)));
            // Only 0..119 have note names; -1 or 120, for instance, are printed as numbers.
            line("    rootKey " + (zone.rootKey >= 0 && zone.rootKey < 120 ? noteName(zone.rootKey) : i(zone.rootKey)));
            line("    fineTune " + i(zone.fineTune));
            const char* loop = nameOf(LoopModeNames, zone.loopMode);
            line("    loopMode " + (loop ? std::string(loop) : i(zone.loopMode)));
            line("    loopStart " + i(zone.loopStart));
            line("    loopEnd " + i(zone.loopEnd));
            // Printed explicitly, so the parser checks the samples against it. For GSM blocks it
            // carries the exact length, which the number of blocks alone would not give.
            line("    length " + i(zone.length));
            line("    level " + f(zone.level));
            line("    filterDecay " + f(zone.filterDecay));
            line("    channels " + i(zone.channels));
            char base[32];
            // Instrument and zone number make the name unique: instrument 3, zone 1 gives
            // "i003_z01", to which block adds the channel and the extension.
            std::snprintf(base, sizeof base, "i%03zu_z%02zu", n, z);
            size_t count = storedSampleCount(zone.length, ins.sampleFormat);
            if (!block(zone.left, count, rate, base, "left", error)) return false;
            // The right block is looked at only when the zone says it has two channels.
            if (zone.channels == 2 && !block(zone.right, count, rate, base, "right", error)) return false;
            line("  end");
        }
        line("end");
    }
    if (d_.instrumentExtras) {
        // Begins after the last instrument, because the parser does not allow a slot block for a
        // number that has an instrument.
        for (size_t n = d_.instruments.size(); n < 128; ++n) {
            // Slots that still hold the parser's starting values are skipped; reading the text
            // restores them. The level is compared by its bits.
            if (std::bit_cast<uint32_t>(d_.defaultLevel[n]) == std::bit_cast<uint32_t>(1.0f) && d_.rowSync[n] == 0 &&
                d_.rowSyncRows[n] == 0)
                continue;
            line("");
            line("slot " + i(int64_t(n)));
            line("  defaultLevel " + f(d_.defaultLevel[n]));
            line("  rowSync " + i(d_.rowSync[n]));
            line("  rowSyncRows " + i(d_.rowSyncRows[n]));
            line("end");
        }
    }

    line("");
    std::string order = "order";
    for (size_t k = 0; k < d_.order.size(); ++k) {
        // Starts a new line after 32 entries, so 70 entries become lines of 32, 32 and 6. The k
        // test keeps an empty line from coming first.
        if (k && k % 32 == 0) {
            line(order);
            order = "order";
        }
        order += " " + i(d_.order[k]);
    }
    line(order);
    if (d_.playMatrix.size() < d_.order.size()) {
        error = "the play matrix has fewer rows than the order list";
        return false;
    }
    for (size_t k = 0; k < d_.order.size(); ++k) {
        bool allOn = true;
        // Must be exactly 1, the value the parser fills in. Another nonzero byte makes the
        // position get its own play line so that it is kept.
        for (int t = 0; t < tc; ++t) allOn = allOn && d_.playMatrix[k][size_t(t)] == 1;
        if (allOn) continue;
        std::string text = "play " + i(int64_t(k));
        for (int t = 0; t < tc; ++t) text += " " + i(d_.playMatrix[k][size_t(t)]);
        line(text);
    }

    for (size_t p = 0; p < d_.patterns.size(); ++p) {
        const PatternDesc& pat = d_.patterns[p];
        // The loop below computes cell positions from rows and track count, so the vector has to
        // match their product.
        if (pat.cells.size() != size_t(pat.rows) * size_t(tc)) {
            error = "pattern " + std::to_string(p) + " holds " + std::to_string(pat.cells.size()) + " cells; expected " +
                    std::to_string(size_t(pat.rows) * size_t(tc));
            return false;
        }
        line("");
        line("pattern " + i(int64_t(p)) + " rows " + i(pat.rows));
        for (size_t r = 0; r < pat.rows; ++r) {
            char num[8];
            // Two digits hold up to row 99, hence three for patterns of more than 100 rows.
            // Leading zeros do no harm, as the parser reads these numbers as decimal.
            std::snprintf(num, sizeof num, pat.rows > 100 ? "%03zu" : "%02zu", r);
            std::string text = num;
            for (int t = 0; t < tc; ++t) {
                // A cell has 16 pairs, so a larger count would run into the volume byte and
                // beyond.
                int columns = std::min<int>(d_.tracks[size_t(t)].noteColumns, 16);
                text += " | " + cell(pat.cells[r * size_t(tc) + size_t(t)], columns);
            }
            while (!text.empty() && text.back() == ' ') text.pop_back();
            line(text);
        }
        line("end");
    }

    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) {
        error = "cannot create " + dir_.string() + ": " + ec.message();
        return false;
    }
    // The song text is written last, after the sample files it names, so a failure among those
    // leaves an earlier song.qsong as it was.
    for (auto& [name, bytes] : files_)
        if (!writeFileAtomic((dir_ / name).string(), bytes.data(), bytes.size(), error)) return false;
    return writeFileAtomic((dir_ / "song.qsong").string(), s_.data(), s_.size(), error);
}

}  // namespace

// Assigns desc only after the whole source has been accepted; on failure the caller's image is
// unchanged.
bool readSongSource(const std::string& path, ImageDesc& desc, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, bytes, error)) return false;
    // Samples are looked up beside the song file, or in the current directory when the song comes
    // from standard input. A bare file name has an empty parent, which the next line replaces.
    fs::path base = path == "-" ? fs::path(".") : fs::path(path).parent_path();
    if (base.empty()) base = ".";
    // Counts newlines, plus one for a last line without one: "a\nb" and "a\nb\n" both give 2.
    int lastLine = int(std::count(bytes.begin(), bytes.end(), uint8_t('\n')));
    if (!bytes.empty() && bytes.back() != '\n') ++lastLine;
    try {
        // The lexer runs inside the try block too, since an unclosed string throws the same error
        // type as the parser.
        Parser parser(path, base, lexSource(bytes), lastLine);
        ImageDesc out;
        parser.run(out);
        desc = std::move(out);
        return true;
    } catch (const SourceError& e) {
        // Gives the usual path:line:column: message form, which many editors can jump to.
        error = path + ":" + std::to_string(e.line) + ":" + std::to_string(e.col) + ": " + e.message;
        return false;
    } catch (const std::exception& e) {
        // Other exceptions, such as a failed allocation, have no position in the source, so only
        // the path is given.
        error = path + ": " + e.what();
        return false;
    }
}

// Turns exceptions into the same false-and-error result that the writer's own checks give, so
// callers have one way of failure to handle.
bool writeSongSource(const ImageDesc& desc, const std::string& dir, std::string& error) {
    try {
        Writer writer(desc, fs::path(dir));
        return writer.run(error);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}
