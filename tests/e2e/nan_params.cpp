// The firmware with one parameter made NaN right after initialisation, so every
// epoch's loss is NaN. The link routes the firmware's call of gru_xavier_init
// here (-Wl,--wrap); the firmware's own code is unchanged.
#include <math.h>

#define XAVIER_INIT _Z15gru_xavier_initPfiii
#define CAT(a, b) CAT_(a, b)
#define CAT_(a, b) a##b

extern "C" {
void CAT(__real_, XAVIER_INIT)(float *p, int I, int H, int O);
void CAT(__wrap_, XAVIER_INIT)(float *p, int I, int H, int O);
}

void CAT(__wrap_, XAVIER_INIT)(float *p, int I, int H, int O) {
    CAT(__real_, XAVIER_INIT)(p, I, H, O);
    p[0] = NAN;
}
