// The learner through its C interface alone, as a firmware uses it: in its
// own memory, with its own flash device. Every failure a caller can cause
// returns its own code and changes nothing; a reset at any erase or program
// of a save leaves the last complete checkpoint; two learners do not touch
// one another.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "larkspur_stream.h"

namespace {

constexpr uint32_t SECTOR = 4096, PAGE = 256;

// A flash in RAM that counts its operations and can fail, or lose its power,
// at a given one: after a reset nothing more reaches it.
struct RamFlash {
    std::vector<uint8_t> bytes;
    int operations = 0;  // erases and programs so far
    int fail_at = -1;    // this operation (erase or program) fails, changing nothing
    int reset_at = -1;   // from this operation on, the power is gone
    int fail_read_at = -1, reads = 0;
    // The program at this operation reports success but leaves one bit of its
    // page wrong (the lowest set bit of its first byte that has one).
    int wrong_bit_at = -1;
    bool wrong_bit_written = false;

    bool gone() const { return reset_at >= 0 && operations >= reset_at; }
    bool fails() {
        const int k = operations++;
        return k == fail_at || (reset_at >= 0 && k >= reset_at);
    }
};

int ram_read(void *context, uint32_t offset, void *buffer, uint32_t size) {
    auto *f = static_cast<RamFlash *>(context);
    if (f->reads++ == f->fail_read_at) return -1;
    memcpy(buffer, f->bytes.data() + offset, size);
    return 0;
}
int ram_erase(void *context, uint32_t offset) {
    auto *f = static_cast<RamFlash *>(context);
    if (f->fails()) return -1;
    memset(f->bytes.data() + offset, 0xFF, SECTOR);
    return 0;
}
int ram_program(void *context, uint32_t offset, const void *data, uint32_t size) {
    auto *f = static_cast<RamFlash *>(context);
    const bool wrong_bit = f->operations == f->wrong_bit_at;
    if (f->fails()) return -1;
    const auto *d = static_cast<const uint8_t *>(data);
    for (uint32_t k = 0; k < size; ++k) f->bytes[offset + k] &= d[k];
    for (uint32_t k = 0; wrong_bit && k < size; ++k) {
        if (d[k] == 0) continue;
        f->bytes[offset + k] &= static_cast<uint8_t>(d[k] & (d[k] - 1));
        f->wrong_bit_written = true;
        break;
    }
    return 0;
}

lks_flash device_of(RamFlash *f, uint32_t offset = SECTOR) {
    return lks_flash{f, ram_read, ram_erase, ram_program, SECTOR, PAGE, offset, lks_flash_region_size(SECTOR)};
}

struct Memory {
    alignas(8) unsigned char bytes[LKS_LEARNER_BYTES + 16];
};

double value_at(int t) { return 20.0 + 10.0 * std::sin(0.3 * t) + 0.1 * ((t * 7919) % 13); }

std::vector<uint8_t> exported(const lks_learner *l) {
    std::vector<uint8_t> bytes(lks_state_size());
    EXPECT_EQ(lks_export(l, bytes.data(), bytes.size()), LKS_OK);
    return bytes;
}

class Library : public testing::Test {
  protected:
    RamFlash flash;
    lks_flash device{};
    lks_config config{};
    static Memory memory, other;
    lks_learner *learner = nullptr;

