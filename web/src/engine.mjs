// The qolv engine module (qolv-engine.wasm) in any JavaScript scope: the page, a worker, the
// AudioWorklet (which has no fetch: it is handed the compiled module) and node.
// The module is standalone: it needs no runtime, only these few system calls, none of which
// the engine makes while it renders.

function systemImports(state) {
    const nosys = 52; // WASI ENOSYS
    return {
        wasi_snapshot_preview1: {
            proc_exit(code) { throw new Error(`qolv engine exited (${code})`); },
            fd_close() { return nosys; },
            fd_seek() { return nosys; },
            // The engine prints nothing; a stray write is swallowed whole.
            fd_write(fd, iov, iovcnt, pnum) {
                const view = new DataView(state.memory.buffer);
                let n = 0;
                for (let i = 0; i < iovcnt; i++) n += view.getUint32(iov + 8 * i + 4, true);
                view.setUint32(pnum, n, true);
                return 0;
            },
        },
        env: { emscripten_notify_memory_growth() {} },
    };
}

const ErrorBytes = 4 + 256;
const PositionBytes = 16;

export class QolvSong {
    constructor(engine, handle) {
        this.engine = engine;
        this.handle = handle;
        this.refreshInfo();
        this._block = 0;
        this._blockFrames = 0;
    }

    info() {
        return {
            tracks: this.tracks, patterns: this.patterns, orderLength: this.orderLength,
            instruments: this.instruments, tempo: this.tempo, rowsPerBeat: this.rowsPerBeat,
            passFrames: this.passFrames, orderPatterns: this.orderPatterns,
        };
    }

    _buffer(frames, bytesPerFrame) {
        if (this._blockFrames < frames || this._blockBytes !== bytesPerFrame) {
            if (this._block) this.engine.exports.qolv_web_free(this._block);
            this._block = this.engine.exports.qolv_web_alloc(frames * bytesPerFrame);
            this._blockFrames = frames;
            this._blockBytes = bytesPerFrame;
        }
        return this._block;
    }

    // Renders up to `frames` frames; returns a view (valid until the next render) of the
    // interleaved samples actually rendered.
    renderS16(frames) {
        const p = this._buffer(frames, 4);
        const n = this.engine.exports.qolv_render_s16(this.handle, p, frames);
        return new Int16Array(this.engine.memory.buffer, p, 2 * n);
    }

    // As renderS16, as floats (the 16-bit samples / 32768). A full block comes back as the same
    // view each time while the memory stays where it is, so the audio thread makes no garbage.
    renderFloat(frames) {
        const p = this._buffer(frames, 8);
        const n = this.engine.exports.qolv_render_float(this.handle, p, frames);
        const buffer = this.engine.memory.buffer;
        if (!this._floatView || this._floatView.buffer !== buffer || this._floatView.byteOffset !== p ||
            this._floatView.length !== 2 * frames) {
            this._floatView = new Float32Array(buffer, p, 2 * frames);
        }
        return n === frames ? this._floatView : this._floatView.subarray(0, 2 * n);
    }

    position() {
        const x = this.engine.exports;
        const p = this.engine.scratch;
        x.qolv_get_position(this.handle, p);
        const v = new Int32Array(this.engine.memory.buffer, p, 4);
        const pos = { order: v[0], pattern: v[1], row: v[2], frameInRow: v[3] };
        pos.frame = Number(x.qolv_position_frames(this.handle, p));
        return pos;
    }

    framesRendered() { return Number(this.engine.exports.qolv_frames_rendered(this.handle)); }
    voices() { return this.engine.exports.qolv_voices_sounding(this.handle); }
    peaks() {
        const out = new Array(this.tracks);
        for (let t = 0; t < this.tracks; t++) out[t] = this.engine.exports.qolv_track_peak(this.handle, t);
        return out;
    }
    setPasses(n) { this.engine.exports.qolv_set_passes(this.handle, n >>> 0); }
    jump(order) { return this.engine.exports.qolv_jump(this.handle, order) === 0; }
    setMute(track, muted) { return this.engine.exports.qolv_set_mute(this.handle, track, muted ? 1 : 0) === 0; }
    isMuted(track) { return this.engine.exports.qolv_is_muted(this.handle, track) !== 0; }
    setGainDb(db) { this.engine.exports.qolv_set_gain_db(this.handle, db); }

