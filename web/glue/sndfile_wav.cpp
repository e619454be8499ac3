// WAV reading and writing behind the libsndfile interface of shim/sndfile.h.
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// libsndfile's sf_strerror(NULL) reports the last failure of an open; so does this one.
std::string& lastError() {
    static std::string message = "no error";
    return message;
}

// Assembled byte by byte, so neither alignment nor host byte order matters. The top byte is cast
// first because shifting a promoted int by 24 could reach its sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

}  // namespace

// One handle type serves both modes, and mode decides which half of the fields is in use.
struct SNDFILE_tag {
    int mode = 0;
    // Reading: the decoded interleaved samples and how far they have been read.
    std::vector<int16_t> samples;
    int channels = 0;
    // Counted in frames, not samples; it stays between 0 and the decoded total.
    sf_count_t readFrames = 0;
    // Writing: where the bytes go.
    SF_VIRTUAL_IO io{};
    void* user = nullptr;
    SF_INFO info{};
    // Samples collect here until sf_close, because the header that precedes them carries their
    // total size.
    std::vector<int16_t> written;
};

namespace {

// Returns false so that decodeWav can record a reason and leave in one statement.
bool fail(const std::string& why) {
    lastError() = why;
    return false;
}

// Walks the chunks to find the format and the data, checks them, then converts every sample at
// once. info is filled in only on success.
bool decodeWav(const std::vector<uint8_t>& f, SNDFILE_tag& s, SF_INFO& info) {
    if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0 || std::memcmp(f.data() + 8, "WAVE", 4) != 0)
        return fail("not a RIFF WAVE file; the browser build reads WAV files only");
    size_t p = 12;
    bool haveFmt = false;
    uint16_t tag = 0, channels = 0, bits = 0, align = 0;
    uint32_t rate = 0;
    const uint8_t* data = nullptr;
    size_t dataBytes = 0;
    // Room for the 8-byte chunk header is required here, which also keeps the subtraction for
    // avail from wrapping below zero.
    while (p + 8 <= f.size()) {
        const uint8_t* chunk = f.data() + p;
        size_t size = le32(chunk + 4);
        size_t body = p + 8;
        size_t avail = f.size() - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > avail) return fail("the WAV fmt chunk is cut short");
            tag = le16(chunk + 8);
            channels = le16(chunk + 10);
            rate = le32(chunk + 12);
            align = le16(chunk + 20);
            bits = le16(chunk + 22);
            if (tag == 0xFFFE) {
                // With size also known to fit in avail, 40 bytes guarantee that the sub-format
                // field can be read.
                if (size < 40) return fail("the WAV extensible fmt chunk is cut short");
                tag = le16(chunk + 8 + 24);  // the sub-format GUID starts with the format tag
            }
            haveFmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataBytes = size > avail ? avail : size;  // a data chunk cut short keeps what is there
            // If data comes before fmt, the walk goes on to look for the format.
            if (haveFmt) break;
        }
        if (size > avail) break;
        // Chunks are padded to an even length: a 5-byte chunk at offset 12 puts the next one at 12
        // + 8 + 5 + 1 = 26.
        p = body + size + (size & 1);
    }
    if (!haveFmt) return fail("the WAV file has no fmt chunk");
    if (!data) return fail("the WAV file has no data chunk");
    if (tag != 1) return fail("WAV sample format " + std::to_string(tag) + " (only integer PCM WAV is read in the browser)");
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return fail("WAV with " + std::to_string(bits) + "-bit samples");
    if (channels == 0) return fail("the WAV file has no channels");
    const size_t width = bits / 8;
    // Past this check align is nonzero, so the division below is defined.
    if (align != width * channels) return fail("the WAV block alignment does not match its sample size");
    // Rounds down, dropping a partial last frame: 10 bytes of 16-bit stereo give 2 frames.
    const size_t frames = dataBytes / align;
    s.samples.resize(frames * channels);
    for (size_t i = 0; i < frames * channels; ++i) {
        const uint8_t* q = data + i * width;
        int16_t v;
        switch (width) {
        // 8-bit WAV is unsigned around 128: 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
        case 1: v = static_cast<int16_t>((q[0] - 128) * 256); break;
        case 2: v = static_cast<int16_t>(le16(q)); break;
        // Skips the low byte: 56 34 12 in hex reads as 0x1234. The 32-bit case skips two.
        case 3: v = static_cast<int16_t>(le16(q + 1)); break;
        default: v = static_cast<int16_t>(le16(q + 2)); break;
        }
        s.samples[i] = v;
    }
    s.channels = channels;
    info.frames = static_cast<sf_count_t>(frames);
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    // Describes the decoded samples, whatever width the file had.
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    info.sections = 1;
    info.seekable = 1;
    return true;
}

}  // namespace