    void SetUp() override {
        flash = RamFlash{};
        flash.bytes.assign(SECTOR + lks_flash_region_size(SECTOR) + SECTOR, 0xFF);
        device = device_of(&flash);
        config = lks_default_config();
        config.flash = &device;
        ASSERT_EQ(lks_init(memory.bytes, sizeof memory.bytes, &config, &learner), LKS_OK);
    }
    void add(int first, int count, lks_learner *l = nullptr) {
        lks_result r;
        for (int t = first; t < first + count; ++t) ASSERT_EQ(lks_add(l ? l : learner, value_at(t), &r), LKS_OK);
    }
    // From a fresh flash: a checkpoint at sample 30, then 3 samples more, the
    // next save still to make.
    void checkpoint_at_30_and_3_more(void) {
        SetUp();
        add(0, 30);
        ASSERT_EQ(lks_save(learner, nullptr), LKS_OK);
        add(30, 3);
    }
    // The flash's erases and programs of one save.
    int operations_of_a_save(void) {
        checkpoint_at_30_and_3_more();
        const int operations = flash.operations;
        EXPECT_EQ(lks_save(learner, nullptr), LKS_OK);
        return flash.operations - operations;
    }
    // The samples of the checkpoint another learner resumes from this flash.
    uint64_t samples_resumed(void) {
        lks_learner *resumed = nullptr;
        EXPECT_EQ(lks_init(other.bytes, sizeof other.bytes, &config, &resumed), LKS_OK);
        EXPECT_EQ(lks_load(resumed, nullptr), LKS_OK);
        lks_info info = {};
        lks_get_info(resumed, &info);
        return info.samples;
    }
};
Memory Library::memory, Library::other;

TEST_F(Library, EveryFailureACallerCanCauseHasItsOwnCodeAndChangesNothing) {
    add(0, 60);
    const std::vector<uint8_t> before = exported(learner);
    lks_learner *ignored = nullptr;
    auto with_config = [&](const std::function<void(lks_config &)> &change) {
        lks_config c = config;
        change(c);
        return lks_init(other.bytes, sizeof other.bytes, &c, &ignored);
    };
    auto with_flash = [&](const std::function<void(lks_flash &)> &change) {
        lks_flash f = device;
        change(f);
        return with_config([&](lks_config &c) { c.flash = &f; });
    };
    lks_result result;
    std::vector<uint8_t> state = before;
    struct Case {
        const char *what;
        std::function<int()> call;
        int status;
    };
    const Case cases[] = {
        {"no memory", [&] { return lks_init(nullptr, sizeof other.bytes, &config, &ignored); }, LKS_ERROR_NULL},
        {"no configuration", [&] { return lks_init(other.bytes, sizeof other.bytes, nullptr, &ignored); },
         LKS_ERROR_NULL},
        {"nowhere to put the learner", [&] { return lks_init(other.bytes, sizeof other.bytes, &config, nullptr); },
         LKS_ERROR_NULL},
        {"memory one byte short", [&] { return lks_init(other.bytes, lks_learner_size() - 1, &config, &ignored); },
         LKS_ERROR_MEMORY_SMALL},
        {"memory misaligned", [&] { return lks_init(other.bytes + 4, sizeof other.bytes - 4, &config, &ignored); },
         LKS_ERROR_MEMORY_ALIGN},
        {"coverage 0.4", [&] { return with_config([](lks_config &c) { c.coverage = 0.4f; }); }, LKS_ERROR_CONFIG},
        {"coverage 1", [&] { return with_config([](lks_config &c) { c.coverage = 1.0f; }); }, LKS_ERROR_CONFIG},
        {"coverage NaN", [&] { return with_config([](lks_config &c) { c.coverage = NAN; }); }, LKS_ERROR_CONFIG},
        {"anomaly factor 0.5", [&] { return with_config([](lks_config &c) { c.anomaly_factor = 0.5f; }); },
         LKS_ERROR_CONFIG},
        {"an event limit of 0", [&] { return with_config([](lks_config &c) { c.event_limit = 0; }); },
         LKS_ERROR_CONFIG},
        {"an event limit past 100000", [&] { return with_config([](lks_config &c) { c.event_limit = 100001; }); },
         LKS_ERROR_CONFIG},
        {"a budget one instruction short of the least",
         [&] { return with_config([](lks_config &c) { c.budget = lks_budget_least(1) - 1; }); }, LKS_ERROR_CONFIG},
        {"3 cores", [&] { return with_config([](lks_config &c) { c.cores = 3; }); }, LKS_ERROR_CONFIG},
        {"2 cores without a budget",
         [&] { return with_config([](lks_config &c) { c.cores = 2, c.budget = 0; }); }, LKS_ERROR_CONFIG},
        {"2 channels", [&] { return with_config([](lks_config &c) { c.channels = 2; }); }, LKS_ERROR_CONFIG},
        {"horizon 0", [&] { return with_config([](lks_config &c) { c.horizon = 0; }); }, LKS_ERROR_CONFIG},
        {"no read callback", [&] { return with_flash([](lks_flash &f) { f.read = nullptr; }); }, LKS_ERROR_NULL},
        {"no program callback", [&] { return with_flash([](lks_flash &f) { f.program = nullptr; }); },
         LKS_ERROR_NULL},
        {"a sector of 3000 bytes", [&] { return with_flash([](lks_flash &f) { f.sector_size = 3000; }); },
         LKS_ERROR_FLASH_GEOMETRY},
        {"a page larger than the sector",
         [&] { return with_flash([](lks_flash &f) { f.page_size = 2 * SECTOR; }); }, LKS_ERROR_FLASH_GEOMETRY},
        {"a page beyond the learner's limit", [&] { return with_flash([](lks_flash &f) { f.page_size = 2048; }); },
         LKS_ERROR_FLASH_GEOMETRY},
        {"a region off a sector's start", [&] { return with_flash([](lks_flash &f) { f.offset = 256; }); },
         LKS_ERROR_FLASH_GEOMETRY},
        {"a region of part of a sector", [&] { return with_flash([](lks_flash &f) { f.size -= 256; }); },
         LKS_ERROR_FLASH_GEOMETRY},
        {"a region a sector short of two slots", [&] { return with_flash([](lks_flash &f) { f.size -= SECTOR; }); },
         LKS_ERROR_FLASH_SMALL},
        {"a value of NaN", [&] { return lks_add(learner, NAN, &result); }, LKS_ERROR_VALUE},
        {"a value of infinity", [&] { return lks_add(learner, -INFINITY, &result); }, LKS_ERROR_VALUE},
        {"a value of 1e19", [&] { return lks_add(learner, 1e19, &result); }, LKS_ERROR_VALUE},
        {"a value of 1e-300", [&] { return lks_add(learner, 1e-300, &result); }, LKS_ERROR_VALUE},
        {"no result", [&] { return lks_add(learner, 1.0, nullptr); }, LKS_ERROR_NULL},
        {"an export into too little room", [&] { return lks_export(learner, state.data(), state.size() - 1); },
         LKS_ERROR_STATE_SIZE},
        {"an import of one byte less", [&] { return lks_import(learner, state.data(), state.size() - 1); },
         LKS_ERROR_STATE_SIZE},
        {"an import with a changed byte",
         [&] {
             std::vector<uint8_t> changed = before;
             changed[1000] ^= 0x04;
             return lks_import(learner, changed.data(), changed.size());
         },
         LKS_ERROR_STATE_CRC},
        {"an import of no state",
         [&] {
             std::vector<uint8_t> zeros(before.size(), 0);
             return lks_import(learner, zeros.data(), zeros.size());
         },
         LKS_ERROR_STATE_FORMAT},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.status) << c.what;
        EXPECT_EQ(exported(learner), before) << c.what << ": the learner changed";
        EXPECT_STRNE(lks_status_text(c.status), "unknown status") << c.what;
    }
    lks_learner *no_flash = nullptr;
    ASSERT_EQ(with_config([](lks_config &c) { c.flash = nullptr; }), LKS_OK);
    no_flash = ignored;
    EXPECT_EQ(lks_save(no_flash, nullptr), LKS_ERROR_NO_FLASH);
    EXPECT_EQ(lks_load(no_flash, nullptr), LKS_ERROR_NO_FLASH);
}

