// The player's session: arguments, console, output, load, keys, the console line and the stop.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/live_reload.h"
#include "app/options.h"
#include "app/player.h"
#include "app/render_threads.h"
#include "app/song_file.h"
#include "app/status.h"
#include "audio_out/output.h"
#include "audio_out/sdl_device.h"
#include "engine/engine.h"
#include "engine/control.h"
#include "engine/feed.h"

namespace qolv {

namespace {

void fail(Console& console, const std::string& what) {
    console.restore();
    std::fprintf(stderr, "qolv: %s\n", what.c_str());
}

// Seconds from the start of the order list to the start of (order, row).
double secondsBefore(const Engine& engine, int32_t order, int32_t row) {
    return static_cast<double>(framesBefore(engine, order, row)) / SampleRate;
}

// What the main thread does every 10 ms while the song plays.
class PlayerPass : public SessionPass {
public:
    // How the pass ended the song.
    enum End { Stopped, Finished, Next, Previous };

    PlayerPass(Console& console, const PlayerOptions& options, LiveReload* live, bool playlist)
        : console_(console), options_(options), live_(live), playlist_(playlist), columns_(terminalColumns()) {
        keys_.reserve(512);  // a poll reads at most 256 bytes, each at most one key, and some may wait
        text_.reserve(512);
    }

    // Called once the song has started.
    void started(Output& output) override {
        end_ = Stopped;
        if (options_.loops <= 0) return;
        std::lock_guard<std::mutex> hold(output.renderLock);
        output.stopAtFrame = passFrames(output.engine) * options_.loops;
    }

    // One pass; false when playback is to stop.
    bool operator()(Output& output) override {
        // Keys typed after one that went to another song are kept for that song.
        keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(std::min(pressed_, keys_.size())));
        pressed_ = 0;
        if (console_.poll(&keys_)) return false;
        while (pressed_ < keys_.size())
            if (!press(output, keys_[pressed_++])) return false;
        // --loops: the fill has begun the fade at the end of the last pass.
        if (options_.loops > 0 && output.engine.life.masterLevelTarget.load() == 0.0f) {
            end_ = Finished;
            return false;
        }
        if (live_) {
            live_->poll(output);
            // Without the status display, a failed reload is told once on stderr, on a line of
            // its own, and so is the good reload after it, so that the error is not the last word.
            if (!options_.ui && live_->failure() != toldFailure_) {
                if (!live_->failure().empty())
                    tell("qolv: " + live_->failure());
                else if (live_->reloads() > toldReloads_)
                    tell("qolv: " + options_.songs.front() + ": reloaded");
                toldFailure_ = live_->failure();
            }
            toldReloads_ = live_->reloads();
        }
        show(output);
        return true;
    }

    // The plain line changes only when the heard position does, and the feeder says when that
    // is (output.heardFd); keys and stop signals wake the wait too. What else a pass looks at
    // (the end of --loops, a failed device, --watch's files, the window) is looked at every
    // 100 ms. The status display's meters move all the time: it is drawn every 10 ms.
    void wait(Output& output) override {
        if (options_.ui) console_.wait(10);
        else console_.wait(100, output.heardFd);
    }

    // Stops a paused playback in silence: the fade would otherwise never be rendered.
    void beforeStop(Output& output) override {
        std::lock_guard<std::mutex> hold(output.renderLock);
        if (!output.paused.load()) return;
        cutToSilence(output.engine);
        output.paused.store(false);
    }

    // Ends the console line, so that what comes next (the shell's prompt) starts on a line of
    // its own.
    void finish() {
        if (drawn_) Console::write("\n");
        drawn_ = false;
    }

    End end() const { return end_; }

private:
    void draw(std::string_view text) {
        if (clear_) {
            Console::write("\r\x1b[J");
            clear_ = false;
        }
        if (line_.show(text)) drawn_ = true;
    }

    // A line of its own on stderr, the console line going on below it.
    void tell(const std::string& text) {
        std::fprintf(stderr, "\r%s\n", text.c_str());
        line_.forget();
    }

