// Playing a song file live: when the file (or a sample file its source names) changes, the song
// is read again (a source compiled) and swapped into the playing engine at the next row
// boundary, without stopping the output. A song that fails to load leaves the old one playing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qolv {

struct Engine;
struct Output;
struct SongTables;

class LiveReload {
public:
    // `watched`: the files readSongFile named for the song now playing. Files are looked at
    // every `checkPeriod`; a change is taken once the files have stayed the same for one period
    // (an editor's save is then complete).
    LiveReload(std::string path, std::vector<std::string> watched,
               std::chrono::milliseconds checkPeriod = std::chrono::milliseconds(100));
    // Further folders a source may name sample files in (readSongFile).
    void allowFolders(std::vector<std::string> folders) { allowedFolders_ = std::move(folders); }
    ~LiveReload();
    LiveReload(const LiveReload&) = delete;
    LiveReload& operator=(const LiveReload&) = delete;

    // One pass of the main thread: takes back the songs the feeder swapped out, releases those
    // that no voice reads any more, and loads and hands over a changed song. Takes the render
    // lock for the short steps that touch the output.
    void poll(Output& output);
    // Takes back every song held, once the feeder is gone (after closeOutput).
    void finish(Output& output);

    // The last failure to load ("file:line:column: message"), empty after a good load.
    const std::string& failure() const { return failure_; }
    // Songs loaded and handed to the output since the start.
    int reloads() const { return reloads_; }
    // Old songs still kept because a voice reads their samples.
    size_t retainedSongs() const { return retired_.size(); }

private:
    struct Stamp {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        int64_t modified = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp stampOf(const std::string& path);
    std::vector<Stamp> stampsNow() const;
    // The song, loaded again, when its files have changed and settled; else null.
    std::unique_ptr<SongTables> loadChanged();

    std::string path_;
    std::vector<std::string> allowedFolders_;
    std::vector<std::string> watched_;
    std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point nextCheck_{};
    std::vector<Stamp> loaded_;    // the files as they were when last read
    std::vector<Stamp> seen_;      // as they were at the last check
    std::unique_ptr<Engine> scratch_;  // loads a song before its tables go to the output
    std::unique_ptr<SongTables> staged_;  // handed to the output, not yet swapped in
    std::vector<std::unique_ptr<SongTables>> retired_;
    std::string failure_;
    int reloads_ = 0;
};

}  // namespace qolv