extern "C" {

SNDFILE* sf_open_virtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* user) {
    if (!io || !info) {
        lastError() = "bad arguments";
        return nullptr;
    }
    auto* s = new SNDFILE_tag;
    s->mode = mode;
    if (mode == SFM_READ) {
        sf_count_t length = io->get_filelen(user);
        if (length < 0 || length > (sf_count_t(1) << 31)) {
            delete s;
            lastError() = "the file is too large";
            return nullptr;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        io->seek(0, SEEK_SET, user);
        // An empty file skips the read and is then refused by decodeWav as not RIFF.
        if (length > 0 && io->read(bytes.data(), length, user) != length) {
            delete s;
            lastError() = "cannot read the file";
            return nullptr;
        }
        if (!decodeWav(bytes, *s, *info)) {
            delete s;
            return nullptr;
        }
        return s;
    }
    if (mode == SFM_WRITE && info->format == (SF_FORMAT_WAV | SF_FORMAT_PCM_16) && info->channels >= 1) {
        // The callback table is copied, but user is kept as a pointer and must stay valid until
        // sf_close.
        s->io = *io;
        s->user = user;
        s->info = *info;
        return s;
    }
    delete s;
    lastError() = "only 16-bit WAV files are written";
    return nullptr;
}

// The handle is ignored. The text persists after later successes, and the pointer should be used
// before another failure replaces the message.
const char* sf_strerror(SNDFILE*) { return lastError().c_str(); }

sf_count_t sf_readf_short(SNDFILE* s, short* out, sf_count_t frames) {
    if (!s || s->mode != SFM_READ || frames < 0) return 0;
    const sf_count_t total = static_cast<sf_count_t>(s->samples.size()) / s->channels;
    // Clamps to what is left: with 900 of 1000 frames read, a request for 256 returns 100, and the
    // next returns 0.
    sf_count_t n = std::min(frames, total - s->readFrames);
    std::memcpy(out, s->samples.data() + s->readFrames * s->channels, static_cast<size_t>(n * s->channels) * 2);
    s->readFrames += n;
    return n;
}

// items counts single samples across channels, not frames. The write callback isn't called until
// sf_close.
sf_count_t sf_write_short(SNDFILE* s, const short* in, sf_count_t items) {
    if (!s || s->mode != SFM_WRITE || items < 0) return 0;
    s->written.insert(s->written.end(), in, in + items);
    return items;
}

// In write mode this builds the whole file in memory and hands it over in one write call, so a
// handle that is never closed produces no output.
int sf_close(SNDFILE* s) {
    if (!s) return 0;
    if (s->mode == SFM_WRITE) {
        const uint16_t ch = static_cast<uint16_t>(s->info.channels);
        const uint32_t dataBytes = static_cast<uint32_t>(s->written.size() * 2);
        std::vector<uint8_t> f;
        f.insert(f.end(), {'R', 'I', 'F', 'F'});
        // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the
        // data header make 36. 100 stereo frames give 400 data bytes, a size of 436 and a 444-byte
        // file.
        put32(f, 36 + dataBytes);
        f.insert(f.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
        put32(f, 16);
        put16(f, 1);
        put16(f, ch);
        put32(f, static_cast<uint32_t>(s->info.samplerate));
        // Bytes per second: 44100 Hz stereo gives 176400.
        put32(f, static_cast<uint32_t>(s->info.samplerate) * 2u * ch);
        put16(f, static_cast<uint16_t>(2 * ch));
        put16(f, 16);
        f.insert(f.end(), {'d', 'a', 't', 'a'});
        put32(f, dataBytes);
        for (int16_t v : s->written) put16(f, static_cast<uint16_t>(v));
        s->io.write(f.data(), static_cast<sf_count_t>(f.size()), s->user);
    }
    delete s;
    return 0;
}

}  // extern "C"