TEST_F(Library, ACallbackThatFailsAtAnyCallOfASaveLeavesTheOlderCheckpoint) {
    const int per_save = operations_of_a_save();
    // Back to one checkpoint at sample 30, then a save that fails at each call in turn.
    for (int k = 0; k < per_save; ++k) {
        checkpoint_at_30_and_3_more();
        flash.fail_at = flash.operations + k;
        const int status = lks_save(learner, nullptr);
        EXPECT_TRUE(status == LKS_ERROR_FLASH_ERASE || status == LKS_ERROR_FLASH_PROGRAM ||
                    status == LKS_ERROR_FLASH_VERIFY)
            << "call " << k << ": " << lks_status_text(status);
        EXPECT_EQ(samples_resumed(), 30u) << "call " << k;
    }
    // A read that fails while checking what was written says so.
    SetUp();
    add(0, 60);
    flash.fail_read_at = flash.reads + 3;
    EXPECT_EQ(lks_save(learner, nullptr), LKS_ERROR_FLASH_READ);
}

// A page written with one wrong bit, its program reporting success: the
// read-back finds it, the save says so, and the older checkpoint is the one
// that loads.
TEST_F(Library, AWrongBitWrittenAnywhereInASaveIsFoundAndTheOlderCheckpointStays) {
    const int per_save = operations_of_a_save();
    int found = 0;
    for (int k = 0; k < per_save; ++k) {
        checkpoint_at_30_and_3_more();
        flash.wrong_bit_at = flash.operations + k;
        const int status = lks_save(learner, nullptr);
        if (!flash.wrong_bit_written) {
            EXPECT_EQ(status, LKS_OK) << "operation " << k << ": an erase, or a page of zeros";
            continue;
        }
        EXPECT_EQ(status, LKS_ERROR_FLASH_VERIFY) << "operation " << k;
        found += 1;
        EXPECT_EQ(samples_resumed(), 30u) << "operation " << k;
    }
    EXPECT_GT(found, per_save / 2) << "most pages hold a set bit";
}

