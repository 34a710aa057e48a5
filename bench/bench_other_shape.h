// A shape that is not the demo's, for comparing the library's two paths: one
// training epoch of a GRU with 2 inputs, 24 hidden units and 1 output over 24
// steps, through whichever path the linked library has for it (bench_shapes.h
// names it for the fast path; the firmwares' library does not).
#pragma once

inline constexpr int OTHER_INPUTS = 2, OTHER_HIDDEN = 24, OTHER_OUTPUTS = 1, OTHER_STEPS = 24;

// Starting weights, an optimiser and a two-input series; once, before epochs.
void other_shape_set_up(void);
// Forward over the steps, back-propagation through all of them, one Adam step.
void other_shape_epoch(void);
