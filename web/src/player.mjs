// The page's side of the audio thread: an AudioWorkletNode running the engine, on any
// BaseAudioContext (the page's AudioContext, or an OfflineAudioContext for offline renders).
import { Ring } from './ring.mjs';

// Requests the worklet must know of when a worker renders: whether to read the ring.
const ReadingRequests = new Set(['load', 'play', 'pause', 'stop', 'seek']);

export class QolvPlayer {
    // ctx: the audio context; wasm: the bytes of qolv-engine.wasm (ArrayBuffer). With
    // opts.ring (it needs shared memory: a cross-origin isolated page), a worker renders ahead
    // of the sound into a ring that the worklet copies from; else the worklet renders.
    static async create(ctx, wasm, base = '', opts = {}) {
        await ctx.audioWorklet.addModule(base + 'worklet.mjs');
        const node = new AudioWorkletNode(ctx, 'qolv', {
            numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
        });
        const ring = opts.ring ? Ring.create(opts.ringFrames) : null;
        const worker = ring ? new Worker(base + 'render-worker.mjs', { type: 'module' }) : null;
        const player = new QolvPlayer(ctx, node, worker, ring);
        const ready = player.next('ready');
        if (worker) {
            node.port.postMessage({ type: 'init', ring });
            worker.postMessage({ type: 'init', wasm: wasm.slice(0), ring, rate: ctx.sampleRate, ahead: opts.ahead,
                cores: opts.cores === undefined ? navigator.hardwareConcurrency || 1 : opts.cores, threads: opts.threads || 1 });
        } else {
            node.port.postMessage({ type: 'init', wasm: wasm.slice(0) });
        }
        player.engineInfo = await ready;
        return player;
    }

    constructor(ctx, node, worker = null, ring = null) {
        this.ctx = ctx;
        this.node = node;
        this.worker = worker;
        this.ring = ring ? new Ring(ring) : null;
        this.listeners = new Map();
        this.waiters = [];
        if (worker) {
            node.port.onmessage = () => {};
            worker.onmessage = (e) => this.fromWorker(e.data);
            worker.onerror = (e) => this.dispatch({ type: 'error', what: 'worker', message: e.message || 'the render worker failed' });
        } else {
            node.port.onmessage = (e) => this.dispatch(e.data);
        }
    }

    // A report from the worker is heard when the worklet reaches the frames written before it.
    fromWorker(m) {
        if (m.stream !== undefined) {
            m.time = this.ring.heardAt(m.stream, this.ctx.sampleRate);
            if (m.type === 'ended') {
                setTimeout(() => this.dispatch(m), Math.max(0, 1000 * (m.time - this.ctx.currentTime)));
                return;
            }
        }
        if (m.type === 'status') m.underruns = this.ring.underruns;
        this.dispatch(m);
    }

    close() {
        if (this.worker) this.worker.terminate();
        this.node.disconnect();
    }

    dispatch(m) {
        this.waiters = this.waiters.filter((w) => {
            if (!w.types.includes(m.type)) return true;
            w.resolve(m);
            return false;
        });
        for (const fn of this.listeners.get(m.type) || []) fn(m);
    }

    on(type, fn) {
        if (!this.listeners.has(type)) this.listeners.set(type, []);
        this.listeners.get(type).push(fn);
    }

    // The next message of one of the given types.
    next(...types) { return new Promise((resolve) => this.waiters.push({ types, resolve })); }

    send(m) {
        if (!this.worker) {
            this.node.port.postMessage(m);
            return;
        }
        if (ReadingRequests.has(m.type)) this.node.port.postMessage({ type: m.type, play: m.play });
        this.worker.postMessage(m);
    }

    // Loads an image (Uint8Array); resolves with the song's information or rejects with the reason.
    async load(image, play = false) {
        const reply = this.next('loaded', 'loadError', 'error');
        this.send({ type: 'load', image: image.slice(0).buffer, play });
        const m = await reply;
        if (m.type !== 'loaded') throw new Error(m.message);
        return m.info;
    }

    play() { this.send({ type: 'play' }); }
    pause() { this.send({ type: 'pause' }); }
    stop() { this.send({ type: 'stop' }); }
    jump(delta) { this.send({ type: 'jump', delta }); }
    // To frame `frame` from the song's start (playing after it when `play` is given, else as
    // before); resolves with the position there.
    async seek(frame, play) {
        const reply = this.next('seeked', 'error');
        this.send({ type: 'seek', frame, play });
        const m = await reply;
        if (m.type !== 'seeked') throw new Error(m.message);
        return m;
    }
    mute(track, muted) { this.send({ type: 'mute', track, muted }); }
    setLoop(on) { this.send({ type: 'loop', on }); }
    swap(image) { this.send({ type: 'swap', image: image.slice(0).buffer }); }
}

// Renders the first `frames` frames of an image through the worklet in an OfflineAudioContext
// at `rate` and returns them as interleaved 16-bit samples (the float output × 32767, rounded,
// which at 44100 Hz gives the engine's samples back exactly).
// From frame `from` of the song when given (the player's seek).
// With `ring`, the render worker fills a ring of `frames` frames first, and the worklet only
// copies them out.
// `threads`: the render threads of the worker's engine from the start.
export async function renderOffline(wasm, image, frames, rate = 44100, base = '', from = 0, ring = false, threads = 1) {
    const ctx = new OfflineAudioContext({ numberOfChannels: 2, length: frames, sampleRate: rate });
    const player = await QolvPlayer.create(ctx, wasm, base, ring ? { ring: true, ringFrames: frames + 128, ahead: frames + 128, threads } : {});
    player.node.connect(ctx.destination);
    await player.load(image, !from);
    if (from) await player.seek(from, true);
    if (ring) {
        // The offline context renders faster than any worker: the whole stretch is written first.
        while (player.ring.written < frames) await new Promise((r) => setTimeout(r, 10));
    }
    const buffer = await ctx.startRendering();
    const l = buffer.getChannelData(0);
    const r = buffer.getChannelData(1);
    const out = new Int16Array(2 * frames);
    for (let i = 0; i < frames; i++) {
        out[2 * i] = Math.max(-32768, Math.min(32767, Math.round(l[i] * 32767)));
        out[2 * i + 1] = Math.max(-32768, Math.min(32767, Math.round(r[i] * 32767)));
    }
    return out;
}
