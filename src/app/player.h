// The player: process entry, the session on a sound device, and the start and stop of
// playback on the streaming output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qolv {

struct Engine;
struct Output;
class SoundDevice;

// Process entry. argc/argv: see parsePlayerOptions. Returns the exit status.
int runPlayer(int argc, char** argv);
// runPlayer with the built-in song given: runPlayer (in the qolv program, which alone links
// the embedded song) passes it on.
int runPlayerWith(int argc, char** argv, const uint8_t* embedded, size_t embeddedSize);

// The player's session on a device: opens the output, loads and starts the image, calls
// `show` every 10 ms until `stopRequested` (tested before each pass) or the device fails,
// then stops (with the fade-out unless the device failed) and closes. Returns 0, or 1 with
// `failure` saying what failed ("cannot open audio output: …", "cannot load song: …",
// "audio output failed: …").
int playImage(Output& output, SoundDevice& device, const uint8_t* image, size_t imageSize,
              const std::function<bool()>& stopRequested, const std::function<void(const Engine&)>& show,
              std::string* failure);

// What the main thread does while a session plays: started() once the song has started, then
// the pass, and wait() between passes, until the pass returns false (tested before the first
// wait), then beforeStop() unless the device has failed.
struct SessionPass {
    virtual ~SessionPass() = default;
    virtual void started(Output&) {}
    virtual bool operator()(Output& output) = 0;
    // Between passes: 10 ms unless a pass knows better when it has something to do.
    virtual void wait(Output&);
    virtual void beforeStop(Output&) {}
};

// The songs a session plays after its first, on the same output.
struct SessionSongs {
    virtual ~SessionSongs() = default;
    // After a song has ended (`pass` tells how): the next image to play, valid until the next
    // call; false to end the session.
    virtual bool next(SessionPass& pass, const uint8_t*& image, size_t& imageSize) = 0;
    // The image next() gave could not be loaded; next() is asked again.
    virtual void loadFailed(const std::string& reason) = 0;
};

// playImage with the passes of `pass`, then the songs of `more` (when given) in turn.
int playSession(Output& output, SoundDevice& device, const uint8_t* image, size_t imageSize, SessionPass& pass,
                std::string* failure, SessionSongs* more = nullptr);

// Loads an image (startOrder 0) and starts playback with the render lock held across both, so
// that no frame is rendered between the load and the start; the delivered count starts again,
// and the pause and the mutes of a song played before are undone. Returns 1, or 0 with the reason.
int loadAndStart(Output& output, const uint8_t* image, size_t imageSize, std::string* reason);

// Fades out and waits until the FillCallback's reset has halted the sequencer (or the output
// is not feeding, or its device has failed), then releases the pattern memory and waits until
// the device has played the fade (at most a ring and a device period).
void stopPlayback(Output& output);

}  // namespace qolv
