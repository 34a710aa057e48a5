// The test firmware's case tables.
#pragma once

#include "check.h"

// A const is file-local by default; this extern, seen before the definition, exports it.
extern const check::Case core_cases[];
extern const int core_case_count;
extern const check::Case board_cases[];
extern const int board_case_count;
extern const check::Case float_math_cases[];
extern const int float_math_case_count;
