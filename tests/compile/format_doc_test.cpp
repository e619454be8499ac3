// docs/song-format.md describes every field the compiler reads, with the range it accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <span>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "paths.h"
#include "source/sample_generator.h"
#include "source/source_fields.h"

using namespace qolv;

namespace {

// The first cell of each table row of the format description ('−' read as '-'), with the row.
struct Row {
    std::string first, whole;
};

// Takes the lines whose first non-blank character is a bar and cuts the first cell out between the
// first two bars. A separator row such as |---|---| is kept as well, which does no harm because
// rows are looked up by a backquoted name.
std::vector<Row> tableRows() {
    std::ifstream in(sourcePath("docs/song-format.md"));
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        // These three bytes are the UTF-8 form of the minus sign U+2212. As ASCII '-' a written
        // range can match the output of std::to_string. Each pass removes one occurrence, so the
        // loop ends.
        for (size_t k; (k = line.find("\xE2\x88\x92")) != std::string::npos;) line.replace(k, 3, "-");
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] != '|') continue;
        size_t end = line.find('|', start + 1);
        if (end == std::string::npos) continue;
        rows.push_back({line.substr(start + 1, end - start - 1), line});
    }
    return rows;
}

// Rows whose first cell names the field: `name` or `name ARGS`.
std::vector<const Row*> rowsOf(const std::vector<Row>& rows, const std::string& name) {
    // The result points into rows, so the caller must keep that vector alive and unchanged while
    // using it.
    std::vector<const Row*> found;
    // The closing backquote or the space ends the name, so a field is not matched by a longer name
    // that merely starts the same way.
    for (const Row& r : rows)
        if (r.first.find("`" + name + "`") != std::string::npos || r.first.find("`" + name + " ") != std::string::npos)
            found.push_back(&r);
    return found;
}

// The type's name in the description and its full range, from the member the field stores into.
template <class R>
void typeOf(const Field<R>& f, std::string& name, int64_t& lo, int64_t& hi) {
    // The variant's index picks the name, so this list must keep the order of the alternatives in
    // f.ref.
    const char* names[] = {"", "int8", "uint8", "int16", "int32", "uint32", "float"};
    name = names[f.ref.index()];
    std::visit(
        [&](auto member) {
            using M = decltype(member);
            // A monostate has no member to take a type from, and the expression below would not
            // compile for it. The caller's zeros then stay in lo and hi.
            if constexpr (!std::is_same_v<M, std::monostate>) {
                using T = std::remove_reference_t<decltype(std::declval<R&>().*member)>;
                lo = int64_t(std::numeric_limits<T>::lowest());
                hi = int64_t(std::numeric_limits<T>::max());
            }
        },
        f.ref);
}

// The rows are not divided by block. When several tables use the same field name, one row with the
// right type and range is enough.
template <class R>
void expectDescribed(const std::vector<Row>& rows, std::span<const Field<R>> table) {
    for (const Field<R>& f : table) {
        SCOPED_TRACE(f.name);
        std::vector<const Row*> found = rowsOf(rows, f.name);
        if (found.empty()) {
            ADD_FAILURE() << "no row describes the field";
            continue;
        }
        std::string type;
        int64_t lo = 0, hi = 0;
        typeOf(f, type, lo, hi);
        // The text must match the document's notation exactly: bounds of -64 and 63 give -64..63.
        const std::string range = std::to_string(f.lo) + ".." + std::to_string(f.hi);
        bool ok = false;
        for (const Row* r : found) {
            const std::string& w = r->whole;
            switch (f.type) {
                case FieldType::Integer:
                    // A narrower range is written out; the type's whole range goes by the type's name.
                    ok = ok || w.find(range) != std::string::npos ||
                         (f.lo == lo && f.hi == hi && w.find(type) != std::string::npos);
                    break;
                case FieldType::Float: ok = ok || w.find("float") != std::string::npos; break;
                case FieldType::Flag: ok = ok || w.find("flag") != std::string::npos; break;
                case FieldType::Named: {
                    // A single row has to hold the type and every accepted name in backquotes;
                    // names spread over two rows do not add up.
                    bool all = w.find(type) != std::string::npos;
                    for (const NamedValue& v : f.names->entries)
                        all = all && w.find("`" + std::string(v.name) + "`") != std::string::npos;
                    ok = ok || all;
                    break;
                }
                case FieldType::Note: ok = ok || (w.find("note name") != std::string::npos && w.find(range) != std::string::npos); break;
                // For this type a row naming the field is enough; neither type nor range is
                // compared.
                case FieldType::Special: ok = true; break;
            }
        }
        EXPECT_TRUE(ok) << "no row gives the type and range " << type << " " << range;
    }
}

TEST(FormatDescription, DescribesEveryFieldOfEveryBlockWithWhatItAccepts) {
    const std::vector<Row> rows = tableRows();
    // If the document cannot be opened there are no rows, and the test stops here with one failure
    // instead of one for each field.
    ASSERT_GT(rows.size(), 50u);
    expectDescribed(rows, songFields());
    expectDescribed(rows, trackFields());
    expectDescribed(rows, instrumentFields());
    expectDescribed(rows, slotFields());
    expectDescribed(rows, zoneFields());
    // Patch fields are checked for having a row, not for what the row says about type or range.
    for (const PatchField& f : patchFields()) EXPECT_FALSE(rowsOf(rows, f.name).empty()) << f.name;
}

TEST(FormatDescription, GivesEachGeneratorSettingItsRange) {
    const std::vector<Row> rows = tableRows();
    for (const GeneratorSetting& s : GeneratorSettings) {
        SCOPED_TRACE(s.key);
        std::vector<const Row*> found = rowsOf(rows, s.key);
        // The bounds are made integers first, because std::to_string would add decimals to a
        // floating-point value.
        const std::string range = std::to_string(int64_t(s.lo)) + ".." + std::to_string(int64_t(s.hi));
        bool ok = false;
        // The range must fill a whole cell, so a row with 0..100 does not pass for a setting whose
        // range is 0..10.
        for (const Row* r : found) ok = ok || r->whole.find("| " + range + " |") != std::string::npos;
        EXPECT_TRUE(ok) << "no row gives the range " << range;
    }
}

}  // namespace
