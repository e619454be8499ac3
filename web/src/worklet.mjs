// The audio thread. Two ways to play, chosen by the page:
// - with a ring (a SharedArrayBuffer that the render worker fills ahead of the sound), the
//   worklet only copies the frames out, counting the quanta it finds short while playing;
// - without one (the page is not cross-origin isolated), the library renders here, in the
//   browser's 128-frame quanta, through the same song host as the worker's.
import { SongHost } from './host.mjs';
import { Ring } from './ring.mjs';

class QolvProcessor extends AudioWorkletProcessor {
    constructor() {
        super();
        this.host = null;
        this.ring = null;
        this.playing = false;
        this.overloads = 0;
        this.port.onmessage = (e) => this.onMessage(e.data);
    }

    post(msg) { this.port.postMessage(msg); }

    async onMessage(m) {
        if (m.type === 'init') {
            if (m.ring) {
                this.ring = new Ring(m.ring);
                this.post({ type: 'ready', rate: sampleRate, ring: true });
                return;
            }
            this.host = new SongHost(sampleRate, (x) => this.post(x), (s) => {
                // When the last frame rendered is heard, in the context's time; the quanta
                // whose render took longer than their own length.
                s.time = currentTime + 128 / sampleRate;
                s.overloads = this.overloads;
                return s;
            });
            try {
                await this.host.init(m);
            } catch (err) {
                this.post({ type: 'error', what: 'init', message: String(err && err.message ? err.message : err) });
            }
            return;
        }
        if (this.ring) {
            // Only whether to read: the worker has the song. After a request the worker must
            // first write: a short ring is a gap only once it has been filled.
            this.primed = false;
            if (m.type === 'load') this.playing = !!m.play;
            else if (m.type === 'play') this.playing = true;
            else if (m.type === 'pause' || m.type === 'stop') this.playing = false;
            else if (m.type === 'seek' && m.play !== undefined) this.playing = !!m.play;
            return;
        }
        if (this.host) this.host.onMessage(m);
    }

    process(inputs, outputs) {
        const out = outputs[0];
        const outL = out[0];
        const outR = out[1] || out[0];
        const frames = outL.length;
        if (this.ring) {
            if (this.playing && !this.primed) this.primed = this.ring.ahead() >= frames;
            const n = this.playing && this.primed ? this.ring.readInto(outL, outR, frames, currentTime + frames / sampleRate) : 0;
            if (n < frames) {
                outL.fill(0, n);
                outR.fill(0, n);
                if (this.playing && this.primed && !this.ring.atEnd()) this.ring.countUnderrun();
            }
            return true;
        }
        if (!this.host) {
            outL.fill(0);
            outR.fill(0);
            return true;
        }
        const t0 = Date.now();
        this.host.render(outL, outR, frames);
        // The clock here counts milliseconds: a quantum of 2.9 ms that took 3 ms or more missed.
        if (Date.now() - t0 > (1000 * frames) / sampleRate) this.overloads++;
        return true;
    }
}

registerProcessor('qolv', QolvProcessor);
