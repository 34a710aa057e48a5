# The two commands a newcomer needs:
#   make run     build the firmware and run it on the emulated board
#                (TARGET=host for this machine, PORT=/dev/ttyACM0 for a real board,
#                 PLOT=training.png to draw the run)
#   make test    build everything and run every test
# Both install the Debian packages they need first. More:
#   make stream DATA=file.csv [COLUMN=name]
#                   the stream firmware learns your series, on the emulated board
#                   (TARGET, PORT and PLOT as for run; FRESH=1 forgets the checkpoints;
#                    SAVE=state.txt takes the learning state after the data,
#                    LOAD=state.txt gives one before it, from any target)
#   make stream-quality  the stream firmware's errors on real series, as a table
#   make stream-rates    the same at sample rates up to the most one core keeps up with
#   make stream-horizon  its forecasts 1 to 12 samples ahead on real sensor and weather channels
#   make stream-channels a source's channels learned together against each learned alone
#   make bench      speed on every target this machine can run, as one table
#   make footprint  text, data, bss, heap and stack of the emulated board's firmware
#   make fuzz       the library's fuzzer, for FUZZ_SECONDS (default 600)
#   make mathcheck  the library's expf, tanhf and powf against a reference on
#                   every float input (pow: a stated domain), about 15 minutes
#   make pico2      the real board's images, demo and stream (needs the Pico SDK:
#                   PICO_SDK_PATH, picotool_DIR)

TARGET ?= mps2
JOBS ?= 2
FUZZ_SECONDS ?= 600

# Debian packages: building and running, then testing on top.
RUN_PACKAGES := cmake make g++ gcc-arm-none-eabi libnewlib-arm-none-eabi \
	libstdc++-arm-none-eabi-newlib qemu-system-arm python3 python3-matplotlib python3-serial \
	python3-statsmodels
TEST_PACKAGES := $(RUN_PACKAGES) git libgtest-dev libbenchmark-dev clang clang-tidy cppcheck \
	libclang-rt-14-dev libmpfr-dev
# The series that make stream-quality judges the stream firmware by (tools/quality_series.py),
# the labelled ones among them (strucchange's, surveillance's), installed without recommended
# packages: R's would bring compilers and documentation. tseries (forecast needs it anyway)
# ships two of make stream-horizon's sources (tools/horizon_series.py).
QUALITY_PACKAGES := python3-statsmodels python3-scipy python3-vega-datasets r-base-core \
	r-cran-forecast r-cran-strucchange r-cran-surveillance r-cran-tseries

.PHONY: run stream stream-quality stream-rates stream-horizon stream-channels test bench cores-bench footprint fuzz mathcheck host mps2 stream-host stream-mps2 \
	pico2 deps-run deps-test deps-quality clean

# Standard output carries the firmware's console only: building says what it
# does on standard error.
run: deps-run $(if $(PORT),,$(TARGET))
	@/usr/bin/python3 tools/run $(if $(PORT),--port $(PORT),--target $(TARGET)) $(if $(PLOT),--plot $(PLOT))

# The stream firmware learns the series in DATA (a CSV file's column COLUMN,
# or one value a line), sent one line at a time; standard output carries the
# firmware's console only.
ifneq ($(filter stream,$(MAKECMDGOALS)),)
ifeq ($(DATA),)
$(error make stream needs the data: make stream DATA=file.csv [COLUMN=name])
endif
endif
stream: deps-run $(if $(PORT)$(filter pico2,$(TARGET)),,stream-$(TARGET))
	@/usr/bin/python3 tools/stream $(if $(PORT),--port $(PORT),--target $(TARGET)) \
		$(if $(COLUMN),--column '$(COLUMN)') $(if $(PLOT),--plot '$(PLOT)') $(if $(FRESH),--fresh) \
		$(if $(SAVE),--save '$(SAVE)') $(if $(LOAD),--load '$(LOAD)') '$(DATA)'

# The table of the stream firmware's errors on real series (tools/stream-quality --help).
stream-quality: deps-run deps-quality stream-host
	@/usr/bin/python3 tools/stream-quality

# The same table at sample rates: a budget a sample, its cost on the emulated
# board and the quality it keeps (tools/stream-rates --help).
stream-rates: deps-run deps-quality stream-host
	@/usr/bin/python3 tools/stream-rates

# Forecasts 1 to 12 samples ahead against next = last, the seasonal naive
# forecast and autoregressive models, each channel of real multichannel
# sources (tools/stream-horizon --help); builds its own host firmware
# (build/horizon/H12).
stream-horizon: deps-run deps-quality
	@/usr/bin/python3 tools/stream-horizon

