// The C interface over the engine: one Engine per song, fed as qolv-render feeds it.
#include "qolv/qolv.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/song_handle.h"
#include "song/image_model.h"

// Puts the C functions on top of one engine per song handle. Opening copies or reads the image,
// starts an engine on it, applies the default controls and sets up a resampler if another rate is
// asked for. A render call checks its arguments, then goes through the resampler or straight to
// the engine, where the frames are cut at row boundaries (to take a waiting swap) and again into
// visits. Frames at the output rate are counted in outputFrames, engine frames in rendered.
// Controls are stored in the handle and applied again to each fresh engine, and freshHistory tells
// a seek whether it may simply render forward.
static_assert(std::endian::native == std::endian::little,
              "the engine writes little-endian frames straight into the caller's int16_t buffer");

namespace qolv_api {

// The message goes through "%s", so a percent sign in a file name is printed as it stands. A text
// longer than the field is cut, still with its terminating zero.
void report(qolv_error* err, int code, const std::string& message) {
    if (!err) return;
    err->code = code;
    std::snprintf(err->message, sizeof err->message, "%s", message.c_str());
}

// Records the code and hands it back, so that a caller can write return fail(...). It writes
// through a const handle because the getters record their result too.
int fail(const qolv_song* song, int code) {
    if (song) song->lastError = code;
    return code;
}

int succeed(const qolv_song* song) {
    song->lastError = QOLV_OK;
    return QOLV_OK;
}

namespace {

constexpr double MinGainDb = -96.0;
constexpr double MaxGainDb = 24.0;
// The largest count qolv_set_threads accepts; attachThreads cuts it further to MaxPoolThreads.
constexpr int MaxThreadSetting = 64;

// Renders frames in visits of 441, splitting a visit over calls where the caller asks for
// another size. The checks that end a fill belong to whole visits: the heard position may
// start to follow only as a visit completes. The level check also runs after a part-visit;
// it acts only at a master level of 0 after a fade-out, which nothing here starts.
// fill(frameOffset, frames, ringDelivered) renders one piece, 16-bit or float.
template <typename Fill>
void renderVisits(qolv_song& song, size_t frames, size_t& offset, Fill fill) {
    while (frames > 0) {
        // A piece ends with the visit under way. With 400 of 441 frames done and 100 asked for,
        // the first piece is 41 and completes the visit; the second is 59 and leaves visitFrame at
        // 59 for the next call.
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(frames, VisitFrames - song.visitFrame));
        const bool completes = song.visitFrame + piece == VisitFrames;
        // delivered grows only after the fill, so this test counts the visits before this one and
        // not the one being completed.
        fill(offset, piece, completes && song.feed.delivered > song.feed.ringBytes);
        if (completes) {
            song.feed.delivered += static_cast<int64_t>(VisitFrames) * FrameBytes;
            song.visitFrame = 0;
        } else {
            song.visitFrame += piece;
        }
        offset += piece;
        frames -= piece;
    }
}

// Takes a pending swap when the sequencer stands between rows; returns the frames that may be
// rendered before the next look (all of `frames` when no swap waits).
uint64_t takeSwapAtBoundary(qolv_song& song, uint64_t frames) {
    SwapState& swap = song.swap;
    if (!swap.pending) return frames;
    const int64_t toBoundary = framesToRowBoundary(*song.engine);
    if (toBoundary == 0) {
        swapSong(*song.engine, *swap.pending);
        // No allocation here: retired has room for one more (made by qolv_swap_memory).
        swap.retired.push_back(std::move(swap.pending));
        // The buffers change places and the old image is then cleared, which copies no bytes. From
        // here on a restart loads the new song.
        song.image.swap(swap.pendingImage);
        swap.pendingImage.clear();
        return frames;
    }
    // Stops the run at the boundary. With 500 frames asked for and 100 left in the row, 100 is
    // returned; renderFramesOf then looks again, finds the boundary, takes the swap and renders
    // the other 400.
    return std::min<uint64_t>(frames, static_cast<uint64_t>(toBoundary));
}

// Renders min(frames, what remains) frames through fill; frames > 0.
template <typename Fill>
size_t renderFramesOf(qolv_song& song, uint64_t frames, Fill fill) {
    // endFrame can lie behind rendered once qolv_set_passes has lowered the count; the unsigned
    // difference would then wrap to a huge number instead of giving 0.
    const uint64_t remaining = song.endFrame > song.rendered ? song.endFrame - song.rendered : 0;
    const uint64_t total = std::min<uint64_t>(frames, remaining);
    uint64_t done = 0;
    while (done < total) {
        const uint64_t n = takeSwapAtBoundary(song, total - done);
        size_t offset = static_cast<size_t>(done);
        // n is at least 1 here, so n - 1 cannot wrap. The last frame is held back to be rendered
        // alone, and offset, passed by reference, carries on from this call to that one.
        renderVisits(song, static_cast<size_t>(n - 1), offset, fill);
        // The position the last frame is rendered at: once it has ended a row, the clock has
        // moved on.
        song.lastOrder = song.engine->clock.playOrderIndex;
        song.lastRow = song.engine->clock.playRow;
        renderVisits(song, 1, offset, fill);
        song.rendered += n;
        done += n;
    }
    return static_cast<size_t>(total);
}

}  // namespace

