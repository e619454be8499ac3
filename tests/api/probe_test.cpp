// Probing an image without opening it, the loader's warnings through the extended open, and the
// files the open refuses before reading them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api_support.h"
#include "odd_images.h"
#include "paths.h"

namespace {

// The images a probe is checked on: every test image, the regression fixtures, and each of
// them cut short and with bytes changed.
std::vector<std::pair<std::string, std::vector<uint8_t>>> probeCases() {
    std::vector<std::string> files = testImagePaths();
    for (const auto& entry : std::filesystem::directory_iterator(sourcePath("tests/fixtures/song/regressions")))
        if (entry.path().extension() == ".qolv") files.push_back(entry.path().string());
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
    // The seed is fixed but carries on from file to file, so which bytes change in one image
    // depends on the files ahead of it. The case name records the offset.
    uint32_t seed = 12345;
    for (const std::string& file : files) {
        const std::vector<uint8_t> whole = readBytes(file);
        cases.emplace_back(file, whole);
        // The fixed lengths fall near the start of the image, the others scale with it. Lengths
        // that don't fit are dropped by the test below: a 48-byte image skips 64 and is cut to 0,
        // 1, 7, 16, 16, 24 and 47.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{16}, size_t{64}, whole.size() / 3, whole.size() / 2,
                           whole.size() - 1})
            if (cut < whole.size())
                cases.emplace_back(
                    file + " cut to " + std::to_string(cut),
                    std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        for (int k = 0; k < 12; ++k) {
            std::vector<uint8_t> changed = whole;
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after few steps, so the offset is taken from
            // bit 8 upwards. It stays within the first 400 bytes: the first step gives 3554416254,
            // which is offset 38 in an image of at least 400 bytes.
            const size_t at = (seed >> 8) % std::min<size_t>(changed.size(), 400);
            changed[at] = static_cast<uint8_t>(changed[at] ^ (1u << ((seed >> 4) & 7)) ^ 0x80);
            cases.emplace_back(file + " byte " + std::to_string(at) + " changed", changed);
        }
    }
    return cases;
}

// The open serves as the reference. Each case goes through both calls, and code and text must
// match, so a check added to one path alone shows up here once a case triggers it.
TEST(Probe, SaysWhatTheOpenSaysWithTheSameMessage) {
    int rejected = 0, accepted = 0;
    for (const auto& [what, bytes] : probeCases()) {
        SCOPED_TRACE(what);
        const uint8_t none = 0;
        // The cut to 0 bytes must be judged as an image of size 0, not as a null argument.
        const uint8_t* data = bytes.empty() ? &none : bytes.data();
        qolv_error opened{}, probed{};
        SongPtr song(qolv_open_memory(data, bytes.size(), &opened));
        const int code = qolv_probe(data, bytes.size(), &probed);
        EXPECT_EQ(code, song ? QOLV_OK : opened.code);
        EXPECT_EQ(probed.code, opened.code);
        EXPECT_STREQ(probed.message, opened.message);
        // Leaving out the error struct must not change the verdict.
        EXPECT_EQ(qolv_probe(data, bytes.size(), nullptr), code);
        (song ? accepted : rejected) += 1;
    }
    // The table holds both kinds in numbers.
    EXPECT_GT(rejected, 50);
    // Without these floors the comparison could pass on a table where nearly all cases fall on one
    // side.
    EXPECT_GT(accepted, 20);
    qolv_error err{};
    EXPECT_EQ(qolv_probe(nullptr, 4, &err), QOLV_ERROR_NULL);
    EXPECT_EQ(err.code, QOLV_ERROR_NULL);
}

// Both vectors grow together in collect, so the same index in each belongs to one warning.
struct Collected {
    std::vector<std::string> messages;
    std::vector<size_t> offsets;
};

// The library hands back the pointer given as warning_user, which must be a Collected that is
// still alive. The text is copied into a string, so nothing here depends on how long the message
// pointer stays valid.
void collect(void* user, const char* message, size_t offset) {
    auto* c = static_cast<Collected*>(user);
    c->messages.emplace_back(message);
    c->offsets.push_back(offset);
}

