// The board's flash as the learner's checkpoint store: the last sectors of
// the flash, reached through the chip SDK's flash functions (erase and
// program with the other core and interrupts kept off the flash, reads
// through the memory map).
#pragma once

#include "larkspur_stream.h"

// The device: the last lks_flash_region_size(FLASH_SECTOR_SIZE) bytes of the flash.
lks_flash sdk_flash_device(void);
