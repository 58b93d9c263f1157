// SPDX-License-Identifier: MIT
// What the trace writes of bytes it does not control: an atom's type bytes
// and a path from the command line, escaped where a byte could split a line
// or drive a terminal.
#pragma once

#include "numbers.h"

#include <cstddef>

namespace {


// Bytes from the file, and control bytes of a path, are never written raw:
// a newline would split a message in two for `tail -n 1`, and an escape
// sequence could clear the terminal, set its title or fill the clipboard.
// Such a byte is written as \xNN, two lowercase hex digits.
char* putEscapedByte(char* out, const unsigned char byte) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = kHexDigits[byte >> 4];
    out[3] = kHexDigits[byte & 15];
    return out + 4;
}

// A type byte stands as it is when it is printable ASCII, but for the
// backslash, which would make "\x0a" in a type look like an escaped newline.
constexpr bool typeByteStandsAsIs(const unsigned char byte) { return byte >= 0x20 && byte <= 0x7e && byte != '\\'; }

// The longest a type can be written: four escaped bytes.
constexpr std::size_t kLongestShownType = 4 * 4;

// The four type bytes at `typeBytes`, each as it stands or escaped.
char* putTypeBytes(char* out, const unsigned char* typeBytes) {
    for (int i = 0; i < 4; ++i) {
        if (typeByteStandsAsIs(typeBytes[i])) {
            *out++ = static_cast<char>(typeBytes[i]);
        } else {
            out = putEscapedByte(out, typeBytes[i]);
        }
    }
    return out;
}

// A path from the command line is the user's own text, UTF-8 names and all.
// What is escaped is what a terminal could take for a command: control
// bytes; the C1 controls U+0080 to U+009F, whose UTF-8 forms (0xc2 0x80 to
// 0xc2 0x9f) many terminals obey as they obey ESC [; and every byte that is
// not part of valid UTF-8, which a terminal reading Latin-1 or one of its
// kind takes for a C1 control itself.
constexpr bool isControlByte(const unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// The length of the valid UTF-8 form of one character at `bytes`, of two to
// four bytes, or 0 when none starts there: no overlong form, no surrogate,
// nothing past U+10FFFF. A NUL ends the path before any byte after it is read.
std::size_t utf8CharacterLength(const unsigned char* bytes) {
    const unsigned char lead = bytes[0];
    std::size_t length = 0;
    unsigned char secondLow = 0x80;  // the bounds of the second byte
    unsigned char secondHigh = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) secondLow = 0xa0;   // below: overlong
        if (lead == 0xed) secondHigh = 0x9f;  // above: a surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) secondLow = 0x90;   // below: overlong
        if (lead == 0xf4) secondHigh = 0x8f;  // above: past U+10FFFF
    } else {
        return 0;
    }
    if (bytes[1] < secondLow || bytes[1] > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (bytes[i] < 0x80 || bytes[i] > 0xbf) return 0;
    }
    return length;
}

// The next bytes of a path, shown together: a character as it stands, or
// bytes that are each escaped. A backslash stands doubled, so that a name
// holding "\x0a" itself cannot be read as one whose newline was escaped;
// a JSON string escapes it its own way, and takes it as it stands. On
// Windows a backslash is the separator of a path, never part of a name, and
// stands as it is.
#ifdef _WIN32
constexpr bool kBackslashDoubled = false;
#else
constexpr bool kBackslashDoubled = true;
#endif

struct PathPiece {
    std::size_t bytes;
    bool escaped;
    bool doubled;  // a backslash, shown as two
};

PathPiece nextPathPiece(const unsigned char* path) {
    if (*path < 0x80) return {1, isControlByte(*path), kBackslashDoubled && *path == '\\'};
    const std::size_t length = utf8CharacterLength(path);
    if (length == 0) return {1, true, false};
    return {length, path[0] == 0xc2 && path[1] < 0xa0, false};
}

std::size_t shownPieceLength(const PathPiece piece) {
    return piece.escaped ? 4 * piece.bytes : piece.bytes + piece.doubled;
}

std::size_t shownPathLength(const char* path) {
    std::size_t length = 0;
    for (const auto* at = reinterpret_cast<const unsigned char*>(path); *at != '\0';) {
        const PathPiece piece = nextPathPiece(at);
        length += shownPieceLength(piece);
        at += piece.bytes;
    }
    return length;
}

// Writes the path at `out`, in at most `room` bytes; a character that no
// longer fits whole is left out, with the rest of the path.
char* putPath(char* out, const char* path, std::size_t room) {
    for (const auto* at = reinterpret_cast<const unsigned char*>(path); *at != '\0';) {
        const PathPiece piece = nextPathPiece(at);
        const std::size_t needed = shownPieceLength(piece);
        if (needed > room) break;
        room -= needed;
        if (piece.escaped) {
            for (std::size_t i = 0; i < piece.bytes; ++i) out = putEscapedByte(out, at[i]);
        } else if (piece.doubled) {
            out = putText(out, "\\\\", 2);
        } else {
            out = putText(out, reinterpret_cast<const char*>(at), piece.bytes);
        }
        at += piece.bytes;
    }
    return out;
}

}  // namespace
