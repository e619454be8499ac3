// The double-precision maths functions the engine and the song compiler call, over the
// arguments they call them with: written out so that a glibc build and an emscripten build of
// this file can be compared result by result (see run).
#include <math.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>
static uint64_t s = 0x9E3779B97F4A7C15ull;
static double u01(void) { s ^= s << 13; s ^= s >> 7; s ^= s << 17; return (double)(s >> 11) / 9007199254740992.0; }
int main(int argc, char** argv) {
    FILE* f = fopen(argv[1], "wb");
    const int N = 1000000;
    double v;
    for (int i = 0; i < N; i++) { float ph = (float)(u01() * 6.283185307179586); v = sin(ph); fwrite(&v, 8, 1, f); }           /* chorus phase */
    for (int i = 0; i < N; i++) { double y = (u01() * 2 - 1) * 2; v = pow(2.0, y); fwrite(&v, 8, 1, f); }                      /* chorus speed */
    for (int i = 0; i < N; i++) { double semis = (double)(int)(u01() * 260 - 130) + (double)(int)(u01()*256-128)/128.0; v = pow(2.0, semis * (double)0.083333336f); fwrite(&v, 8, 1, f); } /* pitch */
    for (int i = 0; i < N; i++) { double fc = 320 + u01() * 21780; double T = 1 / (fc * (double)6.2831855f); v = tan(T * (double)1.1337868e-05f); fwrite(&v, 8, 1, f); } /* filter */
    for (int i = 0; i < N; i++) { double m = u01(); double e = 1 - u01() * 0.9; v = pow(m, e); fwrite(&v, 8, 1, f); }        /* shaper */
    for (int i = 0; i < N; i++) { double ph = u01(); v = sin(6.283185307179586 * ph); fwrite(&v, 8, 1, f); }                  /* generators */
    for (int i = 0; i < N; i++) { double x = u01() * 60; v = exp(-x); fwrite(&v, 8, 1, f); }                                  /* generator decays */
    for (int i = 0; i < N; i++) { double x = (u01() * 2 - 1) * 100; v = sin(x); fwrite(&v, 8, 1, f); }                        /* sin, wider */
    for (int i = 0; i < N; i++) { double x = (u01() * 2 - 1) * 1.5; v = tan(x); fwrite(&v, 8, 1, f); }                        /* tan, wider */
    fclose(f);
    return 0;
}
