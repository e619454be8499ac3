// The song as the audio thread or the render worker plays it: the library's song (opened from
// an image), the requests of the page (load, play, pause, stop, jump, seek, mutes, loop, swap),
// and the frames at the output's rate. At 44100 Hz the output is the library's float form of
// the engine's own samples (its 16-bit values / 32767); at any other rate the library resamples
// them (qolv_set_sample_rate, libsoxr). The page counts frames at 44100 Hz (seek targets, the
// frames rendered); the library counts them at the output rate: the host converts.
import { QolvEngine } from './engine.mjs';

export const EngineRate = 44100;
const StatusEvery = 12; // quanta between position reports (about 35 ms)

export class SongHost {
    // rate: the output's sample rate; post(message): where the reports go; stamp(message):
    // adds to a status report when its last frame is heard.
    constructor(rate, post, stamp) {
        this.rate = rate;
        this.post = post;
        this.stamp = stamp;
        this.engine = null;
        this.song = null;
        this.image = null;
        this.playing = false;
        this.loop = true;
        this.mutes = [];
        this.quanta = 0;
        this.ended = false;
        this.threads = 1;
        // chooseThreads(song, image): the render threads for a song just opened, decided before
        // its first frame (the render worker's measure); null keeps `threads`.
        this.chooseThreads = null;
    }

    // Output frames (the library's count) as 44100 Hz frames, and back (to the nearest).
    toEngineFrames(n) { return this.rate === EngineRate ? n : Math.floor((n * EngineRate) / this.rate); }
    toOutputFrames(n) { return this.rate === EngineRate ? n : Math.round((n * this.rate) / EngineRate); }

    // Starts the engine from qolv-engine.wasm (a compiled module, or its bytes).
    async init(m) {
        if (m.engine) this.engine = m.engine;
        else this.engine = m.module instanceof WebAssembly.Module
            ? QolvEngine.fromModule(m.module) : await QolvEngine.fromBytes(m.wasm);
        this.post({ type: 'ready', version: this.engine.version(), rate: this.rate,
            resampler: this.rate === EngineRate ? null : 'libsoxr resampler in the library (very high quality, linear phase)', ring: !!m.ring });
    }

    // The page's requests; true when one was taken.
    onMessage(m) {
        try {
            switch (m.type) {
            case 'load': this.load(new Uint8Array(m.image), m.play); break;
            case 'play':
                if (this.ended && this.image) this.load(this.image, true);
                this.playing = !!this.song;
                this.status();
                break;
            case 'pause': this.playing = false; this.status(); break;
            case 'stop':
                // Back to the start of the song, silent until played again.
                this.playing = false;
                if (this.image) this.load(this.image, false);
                break;
            case 'jump': this.jump(m); break;
            case 'seek': this.seek(m.frame, m.play); break;
            case 'mute':
                if (this.song) this.song.setMute(m.track, m.muted);
                this.mutes[m.track] = !!m.muted;
                this.status();
                break;
            case 'loop':
                this.loop = !!m.on;
                this.setPasses();
                break;
            case 'swap': this.swap(new Uint8Array(m.image)); break;
            default: return false;
            }
        } catch (err) {
            this.post({ type: 'error', what: m.type, message: String(err && err.message ? err.message : err) });
        }
        return true;
    }

    load(image, play, quiet = false) {
        let song;
        try {
            song = this.engine.open(image);
        } catch (err) {
            this.post({ type: 'loadError', message: err.message });
            return;
        }
        if (this.song) this.song.close();
        this.song = song;
        if (this.rate !== EngineRate && !song.setSampleRate(this.rate)) {
            this.post({ type: 'error', what: 'load', message: `the library refuses the output rate ${this.rate} Hz` });
        }
        if (this.chooseThreads) this.threads = this.chooseThreads(song, image);
        if (this.threads > 1) song.setThreads(this.threads);
        this.image = image;
        this.ended = false;
        this.swapWaiting = false;
        this.setPasses();
        this.mutes = this.mutes.slice(0, song.tracks);
        this.mutes.forEach((muted, t) => { if (muted) song.setMute(t, true); });
        this.playing = !!play;
        this.jumpAsked = null;
        if (quiet) return;
        this.post({ type: 'loaded', info: song.info(), threads: song.threads() });
        this.status();
    }

