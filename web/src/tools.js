// The song compiler and the offline renderer over qolv-tools (emscripten's runtime with an
// in-memory file system): used by the page's worker, and by the build under node.
// Classic script: importScripts in the worker, require in node.

/* global createQolvTools */
'use strict';

class QolvTools {
    constructor(module) {
        this.m = module;
        this.m.FS.mkdir('/song');
    }

    // wasmBinary: the bytes of qolv-tools.wasm when the runtime should not fetch them itself.
    static async create(factory, wasmBinary) {
        const options = { print() {}, printErr() {} };
        if (wasmBinary) options.wasmBinary = wasmBinary;
        return new QolvTools(await factory(options));
    }

    // Compiles `source` (text) with sample files {name: Uint8Array} beside it. Returns
    // {image: Uint8Array} or {error: "song.qsong:line:column: message"}.
    compile(source, files) {
        const FS = this.m.FS;
        for (const name of FS.readdir('/song')) if (name !== '.' && name !== '..') FS.unlink('/song/' + name);
        FS.writeFile('/song/song.qsong', source);
        for (const [name, bytes] of Object.entries(files || {})) {
            if (name.includes('/') || name === 'song.qsong' || name.startsWith('.')) continue;
            FS.writeFile('/song/' + name, bytes);
        }
        FS.chdir('/song');
        const m = this.m;
        const path = this._cString("song.qsong");
        const c = m._qolv_compile_file(path);
        m._free(path);
        try {
            const error = m.UTF8ToString(m._qolv_compiled_error(c));
            if (error) return { error };
            const n = m._qolv_compiled_size(c);
            const p = m._qolv_compiled_data(c);
            return { image: m.HEAPU8.slice(p, p + n) };
        } finally {
            m._qolv_compiled_free(c);
        }
    }

    // An image written back as song source, as qolv-dump --source writes it. Returns
    // {source: text, files: {name: Uint8Array}} or {error: reason}.
    source(image) {
        const m = this.m;
        const FS = m.FS;
        const dir = '/dump';
        try { FS.mkdir(dir); } catch (e) { /* there already */ }
        const p = m._malloc(Math.max(1, image.length));
        m.HEAPU8.set(image, p);
        const path = this._cString(dir);
        const c = m._qolv_image_source(p, image.length, path);
        m._free(p);
        m._free(path);
        try {
            const error = m.UTF8ToString(m._qolv_compiled_error(c));
            if (error) return { error };
        } finally {
            m._qolv_compiled_free(c);
        }
        // The writer puts each file in place by a rename, after which this runtime's in-memory
        // file system lists the file but no longer finds it by its path: the bytes are taken
        // from the folder's entries themselves.
        const entries = FS.lookupPath(dir).node.contents;
        const read = (name) => {
            const node = entries[name];
            if (!node || !node.contents) throw new Error(`${name} was not written`);
            return Uint8Array.from(node.contents.subarray(0, node.usedBytes));
        };
        const files = {};
        for (const name of Object.keys(entries)) if (name !== 'song.qsong') files[name] = read(name);
        const source = new TextDecoder().decode(read('song.qsong'));
        for (const name of Object.keys(entries)) delete entries[name];
        return { source, files };
    }

    // The compiler's tables of names (block fields, patch fields, named values), for completion.
    names() {
        const m = this.m;
        const c = m._qolv_source_names();
        try {
            return JSON.parse(m.UTF8ToString(m._qolv_compiled_error(c)));
        } finally {
            m._qolv_compiled_free(c);
        }
    }

    _cString(s) {
        const m = this.m;
        const n = m.lengthBytesUTF8(s) + 1;
        const p = m._malloc(n);
        m.stringToUTF8(s, p, n);
        return p;
    }

    // Renders `passes` passes of the order list of an image into a 16-bit stereo 44100 Hz WAV
    // file through the library (qolv_set_passes, qolv_render_s16): the samples qolv-render
    // writes. onProgress(fraction) is called along the way.
    renderWav(image, passes, onProgress) {
        const m = this.m;
        const p = m._malloc(image.length);
        m.HEAPU8.set(image, p);
        const err = m._malloc(4 + 256);       // qolv_error
        const info = m._malloc(56);           // qolv_info (its size first)
        const song = m._qolv_open_memory(p, image.length, err);
        m._free(p);
        if (!song) {
            const message = m.UTF8ToString(err + 4);
            m._free(err);
            m._free(info);
            throw new Error(message);
        }
        m._free(err);
        const block = 44100;
        const buf = m._malloc(block * 4);
        try {
            m._qolv_set_passes(song, passes);
            m.HEAPU32[info >> 2] = 56;
            m._qolv_get_info(song, info);
            const total = Number(m.HEAPU32[(info + 40) >> 2]) + 2 ** 32 * m.HEAPU32[(info + 44) >> 2];
            const chunks = [];
            let done = 0;
            for (;;) {
                const n = m._qolv_render_s16(song, buf, block);
                if (n === 0) break;
                chunks.push(m.HEAPU8.slice(buf, buf + n * 4));
                done += n;
                if (onProgress) onProgress(Math.min(1, done / (total * passes)));
            }
            if (m._qolv_last_error(song) !== 0) throw new Error(m.UTF8ToString(m._qolv_strerror(m._qolv_last_error(song))));
            const header = 44;
            const wav = new Uint8Array(header + done * 4);
            let at = header;
            for (const c of chunks) { wav.set(c, at); at += c.length; }
            writeWavHeader(wav, done);
            return wav;
        } finally {
            m._free(buf);
            m._free(info);
            m._qolv_close(song);
        }
    }
}

function writeWavHeader(wav, frames) {
    const v = new DataView(wav.buffer, wav.byteOffset, 44);
    const data = frames * 4;
    const tag = (o, s) => { for (let i = 0; i < 4; i++) v.setUint8(o + i, s.charCodeAt(i)); };
    tag(0, 'RIFF'); v.setUint32(4, 36 + data, true); tag(8, 'WAVE');
    tag(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 2, true);
    v.setUint32(24, 44100, true); v.setUint32(28, 44100 * 4, true); v.setUint16(32, 4, true); v.setUint16(34, 16, true);
    tag(36, 'data'); v.setUint32(40, data, true);
}

if (typeof module === 'object' && module.exports) module.exports = { QolvTools };
else self.QolvTools = QolvTools;
