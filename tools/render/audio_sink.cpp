/*
 * Writes 16-bit stereo frames to a file or a stream. Calls go open, then write as often as needed,
 * then finish. With a sound_ handle, samples pass through libsndfile onto the descriptor that out_
 * owns; without one, bytes go straight to out_, after a ready-made header if a stream is to be
 * WAV. Nothing is committed before finish, and a sink destroyed earlier abandons its output.
 */
#include "audio_sink.h"

#include <unistd.h>

using namespace qolv;


namespace {

// Lowest byte first: 44100, or 0xAC44, becomes 44 AC 00 00.
void putLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putLe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// Copies exactly four characters and no terminator, so tag must have at least four.
void putTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

std::string soundError(SNDFILE* sound) { return sf_strerror(sound); }

// Reopens a finished file through its descriptor and checks that it holds `frames` frames of
// 16-bit stereo at the output rate, so that a write that failed quietly is not taken as done.
bool readsBack(int fd, uint64_t frames) {
    // Writing left the offset at the end of the file, so it is rewound first.
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    SF_INFO info{};
    SNDFILE* check = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!check) return false;
    bool ok = info.samplerate == OutputRate && info.channels == OutputChannels &&
              (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 &&
              static_cast<uint64_t>(info.frames) == frames;
    sf_close(check);
    return ok;
}

}  // namespace

std::vector<uint8_t> wavHeader(uint64_t frames) {
    // Fits 32 bits only up to MaxWavFrames, which open checks beforehand. 44100 frames of 4 bytes
    // give 176400 here and 176436 for the RIFF size.
    const uint32_t dataBytes = static_cast<uint32_t>(frames * FrameBytes);
    std::vector<uint8_t> h;
    h.reserve(44);
    putTag(h, "RIFF");
    putLe32(h, 36 + dataBytes);
    putTag(h, "WAVE");
    putTag(h, "fmt ");
    putLe32(h, 16);
    putLe16(h, 1);  // PCM
    putLe16(h, OutputChannels);
    putLe32(h, OutputRate);
    putLe32(h, OutputRate * FrameBytes);
    putLe16(h, FrameBytes);
    putLe16(h, 16);
    putTag(h, "data");
    putLe32(h, dataBytes);
    return h;
}

AudioSink::~AudioSink() {
    // Closed before out_ lets go of the file, because sf_close may still write to its descriptor.
    if (sound_) sf_close(sound_);
    out_.abandon();
}

bool AudioSink::open(const std::string& path, AudioFormat format, uint64_t frames, std::string& error) {
    format_ = format;
    frames_ = frames;
    // Checked before the output is opened, so a length that is too long touches nothing.
    if (format == AudioFormat::Wav && frames > MaxWavFrames) {
        error = "a WAV file holds at most " + std::to_string(MaxWavFrames) +
                " frames; write FLAC or --raw for longer output";
        return false;
    }
    if (!out_.open(path, error)) return false;
    if (format == AudioFormat::Raw) return true;
    if (out_.isStream()) {
        if (format == AudioFormat::Flac) {
            error = "cannot write FLAC to " + path + ": FLAC needs a regular file";
            out_.abandon();
            return false;
        }
        // A stream cannot be rewound to fill in sizes later, so the header is built from the
        // promised frame count.
        std::vector<uint8_t> header = wavHeader(frames);
        if (!out_.write(header.data(), header.size(), error)) {
            out_.abandon();
            return false;
        }
        format_ = AudioFormat::Raw;  // the rest is plain sample data
        return true;
    }
    SF_INFO info{};
    info.samplerate = OutputRate;
    info.channels = OutputChannels;
    info.format = (format == AudioFormat::Flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    // SF_FALSE leaves the descriptor open when sound_ is closed; finish still needs it to read
    // back and commit.
    sound_ = sf_open_fd(out_.fd(), SFM_WRITE, &info, SF_FALSE);
    if (!sound_) {
        // There is no handle to ask, and for a null one libsndfile describes the failed open.
        error = "cannot write " + path + ": " + soundError(nullptr);
        out_.abandon();
        return false;
    }
    return true;
}

bool AudioSink::write(const uint8_t* frameBytes, size_t frames, std::string& error) {
    if (!sound_) return out_.write(frameBytes, frames * FrameBytes, error);
    samples_.resize(frames * OutputChannels);
    // Joins two bytes to a signed sample: FE FF is 0xFFFE, which is -2.
    for (size_t i = 0; i < samples_.size(); ++i)
        samples_[i] = static_cast<int16_t>(static_cast<uint16_t>(frameBytes[2 * i] | (frameBytes[2 * i + 1] << 8)));
    sf_count_t written = sf_writef_short(sound_, samples_.data(), static_cast<sf_count_t>(frames));
    if (written != static_cast<sf_count_t>(frames)) {
        error = "cannot write " + out_.path() + ": " + soundError(sound_);
        return false;
    }
    return true;
}

bool AudioSink::finish(std::string& error) {
    if (sound_) {
        sf_write_sync(sound_);
        int err = sf_error(sound_);
        // Taken before sf_close, which frees the handle the text is asked from.
        std::string message = err ? soundError(sound_) : std::string();
        int closeErr = sf_close(sound_);
        // Keeps the destructor from closing the handle again.
        sound_ = nullptr;
        // An error from before the close is kept, as it is the earlier cause.
        if (err == 0 && closeErr != 0) {
            err = closeErr;
            message = sf_error_number(closeErr);
        }
        // Compares with the count given to open, so writing more or fewer frames than promised
        // fails here too.
        if (err == 0 && !readsBack(out_.fd(), frames_)) {
            err = 1;
            message = "the written file does not read back whole (is the disk full?)";
        }
        if (err != 0) {
            error = "cannot write " + out_.path() + ": " + message;
            out_.abandon();
            return false;
        }
    }
    // Raw output and streams come straight here, with no read back.
    return out_.commit(error);
}
