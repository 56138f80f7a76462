# The project's commands. CMake does the building; `make help` lists what there is.

BUILD ?= build
JOBS ?= $(shell nproc)
# WERROR=ON makes warnings errors. The choice stays with the build folder until it is made again,
# since changing it recompiles everything.
WERROR ?=
# How long `make soak` runs each kind of cluster, plain and secure; SOAK_SEED repeats a run.
SOAK_SECONDS ?= 300

# Where `make install` puts the library, and the staging folder that it writes under, if any.
PREFIX ?= /usr/local
DESTDIR ?=

# Debian 12's default clang-tidy, version 14, cannot read the <ranges> of GCC 12.
CLANG_TIDY ?= clang-tidy-16

SOURCES = $(shell find $(wildcard fs include tests bench examples) \
                       -name '*.h' -o -name '*.cc' -o -name '*.c')

# $(call compile,FOLDER,CMAKE OPTIONS[,BUILD OPTIONS])
# The tests are part of every build but the demo's, which says -DTOVI_TESTS=OFF after this.
compile = cmake -S . -B $(1) -G Ninja --log-level=WARNING -DTOVI_TESTS=ON \
          $(if $(WERROR),-DTOVI_WERROR=$(WERROR)) $(2) && \
          cmake --build $(1) -j $(JOBS) $(3)
# $(call run-tests,FOLDER)
run-tests = ctest --test-dir $(1) -j $(JOBS) --output-on-failure --no-tests=error
# $(call packages,GROUP...): installs what is missing of those groups of scripts/packages.txt, so
# that each command installs only what it uses.
packages = scripts/install-packages $(1)

# For `make fuzz`: the seconds that each target runs, and the targets.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = frames secure_frames secure_answers codecs read_replies shared_reads rows \
               spill_key_entry spill_key_index spill_map_entry tickets key_files clusters

.PHONY: demo build test sanitize asan tsan valgrind soak bench install fuzz format format-check \
        lint packages clean help

# What `make demo` runs: the library, the test cluster, the C example, and the Java classes with
# the Java example. Nothing of the tests or the benchmarks is configured, so that their packages
# are not needed either.
DEMO_TARGETS = tovi tovi-testcluster hello_files tovi_java tovi_java_example

demo: ## Build only what the demo runs, start a test cluster and run the C and Java examples
	@$(call packages,demo)
	$(call compile,$(BUILD),-DTOVI_TESTS=OFF,--target $(DEMO_TARGETS))
	@$(BUILD)/tovi-testcluster -- $(BUILD)/hello_files
	@$(BUILD)/tovi-testcluster -- java -Djava.library.path=$(BUILD) \
	  -cp $(BUILD)/java/tovi.jar:$(BUILD)/examples/java/tovi-example.jar ToviExample

build: ## Build build/libtovi.so, the tests and the benchmarks
	@$(call packages,build)
	$(call compile,$(BUILD))

test: build ## Run all tests
	$(call run-tests,$(BUILD))

sanitize: asan tsan ## Run the tests under both sanitizer builds

asan: ## Run the tests under AddressSanitizer with UBSan
	@$(call packages,build)
	$(call compile,$(BUILD)/asan,-DTOVI_SANITIZER=address)
	$(call run-tests,$(BUILD)/asan)

tsan: ## Run the tests under ThreadSanitizer
	@$(call packages,build)
	$(call compile,$(BUILD)/tsan,-DTOVI_SANITIZER=thread)
	$(call run-tests,$(BUILD)/tsan)

soak: build ## Mixed work under failing servers, SOAK_SECONDS plain and as long secure
	$(BUILD)/tovi-soak --seconds $(SOAK_SECONDS)
	$(BUILD)/tovi-soak --secure --seconds $(SOAK_SECONDS)

valgrind: build ## Run the C example under Valgrind's memcheck, against a test cluster
	@scripts/valgrind-example $(BUILD)

bench: build ## Measure speed against floors taken in the same run (ONLY="codec rpc" for a part)
	@$(BUILD)/tovi-bench $(ONLY)

install: ## Install the library, headers and Java classes in PREFIX, under DESTDIR if set
	@$(call packages,build)
	$(call compile,$(BUILD),-DCMAKE_INSTALL_PREFIX=$(PREFIX),--target tovi tovi_java)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

fuzz: ## Fuzz each reader of outside bytes for FUZZ_SECONDS (ONLY=frames for one)
	@$(call packages,build fuzz)
	$(call compile,$(BUILD)/fuzz,-DTOVI_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)
	@tests/fuzz/run $(BUILD)/fuzz $(FUZZ_SECONDS) $(or $(ONLY),$(FUZZ_TARGETS))

format: ## Format the sources
	@$(call packages,format)
	@clang-format -i $(SOURCES)

format-check: ## Check that the sources are formatted
	@$(call packages,format)
	@clang-format --dry-run --Werror $(SOURCES)

# clang-tidy counts the warnings that it was told not to show, file by file: only its findings are
# kept, and the status is that of the checks.
lint: SHELL := bash
lint: .SHELLFLAGS := -o pipefail -c
lint: format-check build ## Check the format and run clang-tidy
	@$(call packages,lint)
	@printf '%s\n' $(filter fs/%.cc,$(SOURCES)) | \
	  xargs -P $(JOBS) -n 1 $(CLANG_TIDY) --quiet -p $(BUILD) 2>&1 | \
	  { grep -v '^[0-9]* warnings\? generated\.$$' || true; }

packages: ## Install the missing Debian packages of every command
	@$(call packages)

clean: ## Remove everything built
	rm -rf $(BUILD)

help: ## List these commands
	@awk -F ':.*## ' '/^[a-z-]+:.*## / { printf "  make %-13s %s\n", $$1, $$2 }' Makefile
