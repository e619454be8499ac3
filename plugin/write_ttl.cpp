// Build helper: writes the bundle's manifest.ttl and qolv.ttl from the plugin's port table.
// usage: qolv-lv2-ttl BUNDLE_DIR BINARY_NAME
#include <cstdio>
#include <string>

#include "plugin_ports.h"

using namespace qolv::plugin;

namespace {

// Appends one control port to the lv2:port list that main has left open in f. The list is a single
// Turtle statement, so the calls must follow one another with nothing else written between them,
// and last must be true for the final port alone. A negative track means the port belongs to no
// group.
void writeControl(std::FILE* f, unsigned index, const std::string& symbol, const std::string& name,
                  const ControlRange& r, bool last, int track = -1) {
    std::fprintf(f,
                 "    [\n        a lv2:InputPort , lv2:ControlPort ;\n        lv2:index %u ;\n"
                 "        lv2:symbol \"%s\" ;\n        lv2:name \"%s\" ;\n"
                 "        lv2:default %g ;\n        lv2:minimum %g ;\n        lv2:maximum %g ;\n",
                 index, symbol.c_str(), name.c_str(), static_cast<double>(r.fallback),
                 static_cast<double>(r.minimum), static_cast<double>(r.maximum));
    if (r.integer) std::fprintf(f, "        lv2:portProperty lv2:integer ;\n");
    // Tracks count from 0 in the code and from 1 in the output, so track 0 joins #track1. The name
    // must match the group subjects main writes after the ports.
    if (track >= 0) std::fprintf(f, "        pg:group <" QOLV_PLUGIN_URI "#track%d> ;\n", track + 1);
    // A comma continues the port list; the full stop ends the whole plugin description, so new
    // subjects can follow it.
    std::fprintf(f, "    ]%s\n", last ? " ." : " ,");
}

}  // namespace

// Writes manifest.ttl first and qolv.ttl second, stopping at the first failure, so a failed run
// can leave the manifest without its companion. Returns 2 for a wrong argument count, 1 when a
// file cannot be opened or closed, and 0 otherwise. The directory must already exist, since fopen
// does not create it.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qolv-lv2-ttl BUNDLE_DIR BINARY_NAME\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string binary = argv[2];

    std::FILE* m = std::fopen((dir + "/manifest.ttl").c_str(), "w");
    if (m == nullptr) return 1;
    // The URI macro is pasted into the format string itself, so it must be a string literal
    // without a percent sign. The binary name is passed as an argument and may contain one.
    std::fprintf(m,
                 "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                 "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n"
                 "<" QOLV_PLUGIN_URI ">\n    a lv2:Plugin ;\n    lv2:binary <%s> ;\n"
                 "    rdfs:seeAlso <qolv.ttl> .\n",
                 binary.c_str());
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (std::fclose(m) != 0) return 1;

    std::FILE* f = std::fopen((dir + "/qolv.ttl").c_str(), "w");
    if (f == nullptr) return 1;
    // Describes the song parameter, then opens the plugin's statement with its four fixed ports:
    // control, notify, left and right, whose indices fill the four %u in that order. The text ends
    // in a comma, not a full stop, so the control ports below must follow directly.
    std::fprintf(f,
                 "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
                 "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                 "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                 "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
                 "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
                 "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
                 "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                 "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                 "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
                 "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n"
                 "<" QOLV_SONG_PARAMETER_URI ">\n    a lv2:Parameter ;\n    rdfs:label \"Song\" ;\n"
                 "    rdfs:comment \"The song whose instruments the plugin plays: an image or a song source\" ;\n"
                 "    rdfs:range atom:Path .\n\n"
                 "<" QOLV_PLUGIN_URI ">\n    a lv2:InstrumentPlugin ;\n"
                 "    doap:name \"qolv\" ;\n"
                 "    lv2:minorVersion " QOLV_VERSION_MINOR " ;\n    lv2:microVersion " QOLV_VERSION_PATCH " ;\n"
                 "    rdfs:comment \"The instruments of a qolv song, played by MIDI: channel N plays track N\" ;\n"
                 "    lv2:requiredFeature urid:map , work:schedule ;\n"
                 "    lv2:optionalFeature lv2:hardRTCapable , <http://lv2plug.in/ns/ext/log#log> , state:mapPath ;\n"
                 "    lv2:extensionData work:interface , state:interface ;\n"
                 "    patch:writable <" QOLV_SONG_PARAMETER_URI "> ;\n"
                 "    lv2:port [\n        a lv2:InputPort , atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n"
                 "        atom:supports midi:MidiEvent , patch:Message ;\n        lv2:designation lv2:control ;\n"
                 "        lv2:index %u ;\n        lv2:symbol \"control\" ;\n        lv2:name \"Control\" ;\n    ] , [\n"
                 "        a lv2:OutputPort , atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n"
                 "        atom:supports patch:Message ;\n        lv2:designation lv2:control ;\n"
                 "        lv2:index %u ;\n        lv2:symbol \"notify\" ;\n        lv2:name \"Notify\" ;\n    ] , [\n"
                 "        a lv2:OutputPort , lv2:AudioPort ;\n        lv2:index %u ;\n        lv2:symbol \"out_left\" ;\n"
                 "        lv2:name \"Left\" ;\n    ] , [\n"
                 "        a lv2:OutputPort , lv2:AudioPort ;\n        lv2:index %u ;\n        lv2:symbol \"out_right\" ;\n"
                 "        lv2:name \"Right\" ;\n    ] ,\n",
                 PortControl, PortNotify, PortOutLeft, PortOutRight);
    // Master volume takes the first control index and, with no track argument, stays outside the
    // track groups.
    writeControl(f, PortFirstControl, MasterVolumeRange.symbol, MasterVolumeRange.name, MasterVolumeRange, false);
    for (int t = 0; t < ControlTracks; ++t)
        for (int c = 0; c < TrackControls; ++c) {
            const ControlRange& r = TrackRanges[c];
            // The 1 skips master volume; after it the controls run track by track. Control 0 of
            // the second track (t = 1) lands at PortFirstControl + 1 + TrackControls. Hosts
            // connect ports by this number, so it must agree with the plugin's own numbering.
            const unsigned index = PortFirstControl + 1 + static_cast<unsigned>(t * TrackControls + c);
            // The track number goes into the symbol because LV2 symbols must be unique within a
            // plugin: the first track's ports start with track1_. Only the last control of the
            // last track passes true and closes the list.
            writeControl(f, index, "track" + std::to_string(t + 1) + "_" + r.symbol,
                         "Track " + std::to_string(t + 1) + " " + r.name, r, t == ControlTracks - 1 && c == TrackControls - 1, t);
        }
    // Each track's controls as one group, for hosts that show them together.
    for (int t = 0; t < ControlTracks; ++t)
        std::fprintf(f,
                     "\n<" QOLV_PLUGIN_URI "#track%d>\n    a pg:InputGroup ;\n    lv2:symbol \"track%02d\" ;\n"
                     "    rdfs:label \"Track %d (MIDI channel %d)\" .\n",
                     t + 1, t + 1, t + 1, t + 1);
    return std::fclose(f) == 0 ? 0 : 1;
}