TEST(Warnings, ReachTheCallerThroughTheOptionsOfAnExtendedOpen) {
    for (const images::OddImage& odd : images::oddImages()) {
        if (odd.warning.empty()) continue;
        SCOPED_TRACE(odd.name);
        Collected c;
        qolv_open_options options{};
        // The size tells the library how much of the struct the caller has. Left at 0, the open is
        // refused with QOLV_ERROR_RANGE.
        options.size = sizeof options;
        options.warning = collect;
        options.warning_user = &c;
        qolv_error err{};
        SongPtr song(qolv_open_memory_ex(odd.image.data(), odd.image.size(), &options, &err));
        ASSERT_TRUE(song) << err.message;
        bool found = false;
        for (size_t i = 0; i < c.messages.size(); ++i) {
            // An image may give several warnings; it is enough that one of them contains the
            // expected text.
            found = found || c.messages[i].find(odd.warning) != std::string::npos;
            EXPECT_LT(c.offsets[i], odd.image.size());
        }
        EXPECT_TRUE(found) << "no warning with '" << odd.warning << "'";
        // The song is the one a plain open gives.
        SongPtr plain(qolv_open_memory(odd.image.data(), odd.image.size(), nullptr));
        // Listening for warnings must not change what is played.
        EXPECT_TRUE(renderInCalls(song.get(), 30000, {1000}) == renderInCalls(plain.get(), 30000, {1000}));
    }
    // A clean image warns of nothing.
    Collected none;
    qolv_open_options options{};
    options.size = sizeof options;
    options.warning = collect;
    options.warning_user = &none;
    SongPtr song(qolv_open_file_ex(builtInImagePath().c_str(), &options, nullptr));
    ASSERT_TRUE(song);
    EXPECT_TRUE(none.messages.empty());
}

TEST(Options, OutOfRangeAreRefusedBeforeAnythingIsRead) {
    const std::vector<uint8_t> image = readBytes(builtInImagePath());
    struct Case {
        const char* what;
        uint32_t size;
        int rate;
        int code;
    };
    // 7999 and 192001 lie one step outside the accepted rates. In the last case the size ends
    // where sample_rate begins, so the field counts as absent: its value 7 is ignored and the song
    // opens at QOLV_SAMPLE_RATE.
    for (const Case& c : {Case{"size not set", 0, 0, QOLV_ERROR_RANGE},
                          Case{"rate too low", sizeof(qolv_open_options), 7999, QOLV_ERROR_RANGE},
                          Case{"rate too high", sizeof(qolv_open_options), 192001, QOLV_ERROR_RANGE},
                          Case{"rate 48000", sizeof(qolv_open_options), 48000, QOLV_OK},
                          Case{"older, shorter options", offsetof(qolv_open_options, sample_rate), 7, QOLV_OK}}) {
        SCOPED_TRACE(c.what);
        qolv_open_options options{};
        options.size = c.size;
        options.sample_rate = c.rate;
        qolv_error err{};
        SongPtr song(qolv_open_memory_ex(image.data(), image.size(), &options, &err));
        EXPECT_EQ(err.code, c.code) << err.message;
        EXPECT_EQ(song != nullptr, c.code == QOLV_OK);
        if (song) {
            EXPECT_EQ(qolv_sample_rate(song.get()), c.rate == 48000 ? 48000 : QOLV_SAMPLE_RATE);
        }
    }
}

// What qolv_open_file refuses after a look at the file, before reading a byte of it.
TEST(OpenFile, RefusesWhatIsNotARegularFileOfAnImagesSize) {
    const std::string dir = buildPath("api-open-file-kinds");
    // Remains of an interrupted run have to go first, since mkfifo fails on a name that already
    // exists.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "/fifo";
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait
    // forever. If the check of the file's kind were lost, the test could hang here instead of
    // failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = dir + "/socket";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // The result is kept, not asserted: binding can fail for reasons of the surroundings, such as
    // the file system, and then the socket case is left out.
    const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Larger than the limit, without the disk: a sparse file.
    const std::string huge = dir + "/huge.qolv";
    {
        const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // One byte over QOLV_MAX_FILE_BYTES, so the case sits right at the edge of the limit.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(QOLV_MAX_FILE_BYTES) + 1), 0);
        ::close(fd);
    }
    struct Case {
        std::string path;
        const char* says;
    };
    // The two devices behave differently when read, /dev/null ending at once and /dev/zero never,
    // yet both must be refused by their kind.
    std::vector<Case> cases = {{fifo, "a FIFO"},
                               {dir, "a directory"},
                               {"/dev/null", "a character device"},
                               {"/dev/zero", "a character device"},
                               {huge, "too large"}};
    if (bound) cases.push_back({socketPath, "a socket"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        qolv_error err{};
        EXPECT_EQ(qolv_open_file(c.path.c_str(), &err), nullptr);
        EXPECT_EQ(err.code, QOLV_ERROR_FILE);
        EXPECT_EQ(std::string(err.message).rfind(c.path + ": ", 0), 0u) << err.message;
        EXPECT_NE(std::strstr(err.message, c.says), nullptr) << err.message;
    }
    ::close(sock);
    // Closing a bound Unix socket leaves its name in the file system; it goes with the directory
    // here.
    std::filesystem::remove_all(dir);
}

}  // namespace
