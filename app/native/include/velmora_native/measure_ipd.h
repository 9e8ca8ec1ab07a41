/* The face measurement unit: the distance in pixels between the two pupils of the largest face in
 * one RGB image (width × height × 3 bytes, red first, rows top to bottom without padding).
 *
 * Returns 0 and writes *out_ipd_px when measured; otherwise writes nothing and returns
 *   1  bad input (no image, no output, a side below 1)
 *   2  the face detector could not run (its cascade files are missing or it failed)
 *   3  no face found
 *   4  the largest face has no pair of eyes
 * Keeps nothing between calls and never takes ownership of the image. Safe from any thread. */
#ifndef VELMORA_NATIVE_MEASURE_IPD_H
#define VELMORA_NATIVE_MEASURE_IPD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t velmora_measure_ipd_px(const uint8_t* rgb, int32_t width, int32_t height, double* out_ipd_px);

#ifdef __cplusplus
}
#endif

#endif
