# The two commands a new user needs:
#   make run    installs what is missing, builds, and opens the KIV window
#   make test   installs what is missing, builds everything and runs every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps ui build run test ctest format clean

all: build

deps:
	@bash tools/install-deps.sh

# The web UI alone. The build below runs the same script whenever a file of the UI changed,
# before it embeds the UI into the shell, so `make build` needs no step of its own for it.
ui: deps
	@bash tools/build-ui.sh

# CMake configures the build folder once; after that Ninja runs it again by itself whenever a
# CMakeLists.txt changed, so a build with nothing changed spends no time configuring.
build: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; fi
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash tools/run-app.sh $(BUILD_DIR)

ctest: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test: build
	@bash tools/run-tests.sh $(BUILD_DIR) $(JOBS)

# Lays out every C++ file as .clang-format says; `make test` checks that they are.
format:
	@bash tools/format.sh

clean:
	rm -rf $(BUILD_DIR) ui/dist
