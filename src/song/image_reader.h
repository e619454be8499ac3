// The single read position over an image: every read is checked against the image's size, and
// every failure names the field, the record it belongs to and where it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "song/image_model.h"

namespace qolv {

// Thrown by the reader and the image checks; parseImage turns it into its reason.
struct ImageRejected {
    std::string reason;
};

[[noreturn]] inline void rejectImage(std::string reason) { throw ImageRejected{std::move(reason)}; }

inline std::string atOffset(size_t offset) { return " at offset " + std::to_string(offset); }

class ImageReader {
public:
    ImageReader(const uint8_t* data, size_t size, std::vector<ImageWarning>* warnings = nullptr)
        : data_(data), size_(size), warnings_(warnings) {}

    size_t offset() const { return pos_; }
    size_t size() const { return size_; }
    const uint8_t* here() const { return data_ + pos_; }

    // The context names the record being read ("track 3 ", "instrument 2 zone 5 ").
    void context(std::string c) { context_ = std::move(c); }
    const std::string& context() const { return context_; }

    void need(size_t n, const char* field) const {
        if (n > size_ - pos_)
            rejectImage("image ends at offset " + std::to_string(size_) + " inside " + context_ + field +
                        atOffset(pos_) + " (" + std::to_string(n) + " bytes needed, " +
                        std::to_string(size_ - pos_) + " left)");
    }
    template <typename T>
    T get(const char* field) {
        need(sizeof(T), field);
        T value;
        std::memcpy(&value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    // Copies n bytes to destination and advances.
    void read(void* destination, size_t n, const char* field) {
        need(n, field);
        if (n != 0) std::memcpy(destination, data_ + pos_, n);
        pos_ += n;
    }
    void skip(size_t n, const char* field) {
        need(n, field);
        pos_ += n;
    }

    // Range check of a field that began at `offset`.
    void range(int64_t value, int64_t lo, int64_t hi, const char* field, size_t offset) const {
        if (value < lo || value > hi)
            rejectImage(context_ + field + " " + std::to_string(value) + atOffset(offset) + " is outside " +
                        std::to_string(lo) + ".." + std::to_string(hi));
    }

    // Records an accepted but odd value: "<context><field> <value> at offset <offset> <why>".
    void warn(const char* field, const std::string& value, size_t offset, const std::string& why) const {
        if (!warnings_) return;
        std::string name = context_ + field;
        std::string message = name + (value.empty() ? "" : " " + value) + atOffset(offset) + " " + why;
        warnings_->push_back({std::move(name), offset, std::move(message)});
    }

private:
    const uint8_t* data_;
    size_t size_;
    std::vector<ImageWarning>* warnings_;
    size_t pos_ = 0;
    std::string context_;
};

}  // namespace qolv
