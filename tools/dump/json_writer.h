// A small streaming JSON writer: indented objects and arrays, with subtrees that can be kept
// on one line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void beginObject(bool inlineLayout = false) { open('{', inlineLayout); }
    void endObject() { close('}'); }
    void beginArray(bool inlineLayout = false) { open('[', inlineLayout); }
    void endArray() { close(']'); }
    void key(const std::string& name);

    void value(const std::string& text);
    void value(const char* text) { value(std::string(text)); }
    void value(int64_t number);
    void value(int32_t number) { value(static_cast<int64_t>(number)); }
    void value(uint32_t number) { value(static_cast<int64_t>(number)); }
    void value(uint64_t number);
    void value(bool flag);
    void valueNull();
    // A float as the shortest decimal that reads back as the same float; a value that is not
    // finite becomes the string "NaN", "Infinity" or "-Infinity".
    void value(float number);
    void value(double number);

    template <class T>
    void field(const std::string& name, T v) {
        key(name);
        value(v);
    }

private:
    struct Level {
        bool first = true;
        bool inlineLayout = false;
    };
    void beforeValue();
    void open(char bracket, bool inlineLayout);
    void close(char bracket);
    void newline();
    std::string& out_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

// The shortest decimal text ("%.Ng", N from 6 to 9) that reads back as exactly this float.
std::string shortestFloat(float v);
