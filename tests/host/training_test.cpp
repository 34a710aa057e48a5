// The demo's training as the firmware runs it.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include "console_capture.h"
#include "platform_model.h"
#include "training.h"

namespace {

TEST(Training, EpochsAllocateNothing) {
    make_series();
    AdamOptimizer *opt = set_up_model();
    const size_t ours = heap_allocated();
    const size_t in_use = mallinfo2().uordblks;
    const float first_loss = train_epoch(opt, 0);
    float loss = first_loss;
    for (int epoch = 1; epoch < 300; ++epoch) loss = train_epoch(opt, epoch);
    EXPECT_EQ(heap_allocated(), ours);
    EXPECT_EQ(mallinfo2().uordblks, in_use);
    EXPECT_LT(loss, first_loss);  // and it trains
    EXPECT_EQ(opt->t, 300);
    adam_free(opt);
}

// The whole training loop with its log lines through the console, as main
// runs it after set-up, and then the heap once more. In a child process (the
// console becomes the process's standard output), which prints what it found.
[[noreturn]] void train_and_compare_heap() {
    start_console_on_stderr();
    make_series();
    AdamOptimizer *opt = set_up_model();
    const size_t ours = heap_allocated();
    const size_t in_use = mallinfo2().uordblks;
    train(opt);
    const size_t ours_after = heap_allocated(), in_use_after = mallinfo2().uordblks;
    adam_free(opt);
    fprintf(stderr, "heap after set-up %zu B (ours %zu B), after training %zu B (ours %zu B)\n", in_use,
            ours, in_use_after, ours_after);
    exit(in_use_after == in_use && ours_after == ours ? 0 : 1);
}

TEST(TrainingDeathTest, TrainingAndItsLogLinesAllocateNothing) {
    EXPECT_EXIT(train_and_compare_heap(), testing::ExitedWithCode(0),
                "Epoch     0  loss=[0-9]+\\.[0-9]{6}\r\nEpoch  1024  loss=[0-9]+\\.[0-9]{6}\r\n.*"
                "Epoch [ 0-9]{5}  loss=[0-9]+\\.[0-9]{6}\r\nheap after set-up");
}

}  // namespace
