// SPDX-License-Identifier: MIT
// The order of a movie's top-level atoms, as check mode reports it: whether
// a player that reads the file from its start, as a download arrives, has
// the index of the samples ("moov") before the samples ("mdat").
#pragma once

#include "../catalogue/atom_codes.h"

#include <cstdint>

namespace {

// Where the samples stand against their index.
enum class Streaming : unsigned char {
    noMediaData,     // no top-level "mdat", or no "moov" or "moof" to index one
    indexFirst,      // a "moov" before the first "mdat", or a fragmented movie
    mediaDataFirst,  // the first "mdat" comes before the "moov"
};

constexpr std::uint64_t kNoAtom = UINT64_MAX;

struct TopLevelOrder {
    Streaming streaming;
    std::uint64_t mediaData;  // the first "mdat", or kNoAtom
    std::uint64_t movie;      // the first "moov", or kNoAtom
};

// The order of a file that is not sound, or not walked: nothing to say.
constexpr TopLevelOrder kNoOrder{Streaming::noMediaData, kNoAtom, kNoAtom};

// Reads the top-level atom headers of a movie that has been walked cleanly,
// so every header is whole: a 32-bit size, or 1 and a 64-bit size after
// the type, or 0 for an atom that runs to the end of the file. A fragmented
// movie ("moof" after its "moov") streams fragment by fragment, whatever
// "mdat" an encoder left before them. A photo's "meta" indexes its "mdat"
// with no "moov": there is no movie to stream.
TopLevelOrder topLevelOrder(const unsigned char* bytes, const std::uint64_t size) {
    TopLevelOrder order = kNoOrder;
    bool fragmented = false;
    for (std::uint64_t offset = 0; size - offset >= 8;) {
        const unsigned char* header = bytes + offset;
        std::uint64_t atomSize = bigEndian32(header);
        if (atomSize == 1) {
            if (size - offset < 16) break;
            atomSize = bigEndian64(header + 8);
        } else if (atomSize == 0) {
            atomSize = size - offset;
        }
        if (atomSize < 8 || atomSize > size - offset) break;
        const unsigned int type = bigEndian32(header + 4);
        if (type == atomType("mdat") && order.mediaData == kNoAtom) order.mediaData = offset;
        if (type == atomType("moov") && order.movie == kNoAtom) order.movie = offset;
        if (type == atomType("moof")) fragmented = true;
        offset += atomSize;
    }
    if (order.mediaData == kNoAtom || (order.movie == kNoAtom && !fragmented)) return order;
    order.streaming = fragmented || order.movie < order.mediaData ? Streaming::indexFirst : Streaming::mediaDataFirst;
    return order;
}

}  // namespace
