// The ring between the render worker, which writes frames ahead of the sound, and the
// AudioWorklet, which only copies them out: one SharedArrayBuffer, a header of counters and the
// interleaved float frames at the output's rate. Counters count frames from the ring's start
// (32-bit, compared by difference, so they may wrap).
const Written = 0;   // frames written (the worker's)
const Read = 1;      // frames read (the worklet's)
const Flushed = 2;   // frames before this count are stale: the reader skips to it (the worker's)
const Underruns = 3; // quanta the worklet found short while playing (the worklet's)
const End = 4;       // the song ends at this count (the worker's); Never while it goes on
const Ended = 5;     // 1 once the worker has set End
const HeaderInts = 8;
const TimeOffset = 32; // Float64: the context time at which the frames read so far are heard
const HeaderBytes = 64;
export const RingFrames = 16384;

export class Ring {
    static create(frames = RingFrames) {
        return new SharedArrayBuffer(HeaderBytes + frames * 8);
    }

    constructor(buffer) {
        this.buffer = buffer;
        this.ctrl = new Int32Array(buffer, 0, HeaderInts);
        this.time = new Float64Array(buffer, TimeOffset, 1);
        this.data = new Float32Array(buffer, HeaderBytes);
        this.frames = this.data.length >> 1;
    }

    get written() { return Atomics.load(this.ctrl, Written); }
    get read() { return Atomics.load(this.ctrl, Read); }
    get underruns() { return Atomics.load(this.ctrl, Underruns); }
    // Frames written and not yet read (stale frames count as read).
    ahead() {
        const w = this.written;
        const r = this.start();
        return (w - r) | 0;
    }

    // Where the reader goes on: the frames read, or the flush point when it lies ahead of them.
    start() {
        const r = Atomics.load(this.ctrl, Read);
        const f = Atomics.load(this.ctrl, Flushed);
        return ((f - r) | 0) > 0 ? f : r;
    }

    // The writer: `frames` interleaved frames from `src` (the caller keeps within the room).
    write(src, frames) {
        let w = this.written;
        const n = this.frames;
        for (let i = 0; i < frames; i++) {
            const at = 2 * (((w + i) >>> 0) % n);
            this.data[at] = src[2 * i];
            this.data[at + 1] = src[2 * i + 1];
        }
        w = (w + frames) | 0;
        Atomics.store(this.ctrl, Written, w);
        Atomics.notify(this.ctrl, Written);
    }

    room() { return this.frames - this.ahead(); }

    // The writer drops what it wrote and was not heard: the reader skips to here.
    flush() {
        Atomics.store(this.ctrl, Flushed, this.written);
        Atomics.store(this.ctrl, Ended, 0);
    }

    markEnd() {
        Atomics.store(this.ctrl, End, this.written);
        Atomics.store(this.ctrl, Ended, 1);
    }

    // The reader: up to `frames` frames into the two channels; returns the frames copied.
    // `when` is the context time at which the last frame copied is heard.
    readInto(outL, outR, frames, when) {
        const r = this.start();
        const avail = (this.written - r) | 0;
        const k = Math.max(0, Math.min(frames, avail));
        const n = this.frames;
        for (let i = 0; i < k; i++) {
            const at = 2 * (((r + i) >>> 0) % n);
            outL[i] = this.data[at];
            outR[i] = this.data[at + 1];
        }
        Atomics.store(this.ctrl, Read, (r + k) | 0);
        this.time[0] = when;
        Atomics.notify(this.ctrl, Read);
        return k;
    }

    // True when the reader has reached the song's end.
    atEnd() {
        return Atomics.load(this.ctrl, Ended) === 1 && ((Atomics.load(this.ctrl, End) - this.start()) | 0) <= 0;
    }

    countUnderrun() { Atomics.add(this.ctrl, Underruns, 1); }

    // The context time at which stream frame `count` (a frames-written count) is heard, at the
    // output's `rate`, from where the reader is.
    heardAt(count, rate) {
        const r = Atomics.load(this.ctrl, Read);
        return this.time[0] + ((count - r) | 0) / rate;
    }
}
