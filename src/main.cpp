// SPDX-License-Identifier: MIT
// atomtrace: writes the tree of atoms of one QuickTime movie or MP4 file to
// standard error, and stops with status 1 at the first structural problem.
//
// This is the command line and the walk of the top-level atoms. How the
// movie's bytes are had, and kept honest, is in movie_bytes.h; the walk of
// one atom and its children is in walker.h.

// Sizes and offsets of files are 64-bit on 32-bit systems too, so that a
// movie of 2 GiB or more opens, shows its size and is refused or walked as
// it is on a 64-bit system. This comes before any system header.
#define _FILE_OFFSET_BITS 64

#include "movie_bytes.h"
#include "trace.h"
#include "walker.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        // A program started with no arguments at all gets an empty name from
        // the kernel; the usage line then names the tool itself.
        const char* programName = argc > 0 && argv[0][0] != '\0' ? argv[0] : "atomtrace";
        fail("Usage: %s <quickTimeFileName>\n", programName);
    }
    const MovieBytes movie = openMovie(argv[1]);

    unsigned int offset = 0;
    unsigned int remaining = movie.size;
    do {
        const unsigned int atomSize = parseAtom(movie.bytes + offset, remaining);
        offset += atomSize;
        remaining -= atomSize;
    } while (remaining != 0);

    confirmMovieUnchanged();
    flushTrace();
    return traceLost ? 1 : 0;
}