    // Swaps another image in at the next row; throws with the loader's reason when it is not valid.
    swap(imageBytes) {
        const e = this.engine;
        const err = e.scratchError;
        const p = e.copyIn(imageBytes);
        const code = e.exports.qolv_swap_memory(this.handle, p, imageBytes.length, err);
        e.exports.qolv_web_free(p);
        if (code !== 0) throw new Error(e.errorMessage(err));
    }

    // Reads the song's counts (again after a swap has taken place).
    refreshInfo() {
        const x = this.engine.exports;
        const h = this.handle;
        this.tracks = x.qolv_track_count(h);
        this.patterns = x.qolv_pattern_count(h);
        this.orderLength = x.qolv_order_length(h);
        this.instruments = x.qolv_instrument_count(h);
        this.tempo = x.qolv_tempo(h);
        this.rowsPerBeat = x.qolv_rows_per_beat(h);
        this.passFrames = Number(x.qolv_pass_frames(h));
        this.orderPatterns = [];
        for (let k = 0; k < this.orderLength; k++) this.orderPatterns.push(x.qolv_order_pattern(h, k));
    }

    swapPending() { return this.engine.exports.qolv_swap_pending(this.handle) !== 0; }

    close() {
        if (!this.handle) return;
        if (this._block) this.engine.exports.qolv_web_free(this._block);
        this.engine.exports.qolv_close(this.handle);
        this.handle = 0;
    }
}

export class QolvEngine {
    constructor(instance, state) {
        this.exports = instance.exports;
        this.state = state;
        state.memory = instance.exports.memory;
        if (this.exports._initialize) this.exports._initialize();
        this.scratch = this.exports.qolv_web_alloc(PositionBytes);
        this.scratchError = this.exports.qolv_web_alloc(ErrorBytes);
    }

    get memory() { return this.exports.memory; }

    static imports() {
        const state = { memory: null };
        return { state, imports: systemImports(state) };
    }

    // From a compiled WebAssembly.Module, synchronously (allowed off the page's main thread).
    static fromModule(module) {
        const { state, imports } = QolvEngine.imports();
        return new QolvEngine(new WebAssembly.Instance(module, imports), state);
    }

    static async fromBytes(bytes) {
        const { state, imports } = QolvEngine.imports();
        const { instance } = await WebAssembly.instantiate(bytes, imports);
        return new QolvEngine(instance, state);
    }

    version() {
        const p = this.exports.qolv_version();
        const b = new Uint8Array(this.memory.buffer, p);
        let n = 0;
        while (b[n]) n++;
        return String.fromCharCode(...b.subarray(0, n));
    }

    copyIn(bytes) {
        const p = this.exports.qolv_web_alloc(bytes.length);
        new Uint8Array(this.memory.buffer, p, bytes.length).set(bytes);
        return p;
    }

    errorMessage(err) {
        const b = new Uint8Array(this.memory.buffer, err + 4, 256);
        let n = 0;
        while (n < 256 && b[n]) n++;
        return new TextDecoderLite().decode(b.subarray(0, n));
    }

    // Opens an image (Uint8Array); throws with the loader's reason when it is not valid.
    open(imageBytes) {
        const p = this.copyIn(imageBytes);
        const h = this.exports.qolv_open_memory(p, imageBytes.length, this.scratchError);
        this.exports.qolv_web_free(p);
        if (!h) throw new Error(this.errorMessage(this.scratchError));
        return new QolvSong(this, h);
    }
}

// UTF-8 decoding without TextDecoder, which the AudioWorklet's scope lacks.
class TextDecoderLite {
    decode(bytes) {
        let s = '';
        for (let i = 0; i < bytes.length;) {
            const c = bytes[i++];
            if (c < 0x80) s += String.fromCharCode(c);
            else if (c < 0xE0) s += String.fromCharCode(((c & 31) << 6) | (bytes[i++] & 63));
            else if (c < 0xF0) s += String.fromCharCode(((c & 15) << 12) | ((bytes[i++] & 63) << 6) | (bytes[i++] & 63));
            else {
                const u = (((c & 7) << 18) | ((bytes[i++] & 63) << 12) | ((bytes[i++] & 63) << 6) | (bytes[i++] & 63)) - 0x10000;
                s += String.fromCharCode(0xD800 + (u >> 10), 0xDC00 + (u & 1023));
            }
        }
        return s;
    }
}
