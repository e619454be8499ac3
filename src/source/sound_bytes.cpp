/*
 * Lets libsndfile read and write a byte vector in place of a file. A MemFile holds the bytes and
 * one position, and the five callbacks from memIo reach it through the user pointer.
 * decodeSoundBytes opens it for reading and splits the interleaved samples by channel;
 * encodeWavBytes starts from an empty one and takes the bytes out after closing.
 */
#include "source/sound_bytes.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qolv {

namespace {

// libsndfile keeps a pointer to this object, so it must stay in place until sf_close; both callers
// hold it as a local and close before returning.
struct MemFile {
    std::vector<uint8_t> data;
    sf_count_t pos = 0;
};

sf_count_t memLength(void* user) { return static_cast<sf_count_t>(static_cast<MemFile*>(user)->data.size()); }
// A position past the end is accepted: a read there returns 0, and a write fills the gap with
// zeros. A negative target returns -1 and leaves the position as it was.
sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<MemFile*>(user);
    sf_count_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? sf_count_t(f->data.size()) : 0;
    sf_count_t next = base + offset;
    if (next < 0) return -1;
    f->pos = next;
    return next;
}
sf_count_t memRead(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemFile*>(user);
    sf_count_t size = sf_count_t(f->data.size());
    if (f->pos >= size || count <= 0) return 0;
    // Reads stop at the end: with 10 bytes, position 8 and count 4, two bytes are copied.
    sf_count_t n = std::min(count, size - f->pos);
    std::memcpy(ptr, f->data.data() + f->pos, size_t(n));
    f->pos += n;
    return n;
}
sf_count_t memWrite(const void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemFile*>(user);
    if (count <= 0) return 0;
    size_t end = size_t(f->pos) + size_t(count);
    // The vector only grows, so rewriting a header at the start keeps the samples after it.
    if (end > f->data.size()) f->data.resize(end);
    std::memcpy(f->data.data() + f->pos, ptr, size_t(count));
    f->pos += count;
    return count;
}
sf_count_t memTell(void* user) { return static_cast<MemFile*>(user)->pos; }

SF_VIRTUAL_IO memIo() { return SF_VIRTUAL_IO{memLength, memSeek, memRead, memWrite, memTell}; }

}  // namespace

bool decodeSoundBytes(std::vector<uint8_t> bytes, std::vector<std::vector<int16_t>>& channels, std::string& error) {
    MemFile file{std::move(bytes), 0};
    SF_VIRTUAL_IO io = memIo();
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sf) {
        // There is no handle after a failed open, so the null argument asks for the library's last
        // open error.
        error = std::string("not a readable sound file (") + sf_strerror(nullptr) + ")";
        return false;
    }
    bool ok = true;
    // The header's counts are checked before they size a buffer. From here on failures set ok
    // instead of returning, so that sf_close still runs.
    if (info.channels < 1 || info.channels > 2) {
        error = "has " + std::to_string(info.channels) + " channels; expected mono or stereo";
        ok = false;
    } else if (info.frames < 0 || info.frames > (sf_count_t(1) << 30)) {
        error = "is too long";
        ok = false;
    } else {
        std::vector<int16_t> interleaved(size_t(info.frames) * size_t(info.channels));
        sf_count_t got = interleaved.empty() ? 0 : sf_readf_short(sf, interleaved.data(), info.frames);
        if (got < 0) got = 0;
        // The channels are sized by the frames actually read, so a file that ends early gives
        // shorter channels and no error.
        channels.assign(size_t(info.channels), std::vector<int16_t>(size_t(got)));
        for (sf_count_t i = 0; i < got; ++i)
            for (int c = 0; c < info.channels; ++c)
                channels[size_t(c)][size_t(i)] = interleaved[size_t(i) * size_t(info.channels) + size_t(c)];
    }
    sf_close(sf);
    return ok;
}

bool encodeWavBytes(const std::vector<int16_t>& samples, int rate, std::vector<uint8_t>& out, std::string& error) {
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
    // Closing completes the WAV header through the callbacks, so file.data must not be taken
    // before this.
    sf_close(sf);
    // With no samples both sides are 0, and the result is a WAV file without sample data.
    if (n != sf_count_t(samples.size())) {
        error = "cannot write WAV samples";
        return false;
    }
    out = std::move(file.data);
    return true;
}

}  // namespace qolv
