// The one setting of the library's resampler, shared with the test that measures it.
#pragma once

#include <soxr.h>

namespace qolv_api {

// libsoxr at its very high quality (28-bit precision, linear phase, passband to 91.3 % of the
// lower Nyquist frequency, stopband from it), on float frames, on the calling thread.
inline soxr_t makeResampler(double inputRate, double outputRate, unsigned channels) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, &runtime);
    if (error) {
        if (s) soxr_delete(s);
        return nullptr;
    }
    return s;
}

}  // namespace qolv_api
