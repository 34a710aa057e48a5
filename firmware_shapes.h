// The network shapes this project's firmwares train. The library compiles a
// path with each one's sizes fixed (LARKSPUR_AI_SHAPES_HEADER names this file).
#pragma once

#include "demo/demo_model.h"
#include "stream/stream_model.h"

#define GRU_FAST_SHAPES(SHAPE)                         \
    SHAPE(DEMO_INPUTS, DEMO_HIDDEN, DEMO_OUTPUTS)      \
    SHAPE(STREAM_INPUTS, STREAM_HIDDEN, STREAM_OUTPUTS)