// Returns fewer frames than asked for only when the end of the passes comes first; the rest of the
// buffer is not filled. The caller adds the count to outputFrames, since only rendered is advanced
// below here.
size_t renderEngineS16(qolv_song& song, int16_t* out, size_t frames) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(out);
    return renderFramesOf(song, frames, [&](size_t offset, uint32_t piece, bool ringDelivered) {
        renderFill(*song.engine, bytes + offset * FrameBytes, piece * FrameBytes, ringDelivered);
    });
}

size_t renderEngineFloat(qolv_song& song, float* out, size_t frames) {
    return renderFramesOf(song, frames, [&](size_t offset, uint32_t piece, bool ringDelivered) {
        // The length is still counted in bytes of 16-bit frames, though floats are wanted; the
        // float pointer moves by QOLV_CHANNELS values a frame.
        renderFill(*song.engine, nullptr, piece * FrameBytes, ringDelivered, out + offset * QOLV_CHANNELS);
    });
}

// The frames are really rendered, so the clock, rendered and the visit count end up as they would
// after a normal render of the same length.
size_t discardEngineFrames(qolv_song& song, uint64_t frames) {
    // Neither the bytes nor the floats are wanted: the fill renders into its own buffer only.
    return renderFramesOf(song, frames, [&](size_t, uint32_t piece, bool ringDelivered) {
        renderFill(*song.engine, nullptr, piece * FrameBytes, ringDelivered);
    });
}

// Gives null when the image is refused, with a text in reason even if the loader left none. The
// feed belongs to the caller and is filled here; it has to be kept together with the engine it was
// prepared for.
std::unique_ptr<Engine> startEngine(const uint8_t* image, size_t size, OfflineFeed& feed, std::string* reason) {
    auto engine = makeEngine();
    prepareOffline(*engine, feed, PlayerLatencyMs);
    if (!loadAndStart(*engine, feed, image, size, reason)) {
        if (reason && reason->empty()) *reason = "not a valid song image";
        return nullptr;
    }
    return engine;
}

// Pushes the whole set of controls, not just the one that changed, so the same call serves a
// single setter and a brand-new engine.
void applyControls(qolv_song& song) {
    const SongControls& c = song.controls;
    bool anySolo = false;
    for (bool s : c.solo) anySolo = anySolo || s;
    for (int t = 0; t < ApiMaxTracks; ++t) {
        // A mute wins over a solo. With track 2 soloed, the others fall silent whatever their own
        // flag; if track 2 is muted as well, it is silent too.
        setTrackMuted(*song.engine, t, c.muted[t] || (anySolo && !c.solo[t]));
        setTrackGainDb(*song.engine, t, c.trackGainDb[t]);
    }
    setOutputGainDb(*song.engine, c.gainDb);
    const uint64_t pass = static_cast<uint64_t>(passFrames(*song.engine));
    // The division tests for overflow before the product is formed. Zero passes, or a product that
    // would not fit, gives the largest value as an end, so playback has no practical limit; a pass
    // of 1000 frames played 3 times ends at 3000.
    if (c.passes == 0 || pass > std::numeric_limits<uint64_t>::max() / c.passes)
        song.endFrame = std::numeric_limits<uint64_t>::max();
    else song.endFrame = pass * c.passes;
}

