#include "app/live_reload.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/song_file.h"
#include "audio_out/output.h"
#include "engine/engine.h"
#include "engine/load.h"
#include "engine/live_song.h"

namespace qolv {

LiveReload::LiveReload(std::string path, std::vector<std::string> watched, std::chrono::milliseconds checkPeriod)
    : path_(std::move(path)), watched_(std::move(watched)), period_(checkPeriod) {
    loaded_ = stampsNow();
    seen_ = loaded_;
}

LiveReload::~LiveReload() = default;

LiveReload::Stamp LiveReload::stampOf(const std::string& path) {
    Stamp s;
    s.path = path;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.size = st.st_size;
        s.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return s;
}

std::vector<LiveReload::Stamp> LiveReload::stampsNow() const {
    std::vector<Stamp> stamps;
    stamps.reserve(watched_.size());
    for (const std::string& p : watched_) stamps.push_back(stampOf(p));
    return stamps;
}

void LiveReload::poll(Output& output) {
    // The files are read and the song loaded without the lock; then one short hold of it takes
    // back what the feeder swapped out, hands the new song over and lets go of old songs.
    std::unique_ptr<SongTables> fresh = loadChanged();
    std::vector<std::unique_ptr<SongTables>> released;
    {
        std::lock_guard<std::mutex> hold(output.renderLock);
        if (output.swappedSong != nullptr && output.swappedSong == staged_.get()) {
            output.swappedSong = nullptr;
            retired_.push_back(std::move(staged_));
        }
        if (fresh) {
            // A song handed over earlier but not yet swapped in (playback paused) is replaced.
            if (staged_ && output.pendingSong == staged_.get()) released.push_back(std::move(staged_));
            staged_ = std::move(fresh);
            output.pendingSong = staged_.get();
        }
        for (size_t i = 0; i < retired_.size();) {
            if (songInUse(output.engine, *retired_[i])) {
                ++i;
            } else {
                released.push_back(std::move(retired_[i]));
                retired_.erase(retired_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    released.clear();  // the memory goes back outside the lock
}

std::unique_ptr<SongTables> LiveReload::loadChanged() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCheck_) return nullptr;
    nextCheck_ = now + period_;
    std::vector<Stamp> stamps = stampsNow();
    const bool settled = stamps == seen_;
    seen_ = std::move(stamps);
    if (!settled || seen_ == loaded_) return nullptr;

    loaded_ = seen_;
    std::vector<uint8_t> image;
    std::vector<std::string> watched;
    std::string error;
    if (!readSongFile(path_, image, watched, error, allowedFolders_)) {
        failure_ = error;
        // A sample file the source has come to name (perhaps not there yet, which is why the
        // compile failed) is watched from now on, so that its arrival brings the next try.
        for (const std::string& file : watched) {
            if (std::find(watched_.begin(), watched_.end(), file) != watched_.end()) continue;
            watched_.push_back(file);
            const Stamp stamp = stampOf(file);
            loaded_.push_back(stamp);
            seen_.push_back(stamp);
        }
        return nullptr;
    }
    // A source may have come to name other sample files.
    watched_ = std::move(watched);
    loaded_ = stampsNow();
    seen_ = loaded_;
    if (!scratch_) scratch_ = makeEngine();
    std::string reason;
    if (!loadSong(*scratch_, image.data(), image.size(), 0, &reason)) {
        failure_ = path_ + ": cannot load song: " + reason;
        return nullptr;
    }
    auto tables = std::make_unique<SongTables>();
    exchangeSongTables(*tables, scratch_->song);
    failure_.clear();
    ++reloads_;
    return tables;
}

void LiveReload::finish(Output& output) {
    output.pendingSong = nullptr;
    output.swappedSong = nullptr;
    staged_.reset();
    retired_.clear();
}

}  // namespace qolv
