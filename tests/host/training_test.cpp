// The demo's training epoch as the firmware runs it.
#include <gtest/gtest.h>

#include <malloc.h>

#include "platform_model.h"
#include "training.h"

namespace {

TEST(Training, EpochsAllocateNothing) {
    make_series();
    AdamOptimizer *opt = set_up_model();
    const size_t ours = heap_allocated();
    const size_t in_use = mallinfo2().uordblks;
    float loss = 0.0f;
    for (int epoch = 0; epoch < 300; ++epoch) loss = train_epoch(opt, epoch);
    EXPECT_EQ(heap_allocated(), ours);
    EXPECT_EQ(mallinfo2().uordblks, in_use);
    EXPECT_LT(loss, 15.0f);  // and it trains
    EXPECT_EQ(opt->t, 300);
    adam_free(opt);
}

}  // namespace