// A setting of 0 lets the track count decide. No pool is made for a single thread. A failure is
// returned but leaves a song that still renders, which is why restartSong can ignore the result.
int attachThreads(qolv_song& song) {
#if defined(QOLV_TRACK_POOL)
    const int wanted = song.threadSetting == 0 ? defaultRenderThreads(song.engine->song.settings.trackCount)
                                               : std::min(song.threadSetting, MaxPoolThreads);
    try {
        song.pool.reset();  // detached before a new one attaches
        if (wanted > 1) song.pool = attachTrackPool(*song.engine, wanted);
        song.threadsInUse = song.pool ? trackPoolThreads(*song.pool) : 1;
    } catch (...) {
        // No thread could be started: the song renders on the calling thread.
        song.pool.reset();
        song.threadsInUse = 1;
        return QOLV_ERROR_MEMORY;
    }
#else
    song.threadsInUse = 1;
#endif
    return QOLV_OK;
}

// The new engine is built completely before the old one is touched, so a refused image or a failed
// allocation leaves the song playing as it was.
int restartSong(qolv_song& song) {
    try {
        // A swap asked for is the song from now on.
        const std::vector<uint8_t>& image = song.swap.pending ? song.swap.pendingImage : song.image;
        OfflineFeed feed;
        std::string reason;
        std::unique_ptr<Engine> fresh = startEngine(image.data(), image.size(), feed, &reason);
        if (!fresh) return QOLV_ERROR_INTERNAL;  // the image opened before
        // Nothing below can fail (the threads fall back to the calling thread): the song
        // changes only from here on.
        if (song.swap.pending) {
            song.image.swap(song.swap.pendingImage);
            song.swap.pendingImage.clear();
            song.swap.pending.reset();
        }
#if defined(QOLV_TRACK_POOL)
        // The pool is attached to the old engine, so it has to go before that engine is replaced;
        // attachThreads makes another for the new one.
        song.pool.reset();
#endif
        song.engine = std::move(fresh);
        song.feed = feed;
        song.swap.retired.clear();
        song.visitFrame = 0;
        song.rendered = 0;
        song.outputFrames = 0;
        song.lastOrder = 0;
        song.lastRow = 0;
        // True while the state equals that of a new song with the same controls rendered up to
        // here. qolv_seek then goes forward without a restart.
        song.freshHistory = true;
        applyControls(song);
        restartResampler(song);
        attachThreads(song);  // on failure the song renders on the calling thread
        return QOLV_OK;
    } catch (const std::bad_alloc&) {
        return QOLV_ERROR_MEMORY;
    }
}

// The index, within one pass, of the last frame the engine rendered. It uses lastOrder and lastRow
// and not the clock's own position, which has already moved on when that frame ended a row.
uint64_t passFrame(const qolv_song& song) {
    if (song.rendered == 0) return 0;
    const Engine& engine = *song.engine;
    const int64_t rowFrames = static_cast<int64_t>(engine.song.settings.samplesPerRow) + 1;
    // The frames the clock has counted in the row under way; 0 once the last frame ended its row.
    const int64_t inRow = engine.clock.rowFrame == 0 ? rowFrames - 1 : engine.clock.rowFrame - 1;
    return static_cast<uint64_t>(framesBefore(engine, song.lastOrder, song.lastRow) + inRow);
}