TEST_F(Library, AResetAtAnyEraseOrProgramLeavesTheLastCompleteCheckpoint) {
    // Three saves: at samples 6, 12 and 18. Where the power goes during one,
    // a restart resumes the one before it (or none, during the first).
    constexpr int EVERY = 6;
    int per_save = 0;
    {
        add(0, EVERY);
        const int start = flash.operations;
        ASSERT_EQ(lks_save(learner, nullptr), LKS_OK);
        per_save = flash.operations - start;
    }
    const int total = 3 * per_save;
    int resumed_counts[4] = {};
    for (int cut = 0; cut <= total; ++cut) {
        SetUp();
        flash.reset_at = cut;
        for (int save = 0; save < 3 && !flash.gone(); ++save) {
            add(EVERY * save, EVERY);
            lks_save(learner, nullptr);
        }
        flash.reset_at = -1;
        lks_learner *resumed = nullptr;
        ASSERT_EQ(lks_init(other.bytes, sizeof other.bytes, &config, &resumed), LKS_OK);
        const int status = lks_load(resumed, nullptr);
        lks_info info;
        lks_get_info(resumed, &info);
        const uint64_t samples = status == LKS_OK ? info.samples : 0;
        // The last save that finished, or the one cut in its padding: never older, never a broken one.
        const uint64_t expected_least = cut / per_save * EVERY > 3 * EVERY ? 3 * EVERY : cut / per_save * EVERY;
        EXPECT_GE(samples, expected_least) << "cut at operation " << cut;
        EXPECT_LE(samples, expected_least + EVERY) << "cut at operation " << cut;
        EXPECT_EQ(samples % EVERY, 0u);
        resumed_counts[samples / EVERY] += 1;
    }
    EXPECT_GT(resumed_counts[0], 0);
    EXPECT_GT(resumed_counts[1], 0);
    EXPECT_GT(resumed_counts[2], 0);
}

TEST_F(Library, TwoLearnersInTwoBuffersGoOnAsEachAlone) {
    lks_learner *second = nullptr;
    lks_config plain = lks_default_config();
    ASSERT_EQ(lks_init(other.bytes, sizeof other.bytes, &plain, &second), LKS_OK);
    lks_result a, b;
    for (int t = 0; t < 120; ++t) {
        ASSERT_EQ(lks_add(learner, value_at(t), &a), LKS_OK);
        ASSERT_EQ(lks_add(second, 100.0 - 3.0 * value_at(t + 17), &b), LKS_OK);
    }
    const std::vector<uint8_t> first_state = exported(learner), second_state = exported(second);
    // Each alone, from the start.
    SetUp();
    add(0, 120);
    EXPECT_EQ(exported(learner), first_state);
    ASSERT_EQ(lks_init(other.bytes, sizeof other.bytes, &plain, &second), LKS_OK);
    for (int t = 0; t < 120; ++t) ASSERT_EQ(lks_add(second, 100.0 - 3.0 * value_at(t + 17), &b), LKS_OK);
    EXPECT_EQ(exported(second), second_state);
}

