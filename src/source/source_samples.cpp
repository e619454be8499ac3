/*
 * Turns the sample lines of a zone into specs, and later those specs into the zone's sample
 * blocks. readSampleSpec works on tokens alone and opens no file; reading, generating and encoding
 * wait for buildZoneSamples. A file named in the source goes through readSampleFile, which records
 * its path, checks that its real location lies in a permitted folder and only then reads it. The
 * finished blocks settle the zone's channels and length, or are checked against those given,
 * before they are moved into the zone. Problems are thrown through the reader at the place of the
 * line at fault.
 */
#include "source/source_samples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "source/file_io.h"
#include "source/gsm_encode.h"
#include "source/printable.h"
#include "source/sound_bytes.h"
#include "source/source_fields.h"
#include "source/source_float.h"

namespace qolv {

namespace fs = std::filesystem;

// The index i walks along the line: token 1 is the kind of source, each branch moves i past the
// tokens it used, and whatever is left must be one encoding word.
SampleSpec readSampleSpec(const SourceReader& r, const SourceLine& l, bool allowGsmFile) {
    SampleSpec spec;
    spec.loc = r.at(l, 0);
    const std::string sources = std::string(SourceFile) + ", " + SourceGsmFile + " or " + SourceGenerate;
    const SourceToken& src = r.arg(l, 1, "a sample source (" + sources + ")");
    size_t i = 2;
    if (!src.quoted && src.text == SourceFile) {
        spec.kind = SampleSpec::File;
        spec.path = r.stringArg(l, i++, "a file path");
    } else if (!src.quoted && src.text == SourceGsmFile) {
        if (!allowGsmFile)
            r.fail(l, 1, std::string("a gsm-file is one channel; use '") + ZoneLeft + "' or '" + ZoneRight + "'");
        spec.kind = SampleSpec::GsmFile;
        spec.path = r.stringArg(l, i++, "a file path");
        if (i < l.toks.size() && !l.toks[i].quoted && l.toks[i].text == GsmPartial) spec.partial = true, ++i;
        // The bytes of a gsm-file are encoded already, so no encoding word may follow and the line
        // ends here.
        r.noMore(l, i);
        return spec;
    } else if (!src.quoted && src.text == SourceGenerate) {
        spec.kind = SampleSpec::Generate;
        std::string waves;
        for (const char* w : GeneratorWaveNames) waves += (waves.empty() ? "" : ", ") + std::string(w);
        // Each pass reads one term: a wave name, its key=value settings, and a '+' when another
        // term follows. A '+' at the end of the line fails in arg, for want of a generator.
        for (;;) {
            const SourceToken& k = r.arg(l, i, "a generator (" + waves + ")");
            auto wave = std::find_if(std::begin(GeneratorWaveNames), std::end(GeneratorWaveNames),
                                     [&](const char* w) { return !k.quoted && k.text == w; });
            if (wave == std::end(GeneratorWaveNames)) r.fail(l, i, "expected a generator (" + waves + "), found " + SourceReader::shown(k));
            GeneratorTerm term;
            // The position in GeneratorWaveNames becomes the enum value, so the names must stay in
            // the order of GeneratorWave.
            term.wave = GeneratorWave(wave - std::begin(GeneratorWaveNames));
            ++i;
            // The first token without '=' ends the settings; it is left for the '+' test or the
            // encoding word below.
            while (i < l.toks.size() && !l.toks[i].quoted && l.toks[i].text.find('=') != std::string::npos) {
                const SourceToken& kv = l.toks[i];
                size_t eq = kv.text.find('=');
                std::string key = kv.text.substr(0, eq);
                // The text after '=' becomes a token of its own so that the ordinary value readers
                // can take it, with its column counted on from the key: 'ab=5' at column 10 puts
                // the 5 at column 13.
                SourceToken value{kv.text.substr(eq + 1), kv.col + int(eq) + 1, false, false};
                SourceLoc vloc{l.number, value.col};
                const GeneratorSetting* setting = nullptr;
                for (const auto& s : GeneratorSettings)
                    if (key == s.key) setting = &s;
                if (!setting) {
                    std::string keys;
                    for (const auto& s : GeneratorSettings) keys += (keys.empty() ? "" : ", ") + std::string(s.key);
                    r.fail(l, i, "expected a generator setting (" + keys + "), found '" + shortened(key) + "'");
                }
                // A setting without a member pointer is stored as the seed. It is read as an
                // integer because a float would round large values.
                if (!setting->value) {
                    term.seed = uint32_t(r.intValue(value, int64_t(setting->lo), int64_t(setting->hi), key, vloc));
                } else {
                    float f = r.floatValue(value, key, vloc);
                    // A NaN is neither below lo nor above hi, so the two comparisons alone would
                    // let it through.
                    if (!std::isfinite(f) || f < setting->lo || f > setting->hi)
                        r.fail(vloc, key + " out of range (" + formatSourceFloat(float(setting->lo)) + ".." +
                                       formatSourceFloat(float(setting->hi)) + "): " + shortened(value.text));
                    term.*(setting->value) = f;
                }
                ++i;
            }
            spec.terms.push_back(term);
            if (i < l.toks.size() && !l.toks[i].quoted && l.toks[i].text == "+") {
                ++i;
                continue;
            }
            break;
        }
    } else {
        r.fail(l, 1, "expected a sample source (" + sources + "), found " + SourceReader::shown(src));
    }
    // The encoding word is optional; without it the spec keeps gsm false, which is raw.
    if (i < l.toks.size()) {
        const SourceToken& e = l.toks[i];
        if (!e.quoted && e.text == EncodingRaw) spec.gsm = false;
        else if (!e.quoted && e.text == EncodingGsm) spec.gsm = true;
        else r.fail(l, i, std::string("expected ") + EncodingRaw + ", " + EncodingGsm + " or end of line, found " + SourceReader::shown(e));
        ++i;
    }
    r.noMore(l, i);
    return spec;
}

namespace {

// References that the file helpers share during one buildZoneSamples call; it owns nothing and
// must not outlive that call.
struct Context {
    const SourceReader& reader;
    const SampleFiles& files;
    std::vector<std::string>& filesRead;
};

// The path with its symbolic links followed as far as it exists, made absolute and normal.
fs::path realPath(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(p, ec);
    // When the links cannot be resolved, the path is made absolute and normal by its text alone.
    if (ec) real = fs::absolute(p, ec).lexically_normal();
    return real;
}

// Compares whole path components rather than characters: '/a/bc' relative to '/a/b' is '../bc' and
// so lies outside. The folder itself gives '.' and counts as within; an empty result means the two
// paths cannot be related.
bool within(const fs::path& path, const fs::path& folder) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// Why the source may not name the file at `written` (resolved from the source's folder), or ""
// when it may: see SampleFiles.
std::string outsideReason(const SampleFiles& files, const fs::path& written, const fs::path& resolved,
                          const fs::path& real) {
    // Allowed folders come first and are compared with the real path, so an absolute path or a
    // link is accepted when it ends in one of them.
    for (const std::string& allowed : files.allowedFolders)
        if (!allowed.empty() && within(real, realPath(allowed))) return "";
    const std::string folder = files.folder.empty() ? "." : files.folder;
    const std::string where = "; a source names only files in its own folder (" + folder + ") and below";
    const std::string option = ", unless another folder is allowed (--allow-dir)";
    // Refused even when it points into the source's own folder, unless an allowed folder has
    // already accepted it.
    if (written.is_absolute()) return "sample file " + written.string() + " is an absolute path" + where + option;
    const fs::path base = realPath(folder);
    // Compares the paths before links are followed, to tell the two ways out apart: '../x.wav'
    // stops here, while a link inside the folder passes here and stops at the next test if its
    // target lies outside.
    if (!within(fs::absolute(resolved).lexically_normal(), fs::absolute(folder).lexically_normal()))
        return "sample file " + written.string() + " leaves the source's folder" + where + option;
    if (!within(real, base))
        return "sample file " + written.string() + " leads through a symbolic link to " + real.string() +
               ", outside the source's folder" + where + option;
    return "";
}

// Reads a sample file named in the source; fails at loc when it may not or cannot be read.
void readSampleFile(const Context& cx, const std::string& path, SourceLoc loc, std::vector<uint8_t>& bytes,
                    std::string& resolved) {
    const fs::path written = fs::path(path);
    fs::path p = written;
    if (p.is_relative()) p = fs::path(cx.files.folder.empty() ? "." : cx.files.folder) / p;
    resolved = p.string();
    // Recorded before the check and the read, so a file that fails is listed too.
    cx.filesRead.push_back(resolved);
    const fs::path real = realPath(p);
    const std::string outside = outsideReason(cx.files, written, p, real);
    if (!outside.empty()) cx.reader.fail(loc, outside);
    // A caller's own reader is given the path as resolved from the source's folder, the disk
    // reader the real one.
    std::string error;
    // From disk, the file read is the one just checked, its links already followed.
    bool ok = cx.files.read ? cx.files.read(resolved, bytes, error)
                            : readFile(real.string(), bytes, error, MaxSampleFileBytes, "a sample file");
    if (!ok) {
        // The reason names the path as the source gives it, resolved from the source's folder.
        const std::string realName = real.string();
        if (const size_t at = error.find(realName); !cx.files.read && at != std::string::npos)
            error.replace(at, realName.size(), resolved);
        cx.reader.fail(loc, error);
    }
}

void loadFile(const Context& cx, const SampleSpec& spec, std::vector<std::vector<int16_t>>& channels) {
    std::vector<uint8_t> bytes;
    std::string resolved, error;
    readSampleFile(cx, spec.path, spec.loc, bytes, resolved);
    // The reason from decodeSoundBytes is joined after the path to make one sentence.
    if (!decodeSoundBytes(std::move(bytes), channels, error)) cx.reader.fail(spec.loc, resolved + " " + error);
}

}  // namespace

// The order matters: the blocks are built first, the channels and length are settled from them,
// the counts are checked, and the blocks move into the zone last. A failure on the way leaves
// zone.left and zone.right untouched, though map and the zone's channels or length may have
// changed by then.
void buildZoneSamples(const SourceReader& reader, const SampleFiles& files, std::vector<std::string>& filesRead,
                      uint8_t format, int zi, const ZoneSampleLines& z, ZoneDesc& zone, ZoneMap& map) {
    const Context cx{reader, files, filesRead};
    // The rate is used only for generated samples.
    const int rate = format == SampleFormatFull ? 44100 : 22050;
    if (!z.both && !z.left)
        reader.fail(map.block, "zone " + std::to_string(zi) + " needs a sample (" + ZoneBoth + " or " + ZoneLeft + ")");
    struct Built {
        SampleBlockDesc block;
        size_t count = 0;   // stored samples the block carries
        bool exact = true;  // count must match the zone's length (false for kept GSM bytes)
        SourceLoc loc;
    };
    auto fromSamples = [&](std::vector<int16_t> samples, bool gsm, SourceLoc loc) {
        Built b;
        b.loc = loc;
        // Counted before the raw branch moves the samples away. For GSM this is the number handed
        // to the encoder.
        b.count = samples.size();
        if (gsm) {
            b.block.compressed = true;
            b.block.gsm = encodeGsm(samples);
        } else {
            b.block.raw = std::move(samples);
        }
        return b;
    };
    // Channel -1 takes every channel of a sound file, 0 or 1 takes one side. The other two kinds
    // add exactly one block whatever the channel.
    auto buildOne = [&](const SampleSpec& spec, int channel, std::vector<Built>& outBlocks) {
        if (spec.kind == SampleSpec::GsmFile) {
            Built b;
            b.loc = spec.loc;
            std::string resolved;
            readSampleFile(cx, spec.path, spec.loc, b.block.gsm, resolved);
            if (b.block.gsm.size() > size_t(INT32_MAX)) reader.fail(spec.loc, resolved + " is too large");
            // Whole frames, unless the line says the last one is cut short: a file of any other
            // size is most likely not GSM 6.10 at all.
            if (b.block.gsm.size() % GsmWavBlockBytes != 0 && !spec.partial)
                reader.fail(spec.loc, resolved + " has " + std::to_string(b.block.gsm.size()) +
                                          " bytes, not a whole number of " + std::to_string(GsmWavBlockBytes) +
                                          "-byte GSM 6.10 frames (" +
                                          std::to_string(b.block.gsm.size() % GsmWavBlockBytes) +
                                          " left over); add '" + GsmPartial + "' after the path to keep a cut frame");
            b.block.compressed = true;
            // A cut frame adds nothing: three whole frames and part of a fourth count as 3 *
            // GsmWavBlockSamples. The total moves in whole frames and a zone's length need not, so
            // the count is not compared with it.
            b.count = b.block.gsm.size() / GsmWavBlockBytes * GsmWavBlockSamples;
            b.exact = false;
            outBlocks.push_back(std::move(b));
        } else if (spec.kind == SampleSpec::Generate) {
            outBlocks.push_back(fromSamples(generateSamples(spec.terms, rate), spec.gsm, spec.loc));
        } else {
            std::vector<std::vector<int16_t>> channels;
            loadFile(cx, spec, channels);
            if (channel < 0) {
                for (auto& c : channels) outBlocks.push_back(fromSamples(std::move(c), spec.gsm, spec.loc));
            } else {
                // A two-channel file gives its first channel to the left line and its second to
                // the right; otherwise the first channel is used on either side.
                size_t c = channels.size() == 2 ? size_t(channel) : 0;
                outBlocks.push_back(fromSamples(std::move(channels[c]), spec.gsm, spec.loc));
            }
        }
    };
    std::vector<Built> blocks;
    if (z.both) {
        buildOne(*z.both, -1, blocks);
        map.left = z.both->loc;
        // With one line for both channels, map.right is set only when that line really gave two.
        if (blocks.size() == 2) map.right = z.both->loc;
    } else {
        buildOne(*z.left, 0, blocks);
        map.left = z.left->loc;
        if (z.right) {
            buildOne(*z.right, 1, blocks);
            map.right = z.right->loc;
        }
    }
    const bool stereo = blocks.size() == 2;
    // map.fields tells whether the zone gave the value itself, which zone.channels alone cannot
    // show. A given value must agree with the blocks; a missing one is taken from them.
    auto channelsLoc = map.fields.find("channels");
    if (channelsLoc != map.fields.end()) {
        if (zone.channels == 2 && !stereo)
            reader.fail(channelsLoc->second.value,
                        "channels 2 needs a right channel (a '" + std::string(ZoneRight) + "' line or a stereo file)");
        if (zone.channels != 2 && stereo)
            reader.fail(channelsLoc->second.value, "the zone has two channels; channels must be 2");
    } else {
        zone.channels = stereo ? 2 : 1;
    }
    // Taken from the first block: 1000 samples give length 1000 in format 3 and 2000 in the
    // others. The sum is done in 64 bits so that doubling cannot wrap before the test against
    // UINT32_MAX.
    if (!map.fields.count("length")) {
        uint64_t count = blocks[0].count;
        uint64_t length = format == 3 ? count : 2 * count;
        if (length > UINT32_MAX) reader.fail(blocks[0].loc, "the sample is too long for a zone");
        zone.length = uint32_t(length);
    }
    // Needed for a derived length as well, because that came from the first block alone: a right
    // channel of another length is caught here.
    const size_t need = storedSampleCount(zone.length, format);
    for (const Built& b : blocks)
        if (b.exact && b.count != need)
            reader.fail(b.loc, "the sample has " + std::to_string(b.count) + " samples; the zone length " +
                                   std::to_string(zone.length) + " needs " + std::to_string(need));
    zone.left = std::move(blocks[0].block);
    if (stereo) zone.right = std::move(blocks[1].block);
}

}  // namespace qolv
