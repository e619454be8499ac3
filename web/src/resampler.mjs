// The resampler from the engine's 44100 Hz to the audio context's rate, when they differ.
//
// A polyphase windowed-sinc interpolator on the exact rational ratio of the two rates: with
// g = gcd(44100, rate), output frame n lies at source position n * M / L, M = 44100 / g,
// L = rate / g (for 48000 Hz: M = 147, L = 160, so 160 phases). Each output sample is the sum of
// 16 source samples around that position weighted by a Blackman-windowed sinc whose cutoff is
// 0.92 of the lower of the two Nyquist frequencies; each phase's weights are normalised to sum
// to 1 (unity gain at DC). The phase is counted in integers, so the ratio holds exactly for ever.
export const ResamplerTaps = 16;
const Cutoff = 0.92;

function gcd(a, b) {
    while (b) [a, b] = [b, a % b];
    return a;
}

function blackman(x) {
    // x in -1..1 across the window.
    return 0.42 + 0.5 * Math.cos(Math.PI * x) + 0.08 * Math.cos(2 * Math.PI * x);
}

export class Resampler {
    constructor(sourceRate, targetRate) {
        const g = gcd(sourceRate, targetRate);
        this.M = sourceRate / g;
        this.L = targetRate / g;
        // Cutoff in cycles per source sample (0.5 is the source's Nyquist frequency).
        this.fc = 0.5 * Cutoff * Math.min(1, targetRate / sourceRate);
        this.half = ResamplerTaps / 2;
        this.table = this.L <= 8192 ? this._table() : null;
        this.index = 0; // source index of the current output frame's position (integer part)
        this.phase = 0; // numerator of the fractional part, 0..L-1
    }

    describe() {
        return `${ResamplerTaps}-tap Blackman-windowed sinc, ${this.L} phases (exact ${this.M}:${this.L} ratio)`;
    }

    _weights(phase, out, offset) {
        const frac = phase / this.L;
        let sum = 0;
        for (let k = 0; k < ResamplerTaps; k++) {
            // Tap k reads source index (index - half + 1 + k), at distance x from the position.
            const x = k - this.half + 1 - frac;
            const a = 2 * this.fc * x;
            const s = a === 0 ? 1 : Math.sin(Math.PI * a) / (Math.PI * a);
            const w = 2 * this.fc * s * blackman(x / this.half);
            out[offset + k] = w;
            sum += w;
        }
        for (let k = 0; k < ResamplerTaps; k++) out[offset + k] /= sum;
    }

    _table() {
        const t = new Float32Array(this.L * ResamplerTaps);
        for (let p = 0; p < this.L; p++) this._weights(p, t, p * ResamplerTaps);
        return t;
    }

    // Source frames needed beyond the current position to produce `frames` output frames.
    lastSourceIndex(frames) {
        const end = this.index + Math.floor((this.phase + (frames - 1) * this.M) / this.L);
        return end + this.half;
    }

    // Produces `frames` output frames into outL/outR from source channels srcL/srcR, whose
    // element 0 is source index `srcStart`; the caller has made lastSourceIndex(frames) available.
    process(srcL, srcR, srcStart, outL, outR, frames) {
        const w = this.table || new Float32Array(ResamplerTaps);
        for (let n = 0; n < frames; n++) {
            let o = 0;
            if (this.table) o = this.phase * ResamplerTaps;
            else this._weights(this.phase, w, 0);
            const base = this.index - this.half + 1 - srcStart;
            let l = 0;
            let r = 0;
            for (let k = 0; k < ResamplerTaps; k++) {
                const c = w[o + k];
                l += c * srcL[base + k];
                r += c * srcR[base + k];
            }
            outL[n] = l;
            outR[n] = r;
            this.phase += this.M;
            while (this.phase >= this.L) {
                this.phase -= this.L;
                this.index += 1;
            }
        }
    }

    // Source frames no longer needed: everything before this index.
    oldestNeeded() { return this.index - this.half + 1; }
}
