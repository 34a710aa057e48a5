// The network shape the learner trains, for the numeric library's path with
// its sizes fixed (LARKSPUR_AI_SHAPES_HEADER names this file where the
// learner's build makes the numeric library itself): about 1.5 times faster
// than the run-time path, with the same bits.
#pragma once

#include "stream_model.h"

#define GRU_FAST_SHAPES(SHAPE) SHAPE(STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS)