TEST_F(Library, AnExportImportedElsewhereGoesOnBitForBit) {
    add(0, 100);
    const std::vector<uint8_t> state = exported(learner);
    lks_learner *elsewhere = nullptr;
    lks_config plain = lks_default_config();
    ASSERT_EQ(lks_init(other.bytes, sizeof other.bytes, &plain, &elsewhere), LKS_OK);
    ASSERT_EQ(lks_import(elsewhere, state.data(), state.size()), LKS_OK);
    lks_result here, there;
    for (int t = 100; t < 140; ++t) {
        ASSERT_EQ(lks_add(learner, value_at(t), &here), LKS_OK);
        ASSERT_EQ(lks_add(elsewhere, value_at(t), &there), LKS_OK);
        ASSERT_EQ(memcmp(&here.next_forecast, &there.next_forecast, sizeof(double)), 0) << t;
    }
    lks_info info;
    lks_get_info(elsewhere, &info);
    EXPECT_EQ(info.imported_at, 100u);
}

// Within a budget a value, the network's training runs in slices over many
// values. A state exported at any value of a round (in its forward pass, its
// backward pass, at its update) goes on elsewhere to the same bits: the round
// is rebuilt from what the state keeps of it.
TEST_F(Library, WithinABudgetAnExportAtAnyValueOfARoundGoesOnBitForBit) {
    lks_config bounded = lks_default_config();
    bounded.budget = lks_budget_least(1);
    constexpr int FIRST = 80, LAST = 180, RUN = 70;  // a round takes some 30 values at this budget
    std::vector<double> next(LAST + RUN);
    ASSERT_EQ(lks_init(memory.bytes, sizeof memory.bytes, &bounded, &learner), LKS_OK);
    lks_result r;
    for (int t = 0; t < LAST + RUN; ++t) {
        ASSERT_EQ(lks_add(learner, value_at(t), &r), LKS_OK);
        next[t] = r.next_forecast;
    }
    ASSERT_EQ(lks_init(memory.bytes, sizeof memory.bytes, &bounded, &learner), LKS_OK);
    add(0, FIRST);
    for (int at = FIRST; at < LAST; ++at) {
        const std::vector<uint8_t> state = exported(learner);
        lks_learner *elsewhere = nullptr;
        ASSERT_EQ(lks_init(other.bytes, sizeof other.bytes, &bounded, &elsewhere), LKS_OK);
        ASSERT_EQ(lks_import(elsewhere, state.data(), state.size()), LKS_OK);
        for (int t = at; t < at + RUN; ++t) {
            ASSERT_EQ(lks_add(elsewhere, value_at(t), &r), LKS_OK);
            ASSERT_EQ(memcmp(&r.next_forecast, &next[t], sizeof(double)), 0) << "exported at " << at << ", value " << t;
        }
        add(at, 1);
    }
    // ... and the network learned meanwhile: without training its state is another.
    lks_config frozen = bounded;
    frozen.learning = 0;
    lks_learner *untrained = nullptr;
    ASSERT_EQ(lks_init(other.bytes, sizeof other.bytes, &frozen, &untrained), LKS_OK);
    add(0, LAST, untrained);
    EXPECT_NE(exported(learner), exported(untrained));
}

// With two cores the second trains (lks_train, here a thread) while the first
// takes the values; each round's update takes over at the value the schedule
// gives, waiting for the second core if need be. The forecasts and the state
// are those of one core with the same training time a value, whatever the
// second core's timing: the thread is slowed at random.
TEST_F(Library, TwoCoresGiveTheBitsOfOneCoreWithTheSameTrainingTime) {
    lks_config two = lks_default_config();
    two.budget = 200000;
    two.cores = 2;
    lks_config one = lks_default_config();
    one.budget = lks_one_core_budget(&two);
    constexpr int VALUES = 400;

    std::vector<double> next(VALUES);
    ASSERT_EQ(lks_init(memory.bytes, sizeof memory.bytes, &one, &learner), LKS_OK);
    lks_result r;
    for (int t = 0; t < VALUES; ++t) {
        ASSERT_EQ(lks_add(learner, value_at(t), &r), LKS_OK);
        next[t] = r.next_forecast;
    }
    const std::vector<uint8_t> one_core = exported(learner);

    lks_learner *first = nullptr;
    ASSERT_EQ(lks_init(other.bytes, sizeof other.bytes, &two, &first), LKS_OK);
    bool done = false;
    std::thread second([&] {
        unsigned seed = 7;
        while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
            if (!lks_train(first)) std::this_thread::yield();
            seed = seed * 1103515245u + 12345u;
            if (seed % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(seed % 300));
        }
    });
    int differ = -1;
    for (int t = 0; t < VALUES && differ < 0; ++t) {
        if (lks_add(first, value_at(t), &r) != LKS_OK || memcmp(&r.next_forecast, &next[t], sizeof(double)) != 0)
            differ = t;
    }
    const std::vector<uint8_t> two_cores = exported(first);
    __atomic_store_n(&done, true, __ATOMIC_RELEASE);
    second.join();
    EXPECT_EQ(differ, -1) << "the first forecast that differs";
    EXPECT_EQ(two_cores, one_core);
}

