// Compiles a song source with the WebAssembly compiler under node:
//   node compile-song.cjs TOOLS_DIR SONG.qsong OUT.qolv
// (the build uses it for the built-in song, so the page's image comes from the page's compiler).
'use strict';
const fs = require('fs');
const path = require('path');
const [toolsDir, source, out] = process.argv.slice(2);
if (!out) {
    console.error('usage: compile-song.cjs TOOLS_DIR SONG.qsong OUT.qolv');
    process.exit(2);
}
const factory = require(path.resolve(toolsDir, 'qolv-tools.js'));
const { QolvTools } = require(path.resolve(__dirname, '../src/tools.js'));
(async () => {
    // The runtime would fetch the .wasm by a file path under node: hand it the bytes instead.
    const tools = await QolvTools.create(factory, fs.readFileSync(path.resolve(toolsDir, 'qolv-tools.wasm')));
    const dir = path.dirname(source);
    const files = {};
    for (const name of fs.readdirSync(dir)) {
        if (/\.(wav|gsm)$/i.test(name)) files[name] = fs.readFileSync(path.join(dir, name));
    }
    const r = tools.compile(fs.readFileSync(source, 'utf8'), files);
    if (r.error) {
        console.error('compile-song: ' + r.error);
        process.exit(1);
    }
    fs.writeFileSync(out + '.tmp', r.image);
    fs.renameSync(out + '.tmp', out);
})().catch((e) => {
    console.error('compile-song: ' + (e && e.message ? e.message : e));
    process.exit(1);
});