# Each multichannel source of make stream-horizon learned by a firmware of as
# many channels, against each of its columns learned alone, 1 to 12 samples
# ahead (tools/stream-channels --help); builds its own host firmwares
# (build/channels/C<n>, at low priority, one job).
stream-channels: deps-run deps-quality
	@/usr/bin/python3 tools/stream-channels

test: deps-test
	cmake --preset host
	cmake --build --preset host -j $(JOBS)
	cmake --preset mps2
	cmake --build --preset mps2 -j $(JOBS)
	cmake --preset host-sanitize
	cmake --build --preset host-sanitize -j $(JOBS)
	cmake --preset host-fuzz -DLARKSPUR_FUZZ_SECONDS=60
	cmake --build --preset host-fuzz -j $(JOBS) --target gru_fuzz line_reader_fuzz
	ctest --preset host-sanitize -E "^(static_|pico2|tools_unittest|examples_)"
	ctest --preset host-fuzz -R "^(gru_fuzz|line_reader_fuzz)$$"
	ctest --preset mps2
	cmake -S platform/cores --preset cores
	cmake --build build/cores -j $(JOBS)
	ctest --test-dir build/cores --output-on-failure
	ctest --preset host

bench: deps-test
	@/usr/bin/python3 tools/bench

# Instructions per call of the library on each emulated core of platform/cores
# (QEMU's -icount shift=0: one instruction a nanosecond).
cores-bench: deps-run
	@cmake -S platform/cores --preset cores >/dev/null
	@cmake --build build/cores -j $(JOBS) >/dev/null
	@for core in m33 m4f m7 m55; do echo "$$core:"; \
		figures=$$(tools/cores-run $$core build/cores/$$core/tests/cores-bench.elf -icount shift=0) || exit 1; \
		echo "$$figures"; \
		figures=$$(tools/cores-run $$core build/cores/$$core/tests/cores-stream-bench.elf -icount shift=0) || exit 1; \
		echo "$$figures"; \
		arm-none-eabi-size -t build/cores/$$core/larkspur_stream/liblarkspur_stream.a \
			build/cores/$$core/larkspur_ai/liblarkspur_ai.a | tail -1 | \
			awk '{ printf "%-40s %10s\n%-40s %10s\n", "learner code (text), bytes", $$1, "its constants and statics (data + bss)", $$2 + $$3 }'; \
		done

footprint: deps-run
	@cmake --preset mps2 >/dev/null
	@cmake --build --preset mps2 -j $(JOBS) --target larkspur larkspur_footprint >/dev/null
	@/usr/bin/python3 tests/footprint/footprint.py build/mps2/tests/footprint/larkspur_footprint.elf \
		build/mps2/demo/larkspur.elf
	@if [ -n "$$PICO_SDK_PATH" ]; then $(MAKE) --no-print-directory pico2 >/dev/null && \
		echo "pico2 image:" && arm-none-eabi-size build/pico2/demo/larkspur.elf; \
	else echo "pico2 image: skipped (no Pico SDK: PICO_SDK_PATH)"; fi

fuzz: deps-test
	cmake --preset host-fuzz -DLARKSPUR_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build --preset host-fuzz -j $(JOBS) --target gru_fuzz
	ctest --preset host-fuzz -R "^gru_fuzz$$" -V

# Release build of the host (no sanitizers), two threads, at low priority.
mathcheck: deps-test
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target mathcheck 1>&2
	nice -n 10 build/host/tests/math/mathcheck --threads $(JOBS)

host:
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target larkspur 1>&2

mps2:
	@cmake --preset mps2 >/dev/null
	@cmake --build --preset mps2 -j $(JOBS) --target larkspur 1>&2

stream-host:
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target larkspur-stream 1>&2

stream-mps2:
	@cmake --preset mps2 >/dev/null
	@cmake --build --preset mps2 -j $(JOBS) --target larkspur-stream 1>&2

# The real board: needs the Pico SDK 2.1.1 (PICO_SDK_PATH) and picotool
# (picotool_DIR); without them the configure step says what to install.
pico2:
	@cmake --preset pico2 >/dev/null
	@cmake --build --preset pico2 -j $(JOBS) --target larkspur larkspur-stream
	@echo "UF2 images: build/pico2/demo/larkspur.uf2 and build/pico2/stream/larkspur-stream.uf2"
	@echo "(hold BOOTSEL, plug the board in, copy one to the drive)"

deps-run:
	@tools/install-deps $(RUN_PACKAGES)

deps-test:
	@tools/install-deps $(TEST_PACKAGES)

deps-quality:
	@tools/install-deps --no-install-recommends $(QUALITY_PACKAGES)

clean:
	rm -rf build
