// The shapes of the benchmark's second library: the other shape only, on the
// fast path (LARKSPUR_AI_SHAPES_HEADER-style, through GRU_SHAPES_HEADER).
#pragma once

#include "bench_other_shape.h"

#define GRU_FAST_SHAPES(SHAPE) SHAPE(OTHER_INPUTS, OTHER_HIDDEN, OTHER_OUTPUTS)
