// The render worker: plays the song ahead of the sound into the ring that the AudioWorklet
// copies from, so that the audio thread does nothing but copy. The page's requests come here
// as they came to the worklet; a load, stop or seek drops the frames written ahead.
import { QolvEngine } from './engine.mjs';
import { SongHost } from './host.mjs';
import { Ring } from './ring.mjs';

const Block = 128;
// How far ahead of the sound the worker keeps the ring filled: about 90 ms at 44100 Hz.
const AheadFrames = 4096;

// A song whose render takes more than this share of real time (on one thread) gets the pool's threads.
const HeavyLoad = 0.35;
const MaxThreads = 4;
// The frames rendered (and dropped) at load to measure what the song costs on one thread.
const MeasureFrames = 4096;
let maxThreads = 1;
let fixedThreads = false;   // the page asked for a count: no measure
let measured = { image: null, threads: 1, load: 0 };
let ahead = AheadFrames;
let host = null;
let ring = null;
let blockEnd = 0;     // the frames-written count once the block being rendered is written
let busyMs = 0;       // time spent rendering since the last load report
let renderedFrames = 0;
const L = new Float32Array(Block);
const R = new Float32Array(Block);
const out = new Float32Array(2 * Block);

function post(m) { self.postMessage(m); }

// Before a song's first frame: its first MeasureFrames rendered on one thread and timed, the
// song then put back at its start (the library's seek to 0, a fresh open). A song that one
// thread cannot play with room to spare starts with the pool's threads. A reload of the same
// image (stop, seek, the end) keeps the count measured for it.
function chooseThreads(song, image) {
    if (fixedThreads || maxThreads <= 1) return host.threads;
    if (measured.image === image) return measured.threads;
    const t0 = performance.now();
    const n = song.skip(MeasureFrames);
    const ms = performance.now() - t0;
    song.seek(0);
    const load = n > 0 ? ms / (1000 * n / host.rate) : 0;
    measured = { image, threads: load > HeavyLoad ? maxThreads : 1, load };
    return measured.threads;
}

function fill() {
    if (!host || !ring) return;
    const t0 = performance.now();
    while (host.song && host.playing && ring.ahead() < ahead && ring.room() >= Block) {
        blockEnd = (ring.written + Block) | 0;
        host.render(L, R, Block);
        for (let i = 0; i < Block; i++) { out[2 * i] = L[i]; out[2 * i + 1] = R[i]; }
        ring.write(out, Block);
        renderedFrames += Block;
        if (!host.playing && host.ended) {
            // The song's end: the last report says so (no render follows to send another).
            ring.markEnd();
            host.status();
        }
    }
    busyMs += performance.now() - t0;
    if (renderedFrames >= 22050) {
        // The share of real time the engine takes here (1 = all of it); a song that has grown
        // heavier than its start measured gets the pool's threads from here on (the output is
        // the same with any number).
        const load = busyMs / (1000 * renderedFrames / host.rate);
        if (load > HeavyLoad && host.song && host.threads < maxThreads) {
            host.threads = maxThreads;
            host.song.setThreads(maxThreads);
        }
        post({ type: 'load', load, threads: host.song ? host.song.threads() : 1, underruns: ring.underruns });
        busyMs = 0;
        renderedFrames = 0;
    }
}

// Waits for the worklet to read, then fills again; the wait gives way to the page's requests.
async function run() {
    for (;;) {
        fill();
        const seen = Atomics.load(ring.ctrl, 1);
        const w = Atomics.waitAsync(ring.ctrl, 1, seen, 20);
        if (w.async) await w.value;
        else await new Promise((r) => setTimeout(r, 1));
    }
}

self.onmessage = async (e) => {
    const m = e.data;
    if (m.type === 'init') {
        ring = new Ring(m.ring);
        if (m.ahead > 0) ahead = Math.min(m.ahead, ring.frames);
        host = new SongHost(m.rate, post, (s) => { s.stream = blockEnd; return s; });
        try {
            // With more than two cores the engine with threads, whose pool takes a song that
            // one thread cannot play in time.
            if (m.cores > 2) {
                try {
                    m.engine = await QolvEngine.withThreads();
                    maxThreads = Math.min(MaxThreads, m.cores - 1);
                } catch (err) {
                    post({ type: 'note', message: `one render thread: ${err.message}` });
                }
            }
            if (m.threads > 1 && maxThreads > 1) {
                host.threads = Math.min(m.threads, maxThreads);
                fixedThreads = true;
            }
            host.chooseThreads = chooseThreads;
            await host.init(m);
        } catch (err) {
            post({ type: 'error', what: 'init', message: String(err && err.message ? err.message : err) });
            return;
        }
        run();
        return;
    }
    if (!host) return;
    // The stream's frames up to now are those of the song as it was: the reports of a request
    // taken here belong at the end of what was written.
    blockEnd = ring.written;
    const wasEnded = host.ended;
    host.onMessage(m);
    // What was written ahead is not what is to be heard now: from the start, another place,
    // another song, or the song again after its end.
    if (m.type === 'load' || m.type === 'stop' || m.type === 'seek' || (m.type === 'play' && wasEnded)) ring.flush();
    fill();
};
