// The single read position over an image. It knows the image's size, so no read leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct ImageReader {
    const uint8_t* image = nullptr;
    size_t size = 0;
    size_t position = 0;
    bool overrun = false;  // set when a read would have left the image

    // Copies n bytes to destination and advances. A read past the end copies nothing, fills the
    // destination with zeros and sets overrun; the position then stays at the end.
    void read(void* destination, size_t n) {
        if (n > size - position) {
            std::memset(destination, 0, n);
            position = size;
            overrun = true;
            return;
        }
        std::memcpy(destination, image + position, n);
        position += n;
    }
    void skip(size_t n) {
        if (n > size - position) {
            position = size;
            overrun = true;
            return;
        }
        position += n;
    }
    template <typename T>
    T get() {
        T value;
        read(&value, sizeof value);
        return value;
    }
};