namespace {

struct WarningSink {
    qolv_warning_fn fn = nullptr;
    void* user = nullptr;
};

// Parses the image as the loader does, for its verdict and its warnings, without an engine.
int checkImage(const uint8_t* data, size_t size, const std::string& name, const WarningSink& sink, qolv_error* err) {
    ImageDesc desc;
    std::vector<ImageWarning> warnings;
    std::string problem = parseImage(data, size, desc, sink.fn ? &warnings : nullptr);
    // Warnings are delivered before the verdict, so a caller may get some for an image that is
    // then refused. The text lives in the local vector and is gone once this function returns.
    for (const ImageWarning& w : warnings) sink.fn(sink.user, w.message.c_str(), w.offset);
    // The loader starts at order position 0, which the order list must hold.
    if (problem.empty() && desc.order.empty()) problem = "startOrder 0 is outside the order list 0..-1";
    if (!problem.empty()) {
        report(err, QOLV_ERROR_IMAGE, name.empty() ? problem : name + ": " + problem);
        return QOLV_ERROR_IMAGE;
    }
    report(err, QOLV_OK, "");
    return QOLV_OK;
}

struct OpenSettings {
    WarningSink warnings;
    int sampleRate = QOLV_SAMPLE_RATE;
};

// Null options mean the defaults, and a sample rate of 0 keeps the engine's own.
int readOptions(const qolv_open_options* options, OpenSettings& out, qolv_error* err) {
    if (!options) return QOLV_OK;
    qolv_open_options o{};
    if (options->size < sizeof(uint32_t)) {
        report(err, QOLV_ERROR_RANGE, "the options' size field is not set");
        return QOLV_ERROR_RANGE;
    }
    // Only as many bytes are copied as the caller's struct has. Fields beyond a shorter struct
    // stay zero, which means their default; what a longer one has at its end is ignored.
    std::memcpy(&o, options, std::min<size_t>(options->size, sizeof o));
    out.warnings = {o.warning, o.warning_user};
    if (o.sample_rate != 0) {
        if (o.sample_rate < QOLV_MIN_SAMPLE_RATE || o.sample_rate > QOLV_MAX_SAMPLE_RATE) {
            report(err, QOLV_ERROR_RANGE,
                   "sample rate " + std::to_string(o.sample_rate) + " is outside " +
                       std::to_string(QOLV_MIN_SAMPLE_RATE) + ".." + std::to_string(QOLV_MAX_SAMPLE_RATE));
            return QOLV_ERROR_RANGE;
        }
        out.sampleRate = o.sample_rate;
    }
    return QOLV_OK;
}

qolv_song* openImage(std::vector<uint8_t> bytes, const std::string& name, const OpenSettings& settings,
                     qolv_error* err) {
    try {
        // The extra parse is made only for a caller who wants warnings; otherwise the loader's own
        // verdict is enough.
        if (settings.warnings.fn && checkImage(bytes.data(), bytes.size(), name, settings.warnings, err) != QOLV_OK)
            return nullptr;
        auto song = std::make_unique<qolv_song>();
        std::string reason;
        song->engine = startEngine(bytes.data(), bytes.size(), song->feed, &reason);
        if (!song->engine) {
            report(err, QOLV_ERROR_IMAGE, name.empty() ? reason : name + ": " + reason);
            return nullptr;
        }
        // The song keeps the image because restartSong loads it again, for a restart as well as
        // for a seek backwards.
        song->image = std::move(bytes);
        applyControls(*song);
        if (settings.sampleRate != QOLV_SAMPLE_RATE) {
            // No restart is needed after this, unlike in qolv_set_sample_rate, because nothing has
            // been rendered yet.
            const int code = setResampleRate(*song, settings.sampleRate);
            if (code != QOLV_OK) {
                report(err, code, "the resampler could not be set up");
                return nullptr;
            }
        }
        report(err, QOLV_OK, "");
        // Ownership passes to the caller, who ends it with qolv_close. On the failing paths above,
        // the unique_ptr frees the half-made song.
        return song.release();
    } catch (const std::bad_alloc&) {
        report(err, QOLV_ERROR_MEMORY, "not enough memory for the song");
    } catch (...) {
        report(err, QOLV_ERROR_INTERNAL, "internal error while loading the song");
    }
    return nullptr;
}

}  // namespace

