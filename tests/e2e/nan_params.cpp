// The firmware with one parameter made NaN right after initialisation, so every
// epoch's loss is NaN. The link routes the firmware's call of gru_xavier_init
// here (-Wl,--wrap=gru_xavier_init); the firmware's own code is unchanged.
#include <math.h>

extern "C" {
void __real_gru_xavier_init(float *p, int I, int H, int O);
void __wrap_gru_xavier_init(float *p, int I, int H, int O);
}

void __wrap_gru_xavier_init(float *p, int I, int H, int O) {
    __real_gru_xavier_init(p, I, H, O);
    p[0] = NAN;
}