    // Loop off: playback ends with the pass under way, passes counted in frames from the start
    // as qolv-render --loops counts them (the library's qolv_set_passes).
    setPasses() {
        if (!this.song) return;
        const s = this.song;
        s.setPasses(this.loop ? 0 : Math.floor(this.toEngineFrames(s.framesRendered()) / Math.max(1, s.passFrames)) + 1);
    }

    // A jump lands when the row playing ends; presses before that add up, counted from the
    // position asked for last.
    jump(m) {
        if (!this.song) return;
        const n = this.song.orderLength;
        const p = this.song.position();
        const pending = this.jumpAsked && this.jumpAsked.order === p.order && this.jumpAsked.row === p.row;
        const here = pending ? this.jumpAsked.target : p.order;
        const order = m.order !== undefined ? m.order : (((here + m.delta) % n) + n) % n;
        if (this.song.jump(order)) this.jumpAsked = { order: p.order, row: p.row, target: order };
    }

    // To frame `frame` of the song from its start, exactly: the song opened again and the
    // library's seek there (the mutes, the loop setting and a swap taken carry over).
    seek(frame, play) {
        if (!this.image) return;
        this.load(this.image, play === undefined ? this.playing : !!play, true);
        if (!this.song) return;
        const target = this.toOutputFrames(Math.max(0, Math.floor(frame)));
        const n = this.song.seek(target);
        if (n < target) this.ended = true;
        this.setPasses();
        this.post({ type: 'seeked', frame: this.toEngineFrames(this.song.framesRendered()), position: this.song.position() });
        this.status();
    }

    swap(image) {
        if (!this.song) {
            this.load(image, false);
            return;
        }
        try {
            this.song.swap(image);
        } catch (err) {
            this.post({ type: 'swapError', message: err.message });
            return;
        }
        this.image = image;
        this.swapWaiting = true;
    }

    status() {
        if (!this.song) return;
        const s = this.song;
        if (this.swapWaiting && !s.swapPending()) {
            this.swapWaiting = false;
            s.refreshInfo();
            this.setPasses();
            this.post({ type: 'swapped', info: s.info(), position: s.position() });
        }
        this.post(this.stamp({
            type: 'status', playing: this.playing, ended: this.ended, position: s.position(),
            // The meters and the mutes as the library has them: a muted track's meter still
            // shows what it plays.
            peaks: s.peaks(), voices: s.voices(), mutes: Array.from({ length: s.tracks }, (_, t) => s.isMuted(t)),
            rendered: this.toEngineFrames(s.framesRendered()),
        }));
    }

    // The song's frames (at the output rate) into the two channels, as floats; returns the frames rendered.
    renderEngine(outL, outR, offset, frames) {
        const block = this.song.renderFloat(frames);
        const n = block.length >> 1;
        for (let i = 0; i < n; i++) {
            outL[offset + i] = block[2 * i];
            outR[offset + i] = block[2 * i + 1];
        }
        if (n < frames) {
            this.ended = true;
            this.playing = false;
            for (let i = n; i < frames; i++) outL[offset + i] = outR[offset + i] = 0;
            this.post(this.stamp({ type: 'ended' }));
        }
        return n;
    }

    // Fills `frames` frames of output (silence while not playing); a report every StatusEvery
    // quanta of 128 frames.
    render(outL, outR, frames) {
        if (this.song && this.playing) {
            try {
                this.renderEngine(outL, outR, 0, frames);
            } catch (err) {
                // The engine failed (it should not): stop, silent, and say so.
                this.playing = false;
                this.song = null;
                outL.fill(0, 0, frames);
                outR.fill(0, 0, frames);
                this.post({ type: 'error', what: 'render', message: String(err && err.message ? err.message : err) });
            }
        } else {
            outL.fill(0, 0, frames);
            outR.fill(0, 0, frames);
        }
        this.quantumFrames = (this.quantumFrames || 0) + frames;
        while (this.quantumFrames >= 128) {
            this.quantumFrames -= 128;
            if (++this.quanta % StatusEvery === 0) this.status();
        }
    }
}
