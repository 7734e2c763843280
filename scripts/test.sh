#!/usr/bin/env bash
# Checks the formatting, then builds the library with its tests and examples and runs
# them in every configuration CI checks:
#   format     clang-format 14 over the C++ sources (scripts/format.sh --check), first
#              since it needs no build
#   normal     g++, warnings as errors, every test (the examples run as tests too)
#   clang      clang++, warnings as errors, every test but those labelled `slow` (run once, above)
#   asan-ubsan g++ with AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer,
#              halting on the first error, every test but the installed-package ones, the
#              Python package's (an interpreter loads the module without the runtime) and
#              those labelled `slow`
#   tsan       g++ with ThreadSanitizer, the tests labelled `concurrency`
#   fuzz       clang's libFuzzer over the queries, the tool's readers and the index-file opener,
#              from the committed seed corpora, 60 s each
#   valgrind   memcheck over the unit test programs of the normal build
# Usage: scripts/test.sh [--quick] [--no-format-check]
#   --quick, or QUORIX_TEST_QUICK=1: the format check and the normal build only
#   --no-format-check: skip the format check (scripts/format.sh applies the formatting)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=${QUORIX_TEST_QUICK:-0}
format_check=1
usage="usage: scripts/test.sh [--quick] [--no-format-check]"
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --no-format-check) format_check=0 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh test
jobs=$(nproc)
report=()  # one line per stage: its time and its closing ctest lines

stage() {
  local name=$1 start=$SECONDS
  shift
  echo "==== $name"
  "$@"
  local line="==== $name: $((SECONDS - start)) s"
  echo "$line"
  report+=("$line")
}

configure() {
  local dir=$1
  shift
  cmake -S . -B "build/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# Runs ctest in build/$1 with the remaining arguments; keeps its closing lines.
run_ctest() {
  local dir=$1
  shift
  ctest --test-dir "build/$dir" --output-on-failure -j"$jobs" "$@" 2>&1 | tee "build/$dir/ctest.log"
  report+=("$(grep -E 'tests passed|Total Test time' "build/$dir/ctest.log" | sed "s/^/  $dir: /")")
}

normal() {
  configure test -DQUORIX_WARNINGS_AS_ERRORS=ON
  cmake --build build/test -j"$jobs"
  run_ctest test
}

# The second compiler's build checks its warnings and runs the tests on its code; it
# needs no debug information, which is a large part of compiling the template-heavy tests.
clang_build() {
  configure clang -DCMAKE_CXX_COMPILER=clang++ -DQUORIX_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
  cmake --build build/clang -j"$jobs"
  run_ctest clang -LE '^slow$'
}

# Sanitizer builds keep warnings as warnings: the instrumentation makes g++ see
# paths that are not there. The normal and clang builds hold the warnings to zero.
# -O1 and line tables only (-g1): reports keep their files and lines, and the build,
# the longest of the run, takes far less time than at -O2 with full debug information.
asan_ubsan() {
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  configure asan -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" -DQUORIX_BUILD_PYTHON=OFF
  cmake --build build/asan -j"$jobs"
  # The interface tests install the library and build clients without the sanitizers.
  # A request too large to serve must fail as it would without the sanitizer (the
  # allocator tests expect std::bad_alloc), not abort.
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_ctest asan -E '^interface\.' -LE '^(python|slow)$'
}

tsan() {
  configure tsan -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" -DQUORIX_BUILD_TOOLS=OFF -DQUORIX_BUILD_EXAMPLES=OFF
  cmake --build build/tsan -j"$jobs" --target quorix_concurrency_tests
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan -L concurrency
}

fuzz() {
  configure fuzz -DCMAKE_CXX_COMPILER=clang++ -DQUORIX_BUILD_FUZZERS=ON -DQUORIX_WARNINGS_AS_ERRORS=ON \
    -DQUORIX_BUILD_TOOLS=OFF -DQUORIX_BUILD_EXAMPLES=OFF
  cmake --build build/fuzz -j"$jobs" --target quorix_fuzz quorix_read_fuzz quorix_index_fuzz
  # New inputs go to build/fuzz/corpus; the committed seeds are read, never written.
  mkdir -p build/fuzz/corpus build/fuzz/read_corpus build/fuzz/index_corpus
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    build/fuzz/tests/fuzz/quorix_fuzz -max_total_time=60 -max_len=512 -timeout=20 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/ build/fuzz/corpus tests/fuzz/corpus 2>&1 | tail -n 25
  # The readers: a 4 KiB input justifies a few MiB (gzip inflates at most ~1000x), so
  # any allocation beyond 64 MiB is a fault.
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    build/fuzz/tests/fuzz/quorix_read_fuzz -max_total_time=60 -max_len=4096 -malloc_limit_mb=64 -timeout=20 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/read- build/fuzz/read_corpus tests/fuzz/read_corpus 2>&1 |
    tail -n 25
  # The index-file opener: a saved 3-D tree of a few thousand points is a few tens of
  # KiB, so any allocation beyond 64 MiB is a fault too.
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    build/fuzz/tests/fuzz/quorix_index_fuzz -max_total_time=60 -max_len=8192 -malloc_limit_mb=64 -timeout=20 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/index- build/fuzz/index_corpus tests/fuzz/index_corpus 2>&1 |
    tail -n 25
}

# Memcheck over the unit test programs of the normal build, two at a time. Left out:
# the tool's tests, which run the tool as a child process, and the interface tests,
# which build and install clients rather than run library code. Valgrind keeps the
# operator new and delete that test programs define (they inject failures) and
# watches the heap beneath them.
valgrind_memcheck() {
  local failed=0 program
  mkdir -p build/test/valgrind
  # The slowest under memcheck start first, so that both slots stay busy to the end.
  local slowest=(sphere_search_test parallel_build_test search_exact_test compact_walks_test)
  {
    for program in "${slowest[@]}"; do
      if [ -x "build/test/tests/$program" ]; then echo "build/test/tests/$program"; fi
    done
    for program in build/test/tests/*_test; do
      if [[ " ${slowest[*]} " != *" $(basename "$program") "* ]]; then echo "$program"; fi
    done
  } | xargs -P "$jobs" -I{} sh -c \
    'valgrind -q --soname-synonyms=somalloc=nouserintercepts --suppressions=tests/valgrind.supp --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
       --errors-for-leak-kinds=definite,indirect --track-origins=yes "{}" --gtest_brief=1 \
       > "build/test/valgrind/$(basename {}).log" 2>&1 \
     && echo "valgrind clean: {}" || { echo "valgrind FAILED: {}"; cat "build/test/valgrind/$(basename {}).log"; exit 255; }' \
    || failed=1
  report+=("  valgrind: $(ls build/test/tests/*_test | wc -l) test programs, $([ $failed -eq 0 ] && echo clean || echo FAILED)")
  return $failed
}

start=$SECONDS
if [ "$format_check" = 1 ]; then
  stage format bash scripts/format.sh --check
fi
stage normal normal
if [ "$quick" != 1 ]; then
  stage clang clang_build
  stage asan-ubsan asan_ubsan
  stage tsan tsan
  stage fuzz fuzz
  stage valgrind valgrind_memcheck
fi
echo
echo "==== summary ($((SECONDS - start)) s)"
printf '%s\n' "${report[@]}"
