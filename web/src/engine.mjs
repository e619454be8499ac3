// The qolv engine module (qolv-engine.wasm) in any JavaScript scope: the page, a worker, the
// AudioWorklet (which has no fetch: it is handed the compiled module) and node.
// The module is standalone: it needs no runtime, only these few system calls, none of which
// the engine makes while it renders at 44100 Hz.

function systemImports(state) {
    const nosys = 52; // WASI ENOSYS
    return {
        wasi_snapshot_preview1: {
            proc_exit(code) { throw new Error(`qolv engine exited (${code})`); },
            fd_close() { return nosys; },
            // libsoxr looks up its settings in the environment (there are none here) and may
            // read a clock for its own statistics.
            environ_sizes_get(pcount, psize) {
                const view = new DataView(state.memory.buffer);
                view.setUint32(pcount, 0, true);
                view.setUint32(psize, 0, true);
                return 0;
            },
            environ_get() { return 0; },
            clock_time_get() { return nosys; },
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

// The library's structures as the module lays them out (web/glue/qolv_web.cpp checks it).
// The structs that grow begin with their size, which the caller sets.
const ErrorBytes = 4 + 256;   // qolv_error: code, message
const InfoBytes = 56;         // qolv_info: size, 8 ints from 4, pass_frames (uint64) at 40, sample_rate at 48
const PositionBytes = 32;     // qolv_position: size, order, pattern, row, frame (uint64) at 16, pass_frame at 24
const PeaksBytes = 24;        // qolv_peaks: size, track_count, track (pointer) at 8, master at 12, clipped at 16
const MaxTracks = 16;

// A song opened by the library (qolv_open_memory).
export class QolvSong {
    constructor(engine, handle) {
        this.engine = engine;
        this.handle = handle;
        this.refreshInfo();
        // Before the first frame the position is the start: order position 0.
        this.firstPattern = this.position().pattern;
        this._block = 0;
        this._blockBytes = 0;
    }

    info() {
        return {
            tracks: this.tracks, patterns: this.patterns, orderLength: this.orderLength,
            instruments: this.instruments, tempo: this.tempo, rowsPerBeat: this.rowsPerBeat,
            passFrames: this.passFrames, firstPattern: this.firstPattern,
        };
    }

    _buffer(bytes) {
        if (this._blockBytes < bytes) {
            if (this._block) this.engine.exports.free(this._block);
            this._block = this.engine.exports.malloc(bytes);
            this._blockBytes = this._block ? bytes : 0;
            if (!this._block) throw new Error('not enough memory for the render buffer');
        }
        return this._block;
    }

    // Renders up to `frames` frames with qolv_render_s16 (a swap waiting is not taken: use
    // renderFloat for that); returns a view (valid until the next render) of the interleaved
    // samples rendered.
    renderS16(frames) {
        const p = this._buffer(frames * 4);
        const n = this.engine.exports.qolv_render_s16(this.handle, p, frames);
        return new Int16Array(this.engine.memory.buffer, p, 2 * n);
    }

    // Renders up to `frames` frames as floats (the library's float form: the 16-bit samples /
    // 32767), taking a swap at the row boundary. A full block comes back as the same view each
    // time while the memory stays where it is, so the audio thread makes no garbage.
    renderFloat(frames) {
        const p = this._buffer(frames * 8);
        const n = this.engine.exports.qolv_web_render_float(this.handle, p, frames);
        const buffer = this.engine.memory.buffer;
        if (!this._floatView || this._floatView.buffer !== buffer || this._floatView.byteOffset !== p ||
            this._floatView.length !== 2 * frames) {
            this._floatView = new Float32Array(buffer, p, 2 * frames);
        }
        return n === frames ? this._floatView : this._floatView.subarray(0, 2 * n);
    }

    // The position of the frame rendered last: order, pattern, row, the frames rendered since
    // the song was opened, and where that frame lies in one pass of the order list.
    position() {
        const x = this.engine.exports;
        const p = this.engine.scratch;
        new DataView(this.engine.memory.buffer, p, 4).setUint32(0, PositionBytes, true);
        x.qolv_get_position(this.handle, p);
        const v = new DataView(this.engine.memory.buffer, p, PositionBytes);
        return {
            order: v.getInt32(4, true), pattern: v.getInt32(8, true), row: v.getInt32(12, true),
            frame: Number(v.getBigUint64(16, true)), passFrame: Number(v.getBigUint64(24, true)),
        };
    }

    framesRendered() { return this.position().frame; }

    // The frames of one pass before the start of each order position (the seek bar's ticks).
    orderFrames() {
        const x = this.engine.exports;
        return Array.from({ length: this.orderLength }, (_, o) => Number(x.qolv_order_frame(this.handle, o)));
    }

    // To frame `frame` from the start of a song that has only rendered since it was opened,
    // exactly (the library's qolv_seek); returns the frames now behind.
    seek(frame) {
        const x = this.engine.exports;
        x.qolv_seek(this.handle, BigInt(frame));
        return Number(x.qolv_tell(this.handle));
    }

    // Renders `frames` frames and drops them (a swap waiting is taken at its row, as when they
    // are played); returns the frames rendered.
    skip(frames) {
        let done = 0;
        while (done < frames) {
            const n = this.renderFloat(Math.min(4096, frames - done)).length >> 1;
            done += n;
            if (n === 0) break;
        }
        return done;
    }
    voices() { return this.engine.exports.qolv_sounding_voices(this.handle); }

    // The track meters since the last call (then cleared): each track's largest sample as it
    // enters the mix, 1 = full scale; muted tracks too.
    peaks() {
        const p = this.engine.scratchPeaks;
        const tracks = this.engine.scratchTracks;
        const v = new DataView(this.engine.memory.buffer, p, PeaksBytes);
        v.setUint32(0, PeaksBytes, true);
        v.setInt32(4, MaxTracks, true);
        v.setUint32(8, tracks, true);
        this.engine.exports.qolv_take_peaks(this.handle, p);
        return Array.from(new Float32Array(this.engine.memory.buffer, tracks, MaxTracks).subarray(0, this.tracks));
    }

    // The render threads (the engine with threads only; the output is the same for any count).
    setThreads(n) { return this.engine.exports.qolv_set_threads ? this.engine.exports.qolv_set_threads(this.handle, n) === 0 : false; }
    threads() { return this.engine.exports.qolv_threads ? this.engine.exports.qolv_threads(this.handle) : 1; }

    // The output rate: at 44100 the engine's own frames, at another the library's resampling
    // (libsoxr); the song starts again from its start. False when the rate is refused.
    setSampleRate(hz) { return this.engine.exports.qolv_set_sample_rate(this.handle, hz) === 0; }
    setPasses(n) { this.engine.exports.qolv_set_passes(this.handle, n >>> 0); }
    jump(order) { return this.engine.exports.qolv_jump(this.handle, order) === 0; }
    setMute(track, muted) { return this.engine.exports.qolv_set_track_muted(this.handle, track, muted ? 1 : 0) === 0; }
    isMuted(track) { return this.engine.exports.qolv_track_muted(this.handle, track) === 1; }
    setGainDb(db) { return this.engine.exports.qolv_set_gain_db(this.handle, db) === 0; }

    // Swaps another image in at the next row; throws with the loader's reason when it is not valid.
    swap(imageBytes) {
        const e = this.engine;
        const err = e.scratchError;
        const p = e.copyIn(imageBytes);
        const code = e.exports.qolv_swap_memory(this.handle, p, imageBytes.length, err);
        e.exports.free(p);
        if (code !== 0) throw new Error(e.errorMessage(err));
    }

    swapPending() { return this.engine.exports.qolv_swap_pending(this.handle) === 1; }
    retainedSongs() { return this.engine.exports.qolv_swap_retained(this.handle); }

    // Reads the song's counts (again after a swap has taken place).
    refreshInfo() {
        const x = this.engine.exports;
        const p = this.engine.scratchInfo;
        new DataView(this.engine.memory.buffer, p, 4).setUint32(0, InfoBytes, true);
        x.qolv_get_info(this.handle, p);
        const v = new DataView(this.engine.memory.buffer, p, InfoBytes);
        this.tracks = v.getInt32(4, true);
        this.patterns = v.getInt32(8, true);
        this.orderLength = v.getInt32(12, true);
        this.instruments = v.getInt32(16, true);
        this.tempo = v.getInt32(20, true);
        this.rowsPerBeat = v.getInt32(24, true);
        this.samplesPerRow = v.getInt32(28, true);
        this.passFrames = Number(v.getBigUint64(40, true));
    }

    close() {
        if (!this.handle) return;
        if (this._block) this.engine.exports.free(this._block);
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
        this.scratch = this.exports.malloc(PositionBytes);
        this.scratchError = this.exports.malloc(ErrorBytes);
        this.scratchInfo = this.exports.malloc(InfoBytes);
        this.scratchPeaks = this.exports.malloc(PeaksBytes);
        this.scratchTracks = this.exports.malloc(4 * MaxTracks);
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

    // The engine with WebAssembly threads (qolv-engine-mt.mjs, emscripten's runtime), for a
    // worker of a cross-origin isolated page: the library's pool of render threads.
    static async withThreads(base = './') {
        const { default: create } = await import(new URL('qolv-engine-mt.mjs', new URL(base, self.location.href)).href);
        const m = await create({ print() {}, printErr() {} });
        const exports = { memory: { get buffer() { return m.HEAPU8.buffer; } } };
        for (const k of Object.keys(m)) if (k.startsWith('_qolv') || k === '_malloc' || k === '_free') exports[k.slice(1)] = m[k];
        const state = { memory: null };
        const engine = new QolvEngine({ exports }, state);
        engine.threaded = true;
        return engine;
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
        const p = this.exports.malloc(Math.max(1, bytes.length));
        if (!p) throw new Error('not enough memory for the image');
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
        this.exports.free(p);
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
