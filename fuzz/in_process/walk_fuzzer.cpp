// SPDX-License-Identifier: MIT
// The walker and the catalogue fuzzed in one process, with no file, no
// mapping and no system call but the trace's dropped flush: each input is a
// movie's bytes, walked in the mode its first byte chooses (odd: modern,
// and strict when its second bit is set too). A walk that finds a problem
// hands its verdict to the sink below, which jumps back here; any crash,
// sanitizer report or hang is a finding. It shows too that the walk links
// with nothing above it.
//
// Built as a libFuzzer-style entry point: with afl-clang-fast++
// -fsanitize=fuzzer for AFL++'s persistent mode (fuzz/run.sh), or with
// clang++ -fsanitize=fuzzer for libFuzzer.

#include "../../src/walker/walker.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

std::jmp_buf walkEnded;

[[noreturn]] void endWalk(const Verdict& verdict) {
    // A verdict is a message with no newline, within its buffer.
    if (verdict.outcome != Outcome::broken || verdict.length >= sizeof verdict.text ||
        std::memchr(verdict.text, '\n', verdict.length) != nullptr) {
        __builtin_trap();
    }
    std::longjmp(walkEnded, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool modern = (data[0] & 1) != 0;
    const bool strict = modern && (data[0] & 2) != 0;
    // The movie is the bytes after the mode's byte, in a copy of their own
    // so that a read past their end is caught by the sanitizer.
    static unsigned char movie[1 << 20];
    const std::size_t length = size - 1 < sizeof movie ? size - 1 : sizeof movie;
    unsigned char* const bytes = movie + sizeof movie - length;
    std::memcpy(bytes, data + 1, length);
    trace.dropped = true;
    clearTrace();
    if (setjmp(walkEnded) != 0) return 0;
    startWalk(bytes, length, {strict, endWalk});
    if (modern) {
        walkMovie<true>(bytes, length);
    } else {
        walkMovie<false>(bytes, length);
    }
    return 0;
}
