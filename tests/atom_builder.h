// SPDX-License-Identifier: MIT
// Builds movie-file fixtures byte by byte, so that each test shows the
// structure of the file it feeds to atomtrace:
//   atom("moov", atom("mvhd", zeros(100)), atom("trak", ...))
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

// File contents and traces are both plain byte strings.
using Bytes = std::string;

inline Bytes be32(const std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

inline Bytes zeros(const std::size_t count) { return Bytes(count, '\0'); }

// "abcdef01" -> the four bytes AB CD EF 01.
inline Bytes hex(std::string_view digits) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// An atom whose size field says `size`, whatever follows it: for fixtures
// with a wrong size on purpose.
inline Bytes sizedAtom(const std::uint32_t size, std::string_view type, std::string_view body = {}) {
    return be32(size) + Bytes(type) + Bytes(body);
}

// A well-formed atom: its size field counts the header and every part of the
// body (payload bytes or child atoms), joined in order.
template <typename... Parts>
Bytes atom(std::string_view type, const Parts&... body) {
    const Bytes joined = (Bytes() + ... + Bytes(body));
    return sizedAtom(static_cast<std::uint32_t>(8 + joined.size()), type, joined);
}

// One expected trace line: the depth prefix ("2:\t\t") and the text.
inline Bytes line(const unsigned int depth, std::string_view text) {
    Bytes prefix = depth == 0 ? Bytes() : std::to_string(depth) + ":" + Bytes(depth, '\t');
    return prefix + Bytes(text) + "\n";
}

// The expected dump of `count` zero bytes: ":00000000" per group of four.
inline Bytes zeroDump(const std::size_t count) {
    Bytes dump;
    for (std::size_t i = 0; i < count; ++i) dump += i % 4 == 0 ? ":00" : "00";
    return dump;
}

// The first line of every trace: "File size: 44".
inline Bytes sizeLine(const std::uintmax_t size) { return "File size: " + std::to_string(size) + "\n"; }

// A movie described as a tree, for tests that damage it one atom at a time
// and need to know where each atom stands.
struct Node {
    std::string_view type;
    Bytes header;                // fixed header or leaf payload
    std::vector<Node> children;  // atoms after the header
    Bytes trailer = {};          // bytes after the children, such as the end of a "udta"
};

struct PlacedAtom {
    std::size_t offset;       // of its size field in the file
    unsigned int depth;
    std::uint32_t available;  // bytes from its start to the end of its parent (or of the file)
    std::uint32_t size;
    std::string_view type;
};

struct Movie {
    Bytes bytes;
    std::vector<PlacedAtom> atoms;  // in file order
};

inline std::uint32_t atomSize(const Node& node) {
    std::size_t size = 8 + node.header.size() + node.trailer.size();
    for (const Node& child : node.children) size += atomSize(child);
    return static_cast<std::uint32_t>(size);
}

inline void place(const Node& node, const unsigned int depth, const std::size_t end, Movie& movie) {
    const std::size_t offset = movie.bytes.size();
    const std::uint32_t size = atomSize(node);
    movie.atoms.push_back({offset, depth, static_cast<std::uint32_t>(end - offset), size, node.type});
    movie.bytes += be32(size) + Bytes(node.type) + node.header;
    for (const Node& child : node.children) place(child, depth + 1, offset + size, movie);
    movie.bytes += node.trailer;
}

inline Movie buildMovie(const std::vector<Node>& topLevel) {
    std::size_t fileSize = 0;
    for (const Node& node : topLevel) fileSize += atomSize(node);
    Movie movie;
    for (const Node& node : topLevel) place(node, 0, fileSize, movie);
    return movie;
}

}  // namespace fixture
