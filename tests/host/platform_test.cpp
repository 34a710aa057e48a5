// The host's stand-in for the chip's services: PLL search, GPIO model, console
// line ends and gating, panic text and the allocator's out-of-memory stop.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "console_capture.h"
#include "platform_model.h"

namespace {

struct PllCase {
    uint32_t crystal_khz, freq_khz;
    bool reachable;
};

class PllSearch : public testing::TestWithParam<PllCase> {
  protected:
    void TearDown() override { clock_set_crystal_khz(12000); }
};

TEST_P(PllSearch, FindsOnlyExactSettingsWithinTheChipsRanges) {
    const PllCase c = GetParam();
    clock_set_crystal_khz(c.crystal_khz);
    uint vco = 0, pd1 = 0, pd2 = 0;
    ASSERT_EQ(check_sys_clock_khz(c.freq_khz, &vco, &pd1, &pd2), c.reachable);
    if (!c.reachable) return;
    // The settings must be the chip's: VCO 750..1600 MHz from FBDIV 16..320,
    // post-dividers 1..7, and give exactly the frequency asked for.
    EXPECT_EQ(vco % (c.crystal_khz * 1000), 0u);
    const uint fbdiv = vco / (c.crystal_khz * 1000);
    EXPECT_GE(fbdiv, 16u);
    EXPECT_LE(fbdiv, 320u);
    EXPECT_GE(vco, 750000000u);
    EXPECT_LE(vco, 1600000000u);
    EXPECT_GE(pd1, 1u);
    EXPECT_LE(pd1, 7u);
    EXPECT_GE(pd2, 1u);
    EXPECT_LE(pd2, 7u);
    EXPECT_EQ(uint64_t{vco}, uint64_t{c.freq_khz} * 1000 * pd1 * pd2);
    set_sys_clock_pll(vco, pd1, pd2);
    EXPECT_EQ(clock_get_sys_khz(), c.freq_khz);
}

INSTANTIATE_TEST_SUITE_P(
    Frequencies, PllSearch,
    testing::Values(PllCase{12000, 150000, true},   // the firmware's clock: 1500 MHz / (5 x 2)
                    PllCase{12000, 125000, true},   // 1500 MHz / (6 x 2)
                    PllCase{12000, 48000, true},    // 1440 MHz / (6 x 5)
                    PllCase{12000, 150001, false},  // no integer setting
                    PllCase{12000, 1600001, false}, // above the VCO
                    PllCase{12000, 15000, false},   // VCO / 49 at most: 750 MHz / 49 > 15 MHz
                    PllCase{12000, 0, false},
                    PllCase{12001, 150000, false},  // another crystal
                    PllCase{10000, 150000, true}));

TEST(Gpio, InitThenOutputDrivesLow) {
    gpio_model_reset();
    EXPECT_FALSE(gpio_model_pin(25).initialised);
    gpio_init(25);
    const GpioPinState after_init = gpio_model_pin(25);
    EXPECT_TRUE(after_init.initialised);
    EXPECT_FALSE(after_init.output);
    EXPECT_FALSE(after_init.level);
    gpio_set_dir(25, GPIO_OUT);
    const GpioPinState pin = gpio_model_pin(25);
    EXPECT_TRUE(pin.output);
    EXPECT_FALSE(pin.level);
    EXPECT_FALSE(gpio_model_pin(24).initialised);
}

std::string captured;
void capture(const char *bytes, size_t length) { captured.append(bytes, length); }

class Console : public testing::Test {
  protected:
    void SetUp() override {
        console_model_reset();
        captured.clear();
        console_set_sink(capture);
    }
    void TearDown() override { console_model_reset(); }
    // Marks the console started without making it the process's standard output.
    static void start() {
        console_set_sink(capture);
        stdio_init_all_for_test();
    }
    static void stdio_init_all_for_test();
    static void write(const std::string &text) { console_write(text.data(), text.size()); }
};

// stdio_init_all also installs the console as standard output, which a test
// process keeps for its own report; tests drive the same state through a child.
void Console::stdio_init_all_for_test() {
    FILE *saved = stdout;
    stdio_init_all();
    stdout = saved;
}

TEST_F(Console, LineFeedsBecomeCarriageReturnLineFeeds) {
    start();
    struct Case {
        std::string in, out;
    };
    for (const Case &c : {Case{"a\nb\n", "a\r\nb\r\n"}, Case{"\r\n", "\r\n"}, Case{"\n\n", "\r\n\r\n"},
                          Case{"x\r", "x\r"}, Case{"\ny", "\ny"}}) {
        captured.clear();
        write(c.in);
        EXPECT_EQ(captured, c.out) << c.in;
    }
}

TEST_F(Console, CarriageReturnCarriesAcrossWrites) {
    start();
    write("a\r");
    write("\nb\n");
    EXPECT_EQ(captured, "a\r\nb\r\n");
}

TEST_F(Console, LongTextIsComplete) {
    start();
    std::string text, expected;
    for (int i = 0; i < 300; ++i) {
        text += "line " + std::to_string(i) + "\n";
        expected += "line " + std::to_string(i) + "\r\n";
    }
    write(text);
    EXPECT_EQ(captured, expected);
}

TEST_F(Console, NothingShowsBeforeTheConsoleStarts) {
    write("early\n");
    EXPECT_EQ(captured, "");
    start();
    write("late\n");
    EXPECT_EQ(captured, "late\r\n");
}

TEST_F(Console, ClosedPortDiscardsUntilAHostOpensIt) {
    start();
    console_set_port_open(false);
    write("dropped\n");
    EXPECT_EQ(captured, "");
    console_set_port_open(true);
    write("shown\n");
    EXPECT_EQ(captured, "shown\r\n");
    console_set_port_open_at_ms(UINT64_MAX);
    EXPECT_FALSE(console_port_open());
    console_set_port_open_at_ms(0);
    EXPECT_TRUE(console_port_open());
}

TEST(PanicDeathTest, PrintsHeaderAndMessageThenStops) {
    EXPECT_EXIT(
        {
            start_console_on_stderr();
            panic("System clock of %u kHz cannot be exactly achieved", 150000u);
        },
        testing::ExitedWithCode(EXIT_FAILURE),
        "^\r\n\\*\\*\\* PANIC \\*\\*\\*\r\n\r\nSystem clock of 150000 kHz cannot be exactly "
        "achieved\r\n\r\n$");
}

TEST(PanicDeathTest, BeforeTheConsoleStartsNothingShows) {
    EXPECT_EXIT(
        {
            console_set_sink(console_to_stderr);
            panic("early");
        },
        testing::ExitedWithCode(EXIT_FAILURE), "^$");
}

TEST(AllocatorDeathTest, ExhaustedHeapPanicsWithOutOfMemory) {
    for (int calloc_path = 0; calloc_path < 2; ++calloc_path) {
        EXPECT_EXIT(
            {
                start_console_on_stderr();
                heap_set_limit(heap_allocated() + 64);
                void *block = calloc_path ? calloc(100, 4) : malloc(1000);
                fprintf(stderr, "returned %p\n", block);
            },
            testing::ExitedWithCode(EXIT_FAILURE), "^\r\n\\*\\*\\* PANIC \\*\\*\\*\r\n\r\nOut of memory\r\n\r\n$");
    }
}

TEST(Allocator, CallocZeroFillsAndCountsAgainstTheLimit) {
    const size_t before = heap_allocated();
    auto *block = static_cast<unsigned char *>(calloc(64, 4));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(block[i], 0);
    EXPECT_EQ(heap_allocated(), before + 256);
    free(block);
}

}  // namespace
