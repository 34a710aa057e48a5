# The two commands a newcomer needs:
#   make run     build the firmware and run it on the emulated board
#                (TARGET=host for this machine, PORT=/dev/ttyACM0 for a real board,
#                 PLOT=training.png to draw the run)
#   make test    build everything and run every test
# Both install the Debian packages they need first.

TARGET ?= mps2
JOBS ?= 2

# Debian packages: building and running, then testing on top.
RUN_PACKAGES := cmake make g++ gcc-arm-none-eabi libnewlib-arm-none-eabi \
	libstdc++-arm-none-eabi-newlib qemu-system-arm python3 python3-matplotlib python3-serial
TEST_PACKAGES := $(RUN_PACKAGES) libgtest-dev libbenchmark-dev socat

.PHONY: run test host mps2 pico2 deps-run deps-test clean

run: deps-run
	@$(MAKE) --no-print-directory $(if $(PORT),,$(TARGET)) 1>&2
	@/usr/bin/python3 tools/run $(if $(PORT),--port $(PORT),--target $(TARGET)) $(if $(PLOT),--plot $(PLOT))

test: deps-test
	cmake --preset host
	cmake --build --preset host -j $(JOBS)
	cmake --preset mps2
	cmake --build --preset mps2 -j $(JOBS)
	ctest --preset host
	ctest --preset mps2

host:
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target larkspur

mps2:
	@cmake --preset mps2 >/dev/null
	@cmake --build --preset mps2 -j $(JOBS) --target larkspur

# The real board: needs the Pico SDK 2.1.1 (PICO_SDK_PATH) and picotool
# (picotool_DIR); without them the configure step says what to install.
pico2:
	@cmake --preset pico2 >/dev/null
	@cmake --build --preset pico2 -j $(JOBS) --target larkspur
	@echo "UF2 image: build/pico2/demo/larkspur.uf2 (hold BOOTSEL, plug the board in, copy it to the drive)"

deps-run:
	@tools/install-deps $(RUN_PACKAGES)

deps-test:
	@tools/install-deps $(TEST_PACKAGES)

clean:
	rm -rf build
