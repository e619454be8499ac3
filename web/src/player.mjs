// The page's side of the audio thread: an AudioWorkletNode running the engine, on any
// BaseAudioContext (the page's AudioContext, or an OfflineAudioContext for offline renders).
export class QolvPlayer {
    // ctx: the audio context; wasm: the bytes of qolv-engine.wasm (ArrayBuffer).
    static async create(ctx, wasm, base = '') {
        await ctx.audioWorklet.addModule(base + 'worklet.mjs');
        const node = new AudioWorkletNode(ctx, 'qolv', {
            numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
        });
        const player = new QolvPlayer(ctx, node);
        const ready = player.next('ready');
        node.port.postMessage({ type: 'init', wasm: wasm.slice(0) });
        player.engineInfo = await ready;
        return player;
    }

    constructor(ctx, node) {
        this.ctx = ctx;
        this.node = node;
        this.listeners = new Map();
        this.waiters = [];
        node.port.onmessage = (e) => this.dispatch(e.data);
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

    send(m) { this.node.port.postMessage(m); }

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
export async function renderOffline(wasm, image, frames, rate = 44100, base = '', from = 0) {
    const ctx = new OfflineAudioContext({ numberOfChannels: 2, length: frames, sampleRate: rate });
    const player = await QolvPlayer.create(ctx, wasm, base);
    player.node.connect(ctx.destination);
    await player.load(image, !from);
    if (from) await player.seek(from, true);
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
