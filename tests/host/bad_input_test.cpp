// Bad sizes and null pointers stop the firmware through its panic, with a text
// that names the function and the value. Every array argument here is null, so
// a call that touched one before its check would die of a segmentation fault
// instead of exiting through the panic.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ai/adam_optim.h"
#include "ai/gru_nn.h"
#include "console_capture.h"

namespace {

// One call that must panic. The name becomes part of a test's name, so it must be unique and hold
// only letters, digits and underscores; the call is a plain function pointer, so the lambdas in
// the table can capture nothing; the panic text is written literally and escaped later.
struct BadCall {
    const char *name;
    void (*call)();
    const char *panic_text;
};

// Typed as a pointer to float, so one short name can fill every array argument in the table.
float *const none = nullptr;
// Real storage for the arguments that are not under test, so that a call with one null vector is
// stopped by that vector's own check.
float four_floats[4];

// Nobody frees this one: it is made inside the death test's child process, which ends in the
// panic.
AdamOptimizer *optimiser_of_four() { return adam_init(4, 1e-3f, 0.9f, 0.999f, 1e-8f); }

// One row for each refusal. The rows named "one too many" lie just past the largest shapes
// accepted at the end of this file: H=26755 needs 2,147,570,340 parameters, and O=1073741821 with
// one hidden unit needs 2,147,483,648, one more than INT_MAX.
const BadCall bad_calls[] = {
    {"param_size_negative_I", [] { (void)gru_param_size(-1, 4, 1); },
     "gru_param_size: input size I=-1 is negative"},
    {"param_size_negative_H", [] { (void)gru_param_size(1, -4, 1); },
     "gru_param_size: hidden size H=-4 is negative"},
    {"param_size_negative_O", [] { (void)gru_param_size(1, 4, -1); },
     "gru_param_size: output size O=-1 is negative"},
    {"param_size_beyond_int", [] { (void)gru_param_size(1, 30000, 1); },
     "gru_param_size: shape I=1 H=30000 O=1 has more parameters than an int counts"},
    {"param_size_one_hidden_unit_too_many", [] { (void)gru_param_size(0, 26755, 0); },
     "gru_param_size: shape I=0 H=26755 O=0 has more parameters than an int counts"},
    {"param_size_one_output_too_many", [] { (void)gru_param_size(0, 1, 1073741821); },
     "gru_param_size: shape I=0 H=1 O=1073741821 has more parameters than an int counts"},
    {"param_size_largest_input", [] { (void)gru_param_size(INT_MAX, 1, 1); },
     "gru_param_size: shape I=2147483647 H=1 O=1 has more parameters than an int counts"},

    {"forward_negative_I", [] { gru_forward(none, -1, 4, 1, none, none, none, none, none, none); },
     "gru_forward: input size I=-1 is negative"},
    {"forward_negative_H", [] { gru_forward(none, 1, -1, 1, none, none, none, none, none, none); },
     "gru_forward: hidden size H=-1 is negative"},
    {"forward_negative_O", [] { gru_forward(none, 1, 4, -3, none, none, none, none, none, none); },
     "gru_forward: output size O=-3 is negative"},
    {"forward_beyond_int", [] { gru_forward(none, 1, 30000, 1, none, none, none, none, none, none); },
     "gru_forward: shape I=1 H=30000 O=1 has more parameters than an int counts"},

    {"infer_negative_I", [] { gru_infer(none, -2, 4, 1, none, none, none); },
     "gru_infer: input size I=-2 is negative"},
    {"infer_hidden_above_scratch", [] { gru_infer(none, 1, GRU_MAX_HIDDEN + 1, 1, none, none, none); },
     "gru_infer: hidden size H=257 exceeds the scratch limit of 256"},
    {"infer_beyond_int", [] { gru_infer(none, 1, 4, INT_MAX, none, none, none); },
     "gru_infer: shape I=1 H=4 O=2147483647 has more parameters than an int counts"},

    {"backward_negative_I",
     [] { gru_backward(none, -5, 4, 1, none, none, none, none, none, none, none, none, none); },
     "gru_backward: input size I=-5 is negative"},
    {"backward_negative_O",
     [] { gru_backward(none, 1, 4, -1, none, none, none, none, none, none, none, none, none); },
     "gru_backward: output size O=-1 is negative"},
    {"backward_beyond_int",
     [] { gru_backward(none, 30000, 30000, 0, none, none, none, none, none, none, none, none, none); },
     "gru_backward: shape I=30000 H=30000 O=0 has more parameters than an int counts"},

    {"xavier_init_no_input", [] { gru_xavier_init(none, 0, 4, 1); },
     "gru_xavier_init: input size I=0 is below 1 (the weights' scale is sqrt(1/I))"},
    {"xavier_init_negative_I", [] { gru_xavier_init(none, -1, 4, 1); },
     "gru_xavier_init: input size I=-1 is below 1 (the weights' scale is sqrt(1/I))"},
    {"xavier_init_negative_H", [] { gru_xavier_init(none, 1, -1, 1); },
     "gru_xavier_init: hidden size H=-1 is negative"},
    {"xavier_init_beyond_int", [] { gru_xavier_init(none, 1, 30000, 1); },
     "gru_xavier_init: shape I=1 H=30000 O=1 has more parameters than an int counts"},

    {"fanin_init_no_input", [] { gru_fanin_init(none, 0, 4, 1); },
     "gru_fanin_init: input size I=0 is below 1 (the weights' scale is sqrt(1/I))"},
    {"fanin_init_negative_O", [] { gru_fanin_init(none, 1, 4, -1); },
     "gru_fanin_init: output size O=-1 is negative"},
    {"fanin_init_beyond_int", [] { gru_fanin_init(none, 2, 30000, 0); },
     "gru_fanin_init: shape I=2 H=30000 O=0 has more parameters than an int counts"},

    {"adam_init_negative_size", [] { adam_init(-1, 1e-3f, 0.9f, 0.999f, 1e-8f); },
     "adam_init: parameter count -1 is negative"},
    {"adam_update_null_optimiser", [] { adam_update(nullptr, four_floats, four_floats); },
     "adam_update: the optimiser is null"},
    {"adam_update_null_parameters", [] { adam_update(optimiser_of_four(), none, four_floats); },
     "adam_update: the parameter vector is null"},
    {"adam_update_null_gradients", [] { adam_update(optimiser_of_four(), four_floats, none); },
     "adam_update: the gradient vector is null"},
};

// The text as an extended regular expression that matches it literally.
std::string literally(const std::string &text) {
    std::string pattern;
    for (const char c : text) {
        // The texts hold parentheses, as in "sqrt(1/I)", which would otherwise group instead of
        // matching themselves. Only characters with a special meaning get a backslash, because one
        // before an ordinary character has no defined meaning in these expressions.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// The suite name ends in DeathTest so that GoogleTest runs it ahead of the ordinary suites, before
// they can start threads that a fork would not carry over.
class BadInputDeathTest : public testing::TestWithParam<BadCall> {};

TEST_P(BadInputDeathTest, PanicsNamingTheFunctionAndTheValue) {
    const BadCall bad = GetParam();
    // The panic's whole message, between the console's header and its closing blank line.
    const std::string console = "\\*\\*\\* PANIC \\*\\*\\*\r\n\r\n" + literally(bad.panic_text) + "\r\n\r\n";
    // The comma fixes the order: the console must be on stderr before the call, because stderr is
    // the stream the pattern is matched against. A child killed by a signal fails the exit code
    // check even if it had printed the text.
    EXPECT_EXIT((start_console_on_stderr(), bad.call()), testing::ExitedWithCode(EXIT_FAILURE), console);
}

// The generator puts the row's name in place of an index, so a failure reads
// ".../infer_negative_I" and one row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Calls, BadInputDeathTest, testing::ValuesIn(bad_calls),
                         [](const testing::TestParamInfo<BadCall> &info) { return std::string(info.param.name); });

// The largest shapes whose parameter count an int holds are counted, not refused.
TEST(GruShapeLimits, LargestCountsThatFitAnIntAreReturned) {
    // 2,147,409,810, which is 73,837 below INT_MAX; one more hidden unit goes past it. The product
    // itself fits an int, so the expected value does not overflow either.
    EXPECT_EQ(gru_param_size(0, 26754, 0), 3 * (26754 * 26754 + 26754));
    // Six parameters for the lone hidden unit and two for each output: 6 + 2 * 1073741820 =
    // 2147483646.
    EXPECT_EQ(gru_param_size(0, 1, 1073741820), INT_MAX - 1);
    // With no hidden units each output still counts one parameter, so this shape lands exactly on
    // the limit.
    EXPECT_EQ(gru_param_size(0, 0, INT_MAX), INT_MAX);
    // Without hidden units the inputs add nothing, however many there are; with H=1 and O=1 the
    // same input size is refused in the table above.
    EXPECT_EQ(gru_param_size(INT_MAX, 0, 0), 0);
}

}  // namespace