    bool press(Output& output, const Key& key) {
        Engine& engine = output.engine;
        std::lock_guard<std::mutex> hold(output.renderLock);
        const int orders = engine.song.settings.orderLength;
        if (key.kind == Key::Left || key.kind == Key::Right) {
            if (orders <= 0) return true;
            const int heard = audibleOrderIndex(engine);
            requestJump(engine, key.kind == Key::Right ? (heard + 1) % orders : (heard + orders - 1) % orders);
            return true;
        }
        const char c = key.ch;
        if (c == 'q' || c == 'Q') return false;
        if (playlist_ && (c == 'n' || c == 'p')) {
            end_ = c == 'n' ? Next : Previous;
            return false;
        }
        if (c == ' ') output.paused.store(!output.paused.load());
        if (c == '+' || c == '=') setOutputGainDb(engine, std::round(outputGainDb(engine)) + 1.0);
        if (c == '-' || c == '_') setOutputGainDb(engine, std::round(outputGainDb(engine)) - 1.0);
        // Digits mute tracks 1-10, the shifted digits 1-6 (on a US keyboard) tracks 11-16;
        // a track the song does not have is left alone.
        static constexpr char Shifted[] = "!@#$%^";
        int track = -1;
        if (c >= '0' && c <= '9') track = c == '0' ? 9 : c - '1';
        for (int k = 0; k < 6; ++k)
            if (c == Shifted[k]) track = 10 + k;
        if (track >= 0 && track < engine.song.settings.trackCount)
            fadeTrackMuted(engine, track, !trackMuted(engine, track));
        return true;
    }

    // The window's width is asked for again after a resize or a continue, and every half second
    // in case no signal tells (a terminal that is not the controlling one); the line is then
    // drawn anew.
    void checkWindow() {
        const bool signalled = Console::redrawNeeded();
        if (!signalled && ++passesSinceColumns_ < 50) return;
        passesSinceColumns_ = 0;
        const int columns = terminalColumns();
        if (signalled || columns != columns_) {
            line_.forget();
            // A terminal that rewraps its lines to the new width leaves what an old, wider line
            // had beyond it in the last column and on the row below: cleared before the redraw.
            clear_ = drawn_ && columns > 0;
        }
        columns_ = columns;
    }

    // Draws the console line when what it shows has changed: one write, nothing allocated.
    void show(Output& output) {
        if (options_.quiet) return;
        checkWindow();
        const Engine& engine = output.engine;
        if (!options_.ui) {
            char text[PositionLineBytes];
            draw({text, formatPositionLine(audibleOrderIndex(engine), audibleRow(engine), columns_, text)});
            return;
        }
        StatusView v;
        {
            // The main thread never waits for a visit: while the feeder renders, the line
            // drawn last stays until the next pass (the peaks keep gathering meanwhile).
            std::unique_lock<std::mutex> hold(output.renderLock, std::try_to_lock);
            if (!hold.owns_lock()) return;
            Engine& e = output.engine;
            const SongSettings& s = e.song.settings;
            v.order = audibleOrderIndex(e);
            v.row = audibleRow(e);
            v.pattern = v.order < s.orderLength ? e.song.orderList[v.order] : 0;
            v.elapsedSeconds = secondsBefore(e, v.order, v.row);
            v.passSeconds = static_cast<double>(passFrames(e)) / SampleRate;
            v.tempo = s.tempo;
            v.voices = soundingVoices(e);
            v.tracks = s.trackCount;
            const Peaks p = takePeaks(e);
            // Meters fall back slowly (about 20 dB a second), so that a peak can be seen.
            for (int t = 0; t < 16; ++t) {
                held_[t] = std::max(held_[t] * 0.977f, p.track[t] / 32767.0f);
                v.trackLevel[t] = held_[t];
                v.muted[t] = trackMuted(e, t);
            }
            heldMaster_ = std::max(heldMaster_ * 0.977, p.master);
            v.masterDb = heldMaster_ > 0.0 ? 20.0 * std::log10(heldMaster_) : -120.0;
            if (p.clippedSamples > 0) clipShown_ = 100;
            v.clipped = clipShown_ > 0;
            if (clipShown_ > 0) --clipShown_;
            v.volumeDb = outputGainDb(e);
        }
        v.paused = output.paused.load();
        v.underruns = underruns(output);
        if (live_) v.message = live_->failure();
        const int width = columns_ > 1 ? columns_ - 1 : (columns_ == 1 ? 1 : 100);
        // "\r", the line, blanks over what a longer line drawn before left (never past the
        // window), "\r".
        text_.assign(1, '\r');
        appendStatusLine(v, width, text_);
        const size_t shown = text_.size() - 1;
        const size_t cover = std::min(widest_, static_cast<size_t>(width));
        if (shown < cover) text_.append(cover - shown, ' ');
        widest_ = std::max(widest_, shown);
        text_.push_back('\r');
        draw(text_);
    }

