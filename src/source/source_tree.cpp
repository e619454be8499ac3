/*
 * Builds the song source under a temporary name beside the target and renames it into place once
 * it is complete. A target that is no directory, or not an empty one, is refused before anything
 * is created. If writing or renaming fails, removeTree clears the temporary directory, and a
 * writing error is reworded to name the target instead of the temporary path.
 */
#include "source/source_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "source/file_io.h"
#include "source/song_source.h"

namespace qolv {

namespace {

// Removes a directory tree that this tool made (regular files and directories only).
void removeTree(const std::string& path) {
    if (DIR* d = ::opendir(path.c_str())) {
        // Names are collected first, so nothing is removed while the directory is being read and
        // no handle stays open during the recursion.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        for (const std::string& n : names) {
            std::string child = path + "/" + n;
            struct stat st {};
            // lstat does not follow links: a link to a directory is itself unlinked and its target
            // left alone.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(child);
            else
                ::unlink(child.c_str());
        }
    }
    ::rmdir(path.c_str());
}

// A directory that cannot be opened counts as not empty, so it is refused.
bool isEmptyDirectory(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

}  // namespace

bool writeSourceTree(const ImageDesc& desc, const std::string& dir, std::string& error) {
    std::string target = dir;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            error = "cannot write " + dir + ": it exists and is not a directory";
            return false;
        }
        if (!isEmptyDirectory(target)) {
            error = "cannot write " + dir + ": the directory is not empty";
            return false;
        }
    }
    size_t slash = target.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // In the same parent, so the rename stays within one file system: 'a/out' gives
    // 'a/.out.tmp-XXXXXX'.
    std::string tmp = parent + "." + base + ".tmp-XXXXXX";
    if (!makeTemporaryDirectory(tmp, error, dir)) return false;
    struct Release {
        const std::string& path;
        ~Release() { releaseTemporaryDirectory(path); }
    } release{tmp};
    ::chmod(tmp.c_str(), 0777 & ~[] {
        // The umask can be read only by setting it, so it is put back at once; 022 gives mode
        // 0755.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }());
    std::string inner;
    if (!writeSongSource(desc, tmp, inner)) {
        removeTree(tmp);
        // The reason names the file that failed where it was to be.
        const std::string shownDir = parent + base;
        for (size_t at = inner.find(tmp); at != std::string::npos; at = inner.find(tmp, at + shownDir.size()))
            inner.replace(at, tmp.size(), shownDir);
        error = inner.find(shownDir) != std::string::npos ? inner : "cannot write " + dir + ": " + inner;
        return false;
    }
    // rename replaces an empty directory but fails if the target has been filled meanwhile.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        error = describeErrno("cannot put the finished directory in place at", dir);
        removeTree(tmp);
        return false;
    }
    return true;
}

}  // namespace qolv
