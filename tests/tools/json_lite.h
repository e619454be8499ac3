// A small JSON reader for checking qolv-dump --json in tests: strict syntax, the whole input.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    double number = 0.0;
    std::string text;  // the string, or a number's source text
    std::vector<Json> items;
    std::map<std::string, Json> members;

    const Json& operator[](const std::string& key) const;
    const Json& operator[](size_t index) const;
    size_t size() const { return type == Array ? items.size() : members.size(); }
};

// Parses text; on a syntax error returns false and says where.
bool parseJson(const std::string& text, Json& out, std::string& error);
