// The RP2350's system PLL: a reference from the crystal (12 MHz on the pico2),
// a VCO at reference x FBDIV, and two post-dividers.
//   VCO 750..1600 MHz, FBDIV 16..320, POSTDIV1 and POSTDIV2 1..7, output = VCO / (PD1 x PD2).
// The search asks for an exact frequency: no setting within the ranges, no clock.
#include "platform_model.h"

namespace {

constexpr uint32_t VCO_MIN_KHZ = 750000;
constexpr uint32_t VCO_MAX_KHZ = 1600000;
constexpr uint32_t FBDIV_MIN = 16;
constexpr uint32_t FBDIV_MAX = 320;
constexpr uint32_t POSTDIV_MAX = 7;

uint32_t crystal_khz = 12000;
uint32_t sys_khz = 0;

}  // namespace

void clock_set_crystal_khz(uint32_t khz) { crystal_khz = khz; }
uint32_t clock_get_crystal_khz(void) { return crystal_khz; }
uint32_t clock_get_sys_khz(void) { return sys_khz; }

// Highest VCO first (least jitter), then the largest first post-divider, with
// POSTDIV2 <= POSTDIV1 as the dividers are usually paired.
bool check_sys_clock_khz(uint32_t freq_khz, uint *vco_freq_out, uint *postdiv1_out,
                         uint *postdiv2_out) {
    if (freq_khz == 0) return false;
    for (uint32_t fbdiv = FBDIV_MAX; fbdiv >= FBDIV_MIN; --fbdiv) {
        const uint64_t vco_khz = uint64_t{crystal_khz} * fbdiv;
        if (vco_khz < VCO_MIN_KHZ || vco_khz > VCO_MAX_KHZ) continue;
        for (uint32_t pd1 = POSTDIV_MAX; pd1 >= 1; --pd1) {
            for (uint32_t pd2 = pd1; pd2 >= 1; --pd2) {
                if (vco_khz == uint64_t{freq_khz} * pd1 * pd2) {
                    *vco_freq_out = static_cast<uint>(vco_khz * 1000);
                    *postdiv1_out = pd1;
                    *postdiv2_out = pd2;
                    return true;
                }
            }
        }
    }
    return false;
}

void set_sys_clock_pll(uint32_t vco_freq, uint post_div1, uint post_div2) {
    sys_khz = vco_freq / 1000 / (post_div1 * post_div2);
    char event[80];
    snprintf(event, sizeof event, "clock vco=%lu postdiv1=%u postdiv2=%u sys_khz=%lu",
             static_cast<unsigned long>(vco_freq), post_div1, post_div2,
             static_cast<unsigned long>(sys_khz));
    platform_trace(event);
}