    Console& console_;
    const PlayerOptions& options_;
    LiveReload* live_;
    bool playlist_;
    End end_ = Stopped;
    bool drawn_ = false;  // a console line is on the screen, not yet ended
    bool clear_ = false;  // the window changed: clear what is left of old lines first
    int toldReloads_ = 0;
    std::vector<Key> keys_;
    size_t pressed_ = 0;  // keys_ taken so far
    float held_[16] = {};
    double heldMaster_ = 0.0;
    int clipShown_ = 0;
    int columns_ = 0;
    int passesSinceColumns_ = 0;
    size_t widest_ = 0;  // the longest status line drawn
    std::string text_;   // the status line being drawn
    ConsoleLine line_;
    std::string toldFailure_;
};

// The eventfd by which the feeder tells the main thread that the heard position has moved;
// closed once the output is (the destructor runs after closeOutput). Without one the main
// thread looks every 100 ms: so with no line to draw (`wanted` false), where the position is
// of no use to it.
struct HeardEvents {
    HeardEvents(Output& output, bool wanted) : fd(wanted ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1) {
        output.heardFd = fd;
    }
    ~HeardEvents() {
        if (fd >= 0) ::close(fd);
    }
    HeardEvents(const HeardEvents&) = delete;
    HeardEvents& operator=(const HeardEvents&) = delete;
    int fd;
};

// The songs of the command line in turn: n and p move along the list, the end of --loops goes
// on to the next, and a song that cannot be read or loaded is told and passed over.
class Playlist : public SessionSongs {
public:
    Playlist(Console& console, const std::vector<std::string>& songs, const std::vector<std::string>& allowDirs)
        : console_(console), songs_(songs), allowDirs_(allowDirs) {}

    // Reads the song at `at`, or the first one after it that can be read; false when none can.
    bool readFrom(size_t at, int direction) {
        while (at < songs_.size()) {
            std::string error;
            watched_.clear();
            if (readSongFile(songs_[at], file_, watched_, error, allowDirs_)) {
                at_ = at;
                return true;
            }
            say(error);
            failed_ = true;
            if (direction < 0 && at == 0) direction = 1;
            at = direction < 0 ? at - 1 : at + 1;
        }
        return false;
    }

    bool next(SessionPass& pass, const uint8_t*& image, size_t& imageSize) override {
        const PlayerPass::End end = static_cast<PlayerPass&>(pass).end();
        if (end == PlayerPass::Stopped) return false;
        const bool back = end == PlayerPass::Previous;
        if (!readFrom(back ? (at_ > 0 ? at_ - 1 : 0) : at_ + 1, back ? -1 : 1)) return false;
        image = file_.data();
        imageSize = file_.size();
        return true;
    }

    void loadFailed(const std::string& reason) override {
        say(songs_[at_] + ": " + reason);
        failed_ = true;
    }

    // From now on the terminal is the player's: messages leave it as it is.
    void playing() { playing_ = true; }

    const std::vector<uint8_t>& image() const { return file_; }
    const std::string& name() const { return songs_[at_]; }
    const std::vector<std::string>& watched() const { return watched_; }
    bool failed() const { return failed_; }

private:
    // A message on a line of its own; before playback the terminal is put back first, as for
    // every error that ends the player.
    void say(const std::string& text) {
        if (playing_) std::fprintf(stderr, "\rqolv: %s\n", text.c_str());
        else fail(console_, text);
    }

    Console& console_;
    const std::vector<std::string>& songs_;
    const std::vector<std::string>& allowDirs_;
    bool playing_ = false;
    size_t at_ = 0;
    std::vector<uint8_t> file_;
    std::vector<std::string> watched_;
    bool failed_ = false;
};

int play(int argc, char** argv, const uint8_t* embedded, size_t embeddedSize) {
    PlayerOptions options;
    const int parsed = parsePlayerOptions(argc, argv, options);
    if (parsed >= 0) return parsed;

    ensureStandardDescriptors();
    Console console;
    console.begin();

    Playlist playlist(console, options.songs, options.allowDirs);
    const uint8_t* image = embedded;
    size_t imageSize = embeddedSize;
    if (!options.songs.empty()) {
        if (!playlist.readFrom(0, 1)) return 1;
        image = playlist.image().data();
        imageSize = playlist.image().size();
    } else if (imageSize == 0) {
        fail(console, "cannot load song: no song is built into this qolv");
        return 1;
    }

    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    auto engine = makeEngine();
    Output output(*engine);
    output.renderThreads = options.threads;
    HeardEvents heard(output, !options.quiet);
    SdlSoundDevice device(static_cast<uint32_t>(options.period));
    std::unique_ptr<LiveReload> live;
    if (options.watch) {
        live = std::make_unique<LiveReload>(playlist.name(), playlist.watched());
        live->allowFolders(options.allowDirs);
    }
    PlayerPass pass(console, options, live.get(), options.songs.size() > 1);
    std::string failure;
    playlist.playing();
    const int status =
        playSession(output, device, image, imageSize, pass, &failure, options.songs.size() > 1 ? &playlist : nullptr);
    if (live) live->finish(output);
    pass.finish();
    if (status != 0) {
        const bool named = !options.songs.empty() && failure.rfind("cannot load song", 0) == 0;
        fail(console, (named ? playlist.name() + ": " : "") + failure);
        return status;
    }
    console.restore();
    std::fputs(underrunReport(underruns(output)).c_str(), stderr);
    // A stop signal ends the process as the shell's convention has it (130 for Ctrl-C, 143
    // for SIGTERM), after the fade, so that a loop over songs in a script stops too.
    if (const int sig = Console::stopSignalNumber(); sig != 0) return 128 + sig;
    return playlist.failed() ? 1 : 0;
}

}  // namespace

