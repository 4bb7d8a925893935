# Entry points; see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo bench fuzz tsan screenshot format tidy clean package-deps package \
  package-test

all: build

deps:
	@bash scripts/install-deps.sh

# ccache, when the machine has it, lets several checkouts share what they compiled alike.
LAUNCHER = $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) >/dev/null

build: deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/run-tests.sh $(BUILD)

# Only the two programs the demo runs, not every test and benchmark.
demo: deps
	@$(CONFIGURE)
	@cmake --build $(BUILD) -j $(JOBS) --target tavrin_gui tavrin-sim
	@bash scripts/demo.sh $(BUILD)

bench: build
	@bash scripts/bench.sh $(BUILD)

fuzz: deps
	@bash scripts/fuzz.sh long

# The library, the application's core and the simulator under ThreadSanitizer, with their tests
# (not part of `make test`: it takes several times as long).
tsan: deps
	@bash scripts/tsan.sh

screenshot: build
	@bash scripts/screenshot.sh $(BUILD)

package-deps:
	@bash scripts/install-deps.sh package

# The Debian packages, built from the working tree into $(BUILD)/package and checked by lintian.
package: package-deps
	@bash scripts/package.sh $(BUILD)

# Installs the packages into a private root, runs them under Xvfb, and removes them again.
package-test: package
	@QUILLMARK_PACKAGE_DIR=$(BUILD)/package /usr/bin/python3 -m pytest -p no:cacheprovider -rs tests/package

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# clang-tidy 14 does not see libstdc++'s coroutine support on its own, so Asio is told.
tidy: build
	@run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet \
	  -extra-arg=-DASIO_HAS_CO_AWAIT=1 -extra-arg=-DASIO_HAS_STD_COROUTINE=1 \
	  'src/.*\.cpp$$|gui/app/src/.*\.cpp$$|sim/[a-z_]+\.cpp$$'

clean:
	rm -rf $(BUILD) build-fuzz build-tsan
