/* Inference with a network that larkspur-stream learned: the state taken from
 * the firmware (tools/stream --save state.txt), turned into a header
 * (tools/state-header state.txt -o stream_state.h), and the next value
 * forecast from it through gru_infer and nothing else: no optimiser, no heap.
 * The header comes from the include path, never from beside this file: this
 * project's build gives STREAM_STATE_HEADER_DIR (sine/ unless told otherwise).
 *
 * The forecast is the network's, as the stream firmware makes it: its window
 * of latest values, each as two inputs (the value in units of the values'
 * spread, and the change the linear models expected after it in units of the
 * typical change), run from a zero state; the output is the next change in
 * units of the typical change. The same float operations in the same order
 * give the same bits: this program says whether they do. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ai/gru_nn.h"
#include "platform.h" /* stdio_init_all: the console of this project's boards */
#include "stream_state.h"

/* a / s, or 0 where there is no spread to scale by */
static float scaled(float a, float s) { return s > 0.0f ? a / s : 0.0f; }

static uint32_t bits_of(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

int main(void) {
    stdio_init_all();
    const int length = stream_state_window_length;
    const int first = length > STREAM_STATE_WINDOW ? 1 : 0;
    float h[STREAM_STATE_HIDDEN] = {0};
    float y[STREAM_STATE_OUTPUTS] = {0};
    for (int t = first; t < length; ++t) {
        const float x[STREAM_STATE_INPUTS] = {
            scaled(stream_state_window[t] - stream_state_mean, stream_state_spread),
            scaled(stream_state_expected[t] - stream_state_window[t], stream_state_scale)};
        gru_infer(stream_state_params, STREAM_STATE_INPUTS, STREAM_STATE_HIDDEN, STREAM_STATE_OUTPUTS, x, h, y);
    }
    const float forecast = stream_state_window[length - 1] + y[0] * stream_state_scale;
    const int same = bits_of(forecast) == bits_of(stream_state_network_forecast);
    printf("the network's forecast of the next value: %.9g (bits %08lx)\n",
           stream_state_origin + (double)forecast, (unsigned long)bits_of(forecast));
    printf("the stream firmware's, in the state: %.9g (bits %08lx): %s\n",
           stream_state_origin + (double)stream_state_network_forecast,
           (unsigned long)bits_of(stream_state_network_forecast), same ? "the same" : "different");
    return same ? 0 : 1;
}