// Reads a whole regular file of at most QOLV_MAX_FILE_BYTES; QOLV_OK or QOLV_ERROR_FILE /
// QOLV_ERROR_IMAGE (empty) with the message.
int readImageFile(const char* path, std::vector<uint8_t>& bytes, qolv_error* err);

}  // namespace qolv_api

using namespace qolv_api;

extern "C" {

const char* qolv_version(void) { return QOLV_VERSION_STRING; }

int qolv_version_number(void) { return QOLV_VERSION_NUMBER; }

// The texts are string literals, not to be freed, and an unknown code gets one too, so the result
// is not null.
const char* qolv_strerror(int code) {
    switch (code) {
        case QOLV_OK:
            return "success";
        case QOLV_ERROR_NULL:
            return "a required pointer is null";
        case QOLV_ERROR_RANGE:
            return "a value is outside its range";
        case QOLV_ERROR_OVERFLOW:
            return "the frame count is too large for a buffer";
        case QOLV_ERROR_IMAGE:
            return "not a valid song image";
        case QOLV_ERROR_FILE:
            return "the file could not be read";
        case QOLV_ERROR_MEMORY:
            return "not enough memory";
        case QOLV_ERROR_INTERNAL:
            return "internal error";
        default:
            return "unknown error code";
    }
}

int qolv_probe(const void* data, size_t size, qolv_error* err) {
    if (!data) {
        report(err, QOLV_ERROR_NULL, "no image data (null pointer)");
        return QOLV_ERROR_NULL;
    }
    try {
        return checkImage(static_cast<const uint8_t*>(data), size, "", {}, err);
    } catch (const std::bad_alloc&) {
        report(err, QOLV_ERROR_MEMORY, "not enough memory to read the image");
        return QOLV_ERROR_MEMORY;
    } catch (...) {
        report(err, QOLV_ERROR_INTERNAL, "internal error while reading the image");
        return QOLV_ERROR_INTERNAL;
    }
}

// The image is copied, so the caller may release data once this returns. The copy is made before
// openImage's own handlers apply, hence the catch here.
qolv_song* qolv_open_memory_ex(const void* data, size_t size, const qolv_open_options* options, qolv_error* err) {
    if (!data) {
        report(err, QOLV_ERROR_NULL, "no image data (null pointer)");
        return nullptr;
    }
    OpenSettings settings;
    if (readOptions(options, settings, err) != QOLV_OK) return nullptr;
    try {
        const auto* bytes = static_cast<const uint8_t*>(data);
        return openImage(std::vector<uint8_t>(bytes, bytes + size), "", settings, err);
    } catch (const std::bad_alloc&) {
        report(err, QOLV_ERROR_MEMORY, "not enough memory for the song");
    }
    return nullptr;
}

qolv_song* qolv_open_memory(const void* data, size_t size, qolv_error* err) {
    return qolv_open_memory_ex(data, size, nullptr, err);
}

qolv_song* qolv_open_file_ex(const char* path, const qolv_open_options* options, qolv_error* err) {
    if (!path) {
        report(err, QOLV_ERROR_NULL, "no file name (null pointer)");
        return nullptr;
    }
    OpenSettings settings;
    if (readOptions(options, settings, err) != QOLV_OK) return nullptr;
    try {
        std::vector<uint8_t> bytes;
        if (readImageFile(path, bytes, err) != QOLV_OK) return nullptr;
        return openImage(std::move(bytes), path, settings, err);
    } catch (const std::bad_alloc&) {
        report(err, QOLV_ERROR_MEMORY, "not enough memory to read the file");
    } catch (...) {
        report(err, QOLV_ERROR_INTERNAL, "internal error while reading the file");
    }
    return nullptr;
}

qolv_song* qolv_open_file(const char* path, qolv_error* err) { return qolv_open_file_ex(path, nullptr, err); }

void qolv_close(qolv_song* song) { delete song; }

size_t qolv_render_s16(qolv_song* song, int16_t* interleaved, size_t frames) {
    if (!song) return 0;
    // Refuses a count whose size in bytes would not fit in size_t, so the offsets computed further
    // down cannot wrap. It comes before the pointer test, so a huge count with a null buffer
    // reports the overflow.
    if (frames > std::numeric_limits<size_t>::max() / (QOLV_CHANNELS * sizeof(int16_t))) {
        fail(song, QOLV_ERROR_OVERFLOW);
        return 0;
    }
    if (frames > 0 && !interleaved) {
        fail(song, QOLV_ERROR_NULL);
        return 0;
    }
    // Clears the last error before rendering. A return of 0 can mean a refused call, the end of
    // the song or a request for no frames; qolv_last_error tells the first from the others.
    succeed(song);
    if (frames == 0) return 0;
    if (song->resampler) return renderResampledS16(*song, interleaved, frames);
    const size_t n = renderEngineS16(*song, interleaved, frames);
    // Only the direct path counts here; the resampled one has already added its frames in
    // resampleInto.
    song->outputFrames += n;
    return n;
}

size_t qolv_render_float(qolv_song* song, float* interleaved, size_t frames) {
    if (!song) return 0;
    if (frames > std::numeric_limits<size_t>::max() / (QOLV_CHANNELS * sizeof(float))) {
        fail(song, QOLV_ERROR_OVERFLOW);
        return 0;
    }
    if (frames > 0 && !interleaved) {
        fail(song, QOLV_ERROR_NULL);
        return 0;
    }
    succeed(song);
    if (frames == 0) return 0;
    if (song->resampler) return renderResampledFloat(*song, interleaved, frames);
    const size_t n = renderEngineFloat(*song, interleaved, frames);
    song->outputFrames += n;
    return n;
}

int qolv_last_error(const qolv_song* song) { return song ? song->lastError : QOLV_ERROR_NULL; }

int qolv_get_info(const qolv_song* song, qolv_info* info) {
    if (!song) return QOLV_ERROR_NULL;
    if (!info) return fail(song, QOLV_ERROR_NULL);
    const SongSettings& s = song->engine->song.settings;
    qolv_info full{};
    full.size = sizeof full;
    full.tracks = s.trackCount;
    full.patterns = s.patternCount;
    full.orders = s.orderLength;
    full.instruments = s.instrumentCount;
    full.tempo = s.tempo;
    full.rows_per_beat = s.rowsPerBeat;
    full.samples_per_row = s.samplesPerRow;
    full.samples_per_tick = s.samplesPerTick;
    // Counted in engine frames, whatever sample_rate says; so are pass_frame and qolv_order_frame.
    full.pass_frames = static_cast<uint64_t>(passFrames(*song->engine));
    full.sample_rate = song->sampleRate;
    if (copySized(full, info) != QOLV_OK) return fail(song, QOLV_ERROR_RANGE);
    return succeed(song);
}

int qolv_get_position(const qolv_song* song, qolv_position* position) {
    if (!song) return QOLV_ERROR_NULL;
    if (!position) return fail(song, QOLV_ERROR_NULL);
    qolv_position full{};
    full.size = sizeof full;
    // Order, row and pass_frame describe the engine's last frame. The resampler takes engine
    // frames in blocks of 1024, so with one in use they can run ahead of what frame has counted as
    // output.
    full.order = song->lastOrder;
    full.pattern = song->engine->song.orderList[song->lastOrder];
    full.row = song->lastRow;
    full.frame = song->outputFrames;
    full.pass_frame = passFrame(*song);
    if (copySized(full, position) != QOLV_OK) return fail(song, QOLV_ERROR_RANGE);
    return succeed(song);
}

uint64_t qolv_order_frame(const qolv_song* song, int order) {
    if (!song) return 0;
    const Engine& engine = *song->engine;
    // An order outside the list gives 0, the same answer as for order 0, and records no error.
    if (order < 0 || order >= engine.song.settings.orderLength) return 0;
    return static_cast<uint64_t>(framesBefore(engine, order, 0));
}

int qolv_sounding_voices(const qolv_song* song) {
    if (!song) return QOLV_ERROR_NULL;
    succeed(song);
    return soundingVoices(*song->engine);
}

int qolv_take_peaks(qolv_song* song, qolv_peaks* peaks) {
    if (!song) return QOLV_ERROR_NULL;
    if (peaks &&
        (peaks->size < sizeof(uint32_t) || (peaks->size >= offsetof(qolv_peaks, track) && peaks->track_count < 0)))
        return fail(song, QOLV_ERROR_RANGE);
    // Taken even when peaks is null, so such a call discards the values.
    const Peaks p = takePeaks(*song->engine);
    if (peaks) {
        const int tracks = song->engine->song.settings.trackCount;
        qolv_peaks full{};
        full.size = sizeof full;
        // The pointer is read only if it lies wholly inside the size the caller stated.
        const bool hasArray = peaks->size >= offsetof(qolv_peaks, track) + sizeof(float*);
        full.track = hasArray ? peaks->track : nullptr;
        full.track_count = tracks;
        if (full.track) {
            // Track meters are in the mix's units, where 32767 is full scale.
            const int n = std::min(peaks->track_count, tracks);
            for (int t = 0; t < n; ++t) full.track[t] = static_cast<float>(p.track[t] / 32767.0);
        }
        full.master = static_cast<float>(p.master);
        full.clipped = static_cast<uint64_t>(p.clippedSamples);
        copySized(full, peaks);
    }
    return succeed(song);
}

// Going forward renders and discards every frame between, so the cost grows with the distance;
// going back starts again from frame 0. A target past the end stops at the end and still succeeds,
// and qolv_tell gives the place reached.
int qolv_seek(qolv_song* song, uint64_t frame) {
    if (!song) return QOLV_ERROR_NULL;
    // After a restart outputFrames is 0, so the differences taken below cannot wrap.
    if (song->swap.pending || !song->freshHistory || frame < song->outputFrames) {
        const int code = restartSong(*song);
        if (code != QOLV_OK) return fail(song, code);
    }
    if (song->resampler) {
        // The resampler's state depends on every frame before: the frames are converted too.
        constexpr size_t Chunk = 1024;
        int16_t scratch[QOLV_CHANNELS * Chunk];
        while (song->outputFrames < frame) {
            const size_t n = renderResampledS16(
                *song, scratch, static_cast<size_t>(std::min<uint64_t>(Chunk, frame - song->outputFrames)));
            if (n == 0) break;
        }
    } else {
        song->outputFrames += discardEngineFrames(*song, frame - song->outputFrames);
    }
    return succeed(song);
}

int qolv_seek_seconds(qolv_song* song, double seconds) {
    if (!song) return QOLV_ERROR_NULL;
    const double frames = std::nearbyint(seconds * song->sampleRate);
    // The comparisons are written so that NaN fails them. The limit is 2 to the 53rd, up to which
    // a double holds every whole number. At 44100, 1.5 seconds becomes frame 66150.
    if (!(seconds >= 0.0) || !(frames <= 9007199254740992.0)) return fail(song, QOLV_ERROR_RANGE);
    return qolv_seek(song, static_cast<uint64_t>(frames));
}

uint64_t qolv_tell(const qolv_song* song) { return song ? song->outputFrames : 0; }

int qolv_restart(qolv_song* song) {
    if (!song) return QOLV_ERROR_NULL;
    const int code = restartSong(*song);
    if (code != QOLV_OK) return fail(song, code);
    return succeed(song);
}

int qolv_set_passes(qolv_song* song, uint32_t passes) {
    if (!song) return QOLV_ERROR_NULL;
    const uint64_t endBefore = song->endFrame;
    song->controls.passes = passes;
    applyControls(*song);
    // At 44100 the end only stops the renders: the engine's state is that of a song with any
    // count. The resampler, though, has flushed its last frames at the end it was given; once the
    // end moves, a fresh song with the new count would not have, so a seek must start again.
    if (resamplerTookTheEnd(*song) && song->endFrame != endBefore) song->freshHistory = false;
    return succeed(song);
}

int qolv_jump(qolv_song* song, int order) {
    if (!song) return QOLV_ERROR_NULL;
    if (!requestJump(*song->engine, order)) return fail(song, QOLV_ERROR_RANGE);
    // A fresh song would not have jumped, so the next seek restarts, on an engine that knows
    // nothing of the jump.
    song->freshHistory = false;
    return succeed(song);
}

namespace {

bool trackInRange(const qolv_song* song, int track) {
    // The first limit is the song's, the second the size of the control arrays that the callers
    // index with track.
    return track >= 0 && track < song->engine->song.settings.trackCount && track < ApiMaxTracks;
}

// A change of the controls the mix reads: the engine's state from now on is no longer a fresh
// song's with these controls.
int changeControls(qolv_song* song) {
    applyControls(*song);
    // Before the first frame a change leaves the history fresh, because restartSong also applies
    // the controls before rendering.
    if (song->rendered > 0) song->freshHistory = false;
    return succeed(song);
}

}  // namespace

int qolv_set_track_muted(qolv_song* song, int track, int muted) {
    if (!song) return QOLV_ERROR_NULL;
    if (!trackInRange(song, track)) return fail(song, QOLV_ERROR_RANGE);
    song->controls.muted[track] = muted != 0;
    return changeControls(song);
}

int qolv_track_muted(const qolv_song* song, int track) {
    if (!song) return QOLV_ERROR_NULL;
    if (!trackInRange(song, track)) return fail(song, QOLV_ERROR_RANGE);
    succeed(song);
    // This is the track's own flag: a track silenced only by another's solo still reads 0.
    return song->controls.muted[track] ? 1 : 0;
}

int qolv_set_track_solo(qolv_song* song, int track, int solo) {
    if (!song) return QOLV_ERROR_NULL;
    if (!trackInRange(song, track)) return fail(song, QOLV_ERROR_RANGE);
    song->controls.solo[track] = solo != 0;
    return changeControls(song);
}

int qolv_track_solo(const qolv_song* song, int track) {
    if (!song) return QOLV_ERROR_NULL;
    if (!trackInRange(song, track)) return fail(song, QOLV_ERROR_RANGE);
    succeed(song);
    return song->controls.solo[track] ? 1 : 0;
}

int qolv_set_track_gain_db(qolv_song* song, int track, double db) {
    if (!song) return QOLV_ERROR_NULL;
    // Both ends are allowed. The negated form also refuses NaN, which would slip through a test
    // for below or above.
    if (!trackInRange(song, track) || !(db >= MinGainDb && db <= MaxGainDb)) return fail(song, QOLV_ERROR_RANGE);
    song->controls.trackGainDb[track] = db;
    return changeControls(song);
}

double qolv_track_gain_db(const qolv_song* song, int track) {
    // 0.0 is also a valid gain, and no error is recorded, so a bad track cannot be told from an
    // unchanged level here.
    if (!song || !trackInRange(song, track)) return 0.0;
    return song->controls.trackGainDb[track];
}

int qolv_set_gain_db(qolv_song* song, double db) {
    if (!song) return QOLV_ERROR_NULL;
    if (!(db >= MinGainDb && db <= MaxGainDb)) return fail(song, QOLV_ERROR_RANGE);
    song->controls.gainDb = db;
    return changeControls(song);
}

double qolv_gain_db(const qolv_song* song) { return song ? song->controls.gainDb : 0.0; }

int qolv_set_threads(qolv_song* song, int threads) {
    if (!song) return QOLV_ERROR_NULL;
    if (threads < 0 || threads > MaxThreadSetting) return fail(song, QOLV_ERROR_RANGE);
    // Kept in the handle because restartSong attaches threads again for each new engine.
    song->threadSetting = threads;
    const int code = attachThreads(*song);
    if (code != QOLV_OK) {
        // Later restarts then stay on the calling thread instead of trying the failed count again.
        song->threadSetting = 1;
        return fail(song, code);
    }
    return succeed(song);
}

// The number really in use, which can differ from the setting: a setting of 0 is resolved by
// attachThreads, and a failed start leaves 1.
int qolv_threads(const qolv_song* song) { return song ? song->threadsInUse : 0; }

}  // extern "C"