TEST_F(Library, TheResultCarriesTheForecastMadeForTheValueAndTheNextOne) {
    lks_result r;
    ASSERT_EQ(lks_add(learner, 5.0, &r), LKS_OK);
    EXPECT_EQ(r.sample, 1u);
    EXPECT_FALSE(r.forecast_made);
    double next = r.next_forecast;
    for (int t = 1; t < 80; ++t) {
        ASSERT_EQ(lks_add(learner, value_at(t), &r), LKS_OK);
        EXPECT_TRUE(r.forecast_made);
        EXPECT_EQ(r.forecast, next) << "the forecast scored is the one given before the value came";
        EXPECT_NEAR(r.error, value_at(t) - r.forecast, 1e-5) << "in single precision";
        if (r.has_interval) {
            EXPECT_EQ(r.inside, r.low <= value_at(t) && value_at(t) <= r.high);
        }
        next = r.next_forecast;
    }
    EXPECT_TRUE(r.next_has_interval);
    EXPECT_LT(r.next_low, r.next_high);
}

// The result says where each value stands in an event: the one that opens
// it, those in it, the one back that ends it; the scores count them.
TEST_F(Library, TheResultCarriesTheEventsState) {
    add(0, 300);
    lks_result r;
    for (int t = 300; t < 316; ++t) {
        const bool in_step = t >= 305 && t < 313;
        ASSERT_EQ(lks_add(learner, value_at(t) + (in_step ? 200.0 : 0.0), &r), LKS_OK);
        EXPECT_EQ(r.anomaly, in_step) << t;
        EXPECT_EQ(r.event_opened, t == 305) << t;
        EXPECT_EQ(r.event, in_step || t == 313 ? 1u : 0u) << t;
        EXPECT_EQ(r.event_ended, t == 313 ? 8u : 0u) << t;
        EXPECT_EQ(r.regime_change, 0u) << t;
    }
    lks_scores scores;
    ASSERT_EQ(lks_get_scores(learner, &scores), LKS_OK);
    EXPECT_EQ(scores.events, 1u);
    EXPECT_EQ(scores.anomalies, 8u);
    EXPECT_GT(scores.median_width, 0.0);
    EXPECT_LE(scores.median_width, 2.0 * scores.mean_width);
}

TEST_F(Library, WithLearningOffTheNetworkStaysAsItStarted) {
    lks_config forecasting = config;
    forecasting.learning = 0;
    lks_learner *still = nullptr;
    ASSERT_EQ(lks_init(other.bytes, sizeof other.bytes, &forecasting, &still), LKS_OK);
    const std::vector<uint8_t> fresh = exported(still);
    add(0, 50, still);
    const std::vector<uint8_t> after = exported(still);
    // The network's parameters are the state's last floats but for the moments: the same bytes.
    const size_t params = 4 * (3 * 16 * 16 + 10 * 16 + 1), moments = 2 * params, tail = params + moments + 4;
    EXPECT_TRUE(std::equal(fresh.end() - tail, fresh.end() - moments - 4, after.end() - tail));
    add(0, 50);
    const std::vector<uint8_t> learning = exported(learner);
    EXPECT_FALSE(std::equal(fresh.end() - tail, fresh.end() - moments - 4, learning.end() - tail));
}

}  // namespace