int playSession(Output& output, SoundDevice& device, const uint8_t* image, size_t imageSize, SessionPass& pass,
                std::string* failure, SessionSongs* more) {
    std::string reason;
    // The device starts once the song is loaded and the whole ring rendered: its first lap is
    // the song's first frames, whole.
    if (!openOutputStopped(output, device, PlayerLatencyMs, &reason)) {
        closeOutput(output);
        if (failure) *failure = "cannot open audio output: " + reason;
        return 1;
    }
    bool lost = false;
    RenderThreads threads(output.renderThreads);
    try {
        // The load and the prime at the feeder's priority: the device waits for them. (Not the
        // start of the workers, which would take the priority with them.)
        bool loaded = false;
        {
            FeederPriority ahead;
            loaded = loadAndStart(output, image, imageSize, &reason) != 0;
        }
        if (!loaded) {
            closeOutput(output);
            if (failure) *failure = "cannot load song: " + reason;
            return 1;
        }
        threads.loaded(output);
        {
            FeederPriority ahead;
            primeRing(output);
        }
        threads.primed(output);
        output.minVisitBytes = visitBytes(device.periodBytes(), static_cast<uint32_t>(output.bufferBytes));
        startFeed(output);
        for (;;) {
            pass.started(output);
            // The stop is tested before the first pass: a stop already asked for shows no line.
            while (!outputFailed(output, &reason) && pass(output)) {
                pass.wait(output);
                threads.check(output);
            }
            if (outputFailed(output, &reason)) {
                stopFeed(output);  // no fade on a lost device
            } else {
                pass.beforeStop(output);
            }
            stopPlayback(output);
            if (outputFailed(output) || more == nullptr) break;
            // The next song, on the same output: the feed has gone on in silence meanwhile.
            bool next = false;
            const uint8_t* nextImage = nullptr;
            size_t nextSize = 0;
            while (!next && more->next(pass, nextImage, nextSize)) {
                if (loadAndStart(output, nextImage, nextSize, &reason)) next = true;
                else more->loadFailed("cannot load song: " + reason);
            }
            if (!next) break;
        }
        lost = outputFailed(output, &reason);
        threads.release(output);
    } catch (...) {
        // The feeder must be gone before the device and the engine are: an error on the way
        // (an allocation failing during the load, say) ends the session, not the process.
        closeOutput(output);
        threads.release(output);
        throw;
    }
    closeOutput(output);
    if (lost) {
        if (failure) *failure = "audio output failed: " + reason;
        return 1;
    }
    return 0;
}

void SessionPass::wait(Output&) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

int playImage(Output& output, SoundDevice& device, const uint8_t* image, size_t imageSize,
              const std::function<bool()>& stopRequested, const std::function<void(const Engine&)>& show,
              std::string* failure) {
    struct Simple : SessionPass {
        const std::function<bool()>& stop;
        const std::function<void(const Engine&)>& show;
        Simple(const std::function<bool()>& s, const std::function<void(const Engine&)>& w) : stop(s), show(w) {}
        bool operator()(Output& output) override {
            if (stop()) return false;
            show(output.engine);
            return true;
        }
    } simple(stopRequested, show);
    return playSession(output, device, image, imageSize, simple, failure);
}

int runPlayerWith(int argc, char** argv, const uint8_t* embedded, size_t embeddedSize) {
    try {
        return play(argc, argv, embedded, embeddedSize);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qolv: %s\n", e.what());
        return 1;
    }
}

}  // namespace qolv
