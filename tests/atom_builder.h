// SPDX-License-Identifier: MIT
// Builds movie-file fixtures as trees of atoms, so that each test shows the
// structure of the file it feeds to atomtrace:
//   atom("moov", atom("mvhd", zeros(100)), atom("trak", ...))
// A tree gives the file's bytes, where each of its atoms stands, and the
// trace atomtrace writes of it, classic or modern: every size and offset on
// the expected lines comes from the tree, none is added up by hand. A fault
// written into the tree (bytes that frame no atom, an atom too short for its
// fixed header, a broken rule of structure) ends the expected trace with its
// message, the way the walk stops there.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace fixture {

// File contents and traces are both plain byte strings.
using Bytes = std::string;

inline Bytes be16(const std::uint16_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value)}; }

inline Bytes be32(const std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

inline Bytes be64(const std::uint64_t value) {
    return be32(static_cast<std::uint32_t>(value >> 32)) + be32(static_cast<std::uint32_t>(value));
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

// ---------------------------------------------------------------------------
// The lines of a trace.

// Classic lines carry no offsets; modern ones do, and mark a code not known
// where it stands; under --strict such a code ends the walk.
enum class Mode { classic, modern, strict };

// One trace line: the depth prefix ("2:\t\t") and the text.
inline Bytes line(const unsigned int depth, std::string_view text) {
    Bytes prefix = depth == 0 ? Bytes() : std::to_string(depth) + ":" + Bytes(depth, '\t');
    return prefix + Bytes(text) + "\n";
}

// The first line of every trace: "File size: 44".
inline Bytes sizeLine(const std::uintmax_t size) { return "File size: " + std::to_string(size) + "\n"; }

// The dump of `bytes`: ":00112233" per group of four.
inline Bytes dumpOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    Bytes dump;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 4 == 0) dump += ':';
        const auto byte = static_cast<unsigned char>(bytes[i]);
        dump += kDigits[byte >> 4];
        dump += kDigits[byte & 15];
    }
    return dump;
}

inline Bytes zeroDump(const std::size_t count) { return dumpOf(zeros(count)); }

// Fixed headers longer than this are summed up, not dumped.
constexpr std::size_t kMaxDumpBytes = 2000;

// What stands under an atom's line for its fixed header: its dump, or " <N
// interior bytes>".
inline Bytes headerText(std::string_view header) {
    return header.size() > kMaxDumpBytes ? " <" + std::to_string(header.size()) + " interior bytes>" : dumpOf(header);
}

// A type as a trace shows it: printable ASCII as it stands, but for the
// backslash; any other byte as \xNN.
inline Bytes shownType(std::string_view type) {
    static constexpr char kDigits[] = "0123456789abcdef";
    Bytes shown;
    for (const char c : type) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7e && byte != '\\') {
            shown += c;
        } else {
            shown += "\\x";
            shown += kDigits[byte >> 4];
            shown += kDigits[byte & 15];
        }
    }
    return shown;
}

// " at 20" in a modern line or message, nothing in a classic one.
inline Bytes location(const std::uint64_t offset, const Mode mode) {
    return mode == Mode::classic ? Bytes() : " at " + std::to_string(offset);
}

// An atom's line: "moov (31 bytes)", "moov (31 bytes at 20)", or, for a code
// not known where it stands, "zzzz (8 bytes at 20, unknown)".
inline Bytes atomLine(const unsigned int depth, std::string_view type, const std::uint64_t size,
                      const std::uint64_t offset, const Mode mode = Mode::modern, const bool unknown = false) {
    return line(depth, shownType(type) + " (" + std::to_string(size) + " bytes" + location(offset, mode) +
                           (unknown && mode == Mode::modern ? ", unknown)" : ")"));
}

// ---------------------------------------------------------------------------
// The tree.

// What a part of the tree is: an atom; bytes after an atom's children that
// the walk passes over (a QuickTime "udta"'s four zero bytes); or bytes
// where an atom should start that frame none, where the walk ends.
enum class PartKind { atom, tail, stray };

// How an atom's size is written: in the 32-bit field, in 64 bits after a
// field of 1, as 0 for the rest of the file, or as a wrong value on purpose.
enum class Framing { plain, wide, toEnd, declared };

// The rules an atom breaks, each with its message.
enum class Fault { none, tooShort, lacks, second, fewerEntries, dataPastEnd, unindexed, atItsEnd };

struct Atom {
    PartKind kind = PartKind::atom;
    Bytes type;
    Bytes header;                // fixed header or leaf payload; a tail's or stray part's bytes
    std::vector<Atom> children;  // after the header, in file order
    Framing framing = Framing::plain;
    std::uint64_t sizeField = 0;  // the size a declared framing writes
    bool isUnknown = false;       // a code modern mode does not know where it stands
    Fault fault = Fault::none;
    std::uint64_t faultNumber = 0;  // the fixed header wanted, the entries counted, the data's offset
    Bytes faultCodes;               // the codes lacking; the message at its end

    // A part of `kind` with its `type` and its header's bytes, the rest as a
    // plain part has them.
    static Atom of(const PartKind kind, Bytes type, Bytes header = {}) {
        Atom part;
        part.kind = kind;
        part.type = std::move(type);
        part.header = std::move(header);
        return part;
    }

    unsigned int headerBytes() const { return framing == Framing::wide ? 16 : 8; }

    // The bytes it takes in the file.
    std::uint64_t length() const {
        if (kind != PartKind::atom) return header.size();
        std::uint64_t size = headerBytes() + header.size();
        for (const Atom& child : children) size += child.length();
        return size;
    }

    Bytes bytes() const {
        if (kind != PartKind::atom) return header;
        const std::uint64_t size = length();
        Bytes out;
        switch (framing) {
            case Framing::plain: out = be32(static_cast<std::uint32_t>(size)) + type; break;
            case Framing::wide: out = be32(1) + type + be64(size); break;
            case Framing::toEnd: out = be32(0) + type; break;
            case Framing::declared: out = be32(static_cast<std::uint32_t>(sizeField)) + type; break;
        }
        out += header;
        for (const Atom& child : children) out += child.bytes();
        return out;
    }
    operator Bytes() const { return bytes(); }

    // A code not known where it stands: marked so in modern mode, the end
    // of the walk in classic mode and under --strict.
    Atom unknown() const { return with([](Atom& atom) { atom.isUnknown = true; }); }
    // Its children and the rest of its bytes taken as one leaf payload: an
    // unknown code whose layout does not fit, dumped whole.
    Atom dumpedWhole() const {
        return with([](Atom& atom) {
            for (const Atom& child : atom.children) atom.header += child.bytes();
            atom.children.clear();
        });
    }
    // Its size field saying `size`, whatever its length: a wrong size on
    // purpose, where the walk ends.
    Atom sized(const std::uint32_t size) const {
        return with([size](Atom& atom) {
            atom.framing = Framing::declared;
            atom.sizeField = size;
        });
    }
    // Too short for the `fixedHeader` bytes its code wants after the atom header.
    Atom tooShortFor(const std::uint64_t fixedHeader) const { return faulty(Fault::tooShort, fixedHeader); }
    // A container whose children lack one of `codes` ("stsz or stz2").
    Atom lacking(std::string_view codes) const {
        return with([codes](Atom& atom) {
            atom.fault = Fault::lacks;
            atom.faultCodes = Bytes(codes);
        });
    }
    // The second child of its code where its parent allows one.
    Atom second() const { return faulty(Fault::second, 0); }
    // A list whose header counts `entries`, more than the atoms it holds.
    Atom counting(const std::uint64_t entries) const { return faulty(Fault::fewerEntries, entries); }
    // A table that names data at `dataOffset`, past the end of the file.
    Atom namingPastTheEnd(const std::uint64_t dataOffset) const { return faulty(Fault::dataPastEnd, dataOffset); }
    // A container whose end, after its children, ends the walk with
    // `message` at its depth: a rule of what its children hold together.
    Atom endingWith(std::string_view message) const {
        return with([message](Atom& atom) {
            atom.fault = Fault::atItsEnd;
            atom.faultCodes = Bytes(message);
        });
    }
    // An "mdat" in a file with no index to name its data.
    Atom unindexed() const { return faulty(Fault::unindexed, 0); }

private:
    template <typename Change>
    Atom with(const Change& change) const {
        Atom copy = *this;
        change(copy);
        return copy;
    }
    Atom faulty(const Fault which, const std::uint64_t number) const {
        return with([which, number](Atom& atom) {
            atom.fault = which;
            atom.faultNumber = number;
        });
    }
};

// A run of atoms and of bytes that are none, in file order: a whole file, or
// children to hand to atom() together.
struct Atoms {
    std::vector<Atom> parts;

    Atoms() = default;
    Atoms(const Atom& atom) : parts{atom} {}
    // Bytes beside atoms that are no atom themselves: passed over, as a tail.
    Atoms(const Bytes& loose) {
        if (!loose.empty()) parts.push_back(Atom::of(PartKind::tail, "", loose));
    }

    std::uint64_t length() const {
        std::uint64_t size = 0;
        for (const Atom& part : parts) size += part.length();
        return size;
    }
    Bytes bytes() const {
        Bytes out;
        for (const Atom& part : parts) out += part.bytes();
        return out;
    }
    operator Bytes() const { return bytes(); }
};

inline Atoms operator+(Atoms first, const Atoms& second) {
    first.parts.insert(first.parts.end(), second.parts.begin(), second.parts.end());
    return first;
}

// Bytes where an atom should start that frame none: too few for an atom's
// header, or whose size field is less than one or more than their parent
// holds. The walk ends there.
inline Atom notAnAtom(const Bytes& bytes) { return Atom::of(PartKind::stray, "", bytes); }

namespace detail {

template <typename Part>
void addPart(Atom& atom, const Part& part) {
    if constexpr (std::is_same_v<Part, Atom>) {
        atom.children.push_back(part);
    } else if constexpr (std::is_same_v<Part, Atoms>) {
        atom.children.insert(atom.children.end(), part.parts.begin(), part.parts.end());
    } else {
        // Bytes after the header: passed over, as a "udta"'s last four.
        const Bytes loose{std::string_view(part)};
        if (!loose.empty()) atom.children.push_back(Atom::of(PartKind::tail, "", loose));
    }
}

}  // namespace detail

// A well-formed atom: its size counts the header and every part of the body.
// A first part of bytes is its fixed header (for a leaf, its payload); atoms
// are its children; bytes after a child are passed over by the walk.
inline Atom atom(std::string_view type) { return Atom::of(PartKind::atom, Bytes(type)); }

template <typename First, typename... Parts>
Atom atom(std::string_view type, const First& first, const Parts&... parts) {
    Atom made = atom(type);
    if constexpr (std::is_same_v<First, Atom> || std::is_same_v<First, Atoms>) {
        detail::addPart(made, first);
    } else {
        made.header = Bytes(std::string_view(first));
    }
    (detail::addPart(made, parts), ...);
    return made;
}

// An atom whose size is written in 64 bits: a size field of 1, the type,
// then the size of the whole atom, these 16 header bytes included.
template <typename... Parts>
Atom atom64(std::string_view type, const Parts&... parts) {
    Atom made = atom(type, parts...);
    made.framing = Framing::wide;
    return made;
}

// A top-level atom of size 0: it runs to the end of the file.
template <typename... Parts>
Atom atomToEnd(std::string_view type, const Parts&... parts) {
    Atom made = atom(type, parts...);
    made.framing = Framing::toEnd;
    return made;
}

// An atom whose size field says `size`, whatever follows it: a wrong size
// on purpose, where the walk ends (or the size it has, written out).
inline Atom sizedAtom(const std::uint32_t size, std::string_view type, std::string_view body = {}) {
    return atom(type, Bytes(body)).sized(size);
}

// ---------------------------------------------------------------------------
// Where each atom stands.

struct PlacedAtom {
    std::size_t offset;       // of its size field in the file
    unsigned int depth;
    std::uint32_t available;  // bytes from its start to the end of its parent (or of the file)
    std::uint32_t size;
    std::string_view type;
    std::size_t index;        // in file order
};

namespace detail {

inline void place(const std::vector<Atom>& parts, const unsigned int depth, std::uint64_t offset,
                  const std::uint64_t end, std::vector<PlacedAtom>& placed) {
    for (const Atom& part : parts) {
        if (part.kind == PartKind::atom) {
            placed.push_back({static_cast<std::size_t>(offset), depth, static_cast<std::uint32_t>(end - offset),
                              static_cast<std::uint32_t>(part.length()), part.type, placed.size()});
            place(part.children, depth + 1, offset + part.headerBytes() + part.header.size(), offset + part.length(),
                  placed);
        }
        offset += part.length();
    }
}

}  // namespace detail

// Every atom of `file`, in file order.
inline std::vector<PlacedAtom> placeAtoms(const Atoms& file) {
    std::vector<PlacedAtom> placed;
    detail::place(file.parts, 0, 0, file.length(), placed);
    return placed;
}

// The first atom of `type` in file order.
inline PlacedAtom firstAtom(const Atoms& file, std::string_view type) {
    for (const PlacedAtom& atom : placeAtoms(file)) {
        if (atom.type == type) return atom;
    }
    throw std::logic_error("no " + Bytes(type) + " atom in the file");
}

// `file` with a change to its atom `index`, counted in file order.
template <typename Change>
Atoms withAtom(Atoms file, const std::size_t index, const Change& change) {
    std::size_t seen = 0;
    const auto visit = [&](auto& self, std::vector<Atom>& parts) -> bool {
        for (Atom& part : parts) {
            if (part.kind != PartKind::atom) continue;
            if (seen++ == index) {
                change(part);
                return true;
            }
            if (self(self, part.children)) return true;
        }
        return false;
    };
    if (!visit(visit, file.parts)) throw std::logic_error("no atom " + std::to_string(index) + " in the file");
    return file;
}

// `file` with a change to its first atom of `type`.
template <typename Change>
Atoms withFirstAtom(const Atoms& file, std::string_view type, const Change& change) {
    return withAtom(file, firstAtom(file, type).index, change);
}

// ---------------------------------------------------------------------------
// The trace of a tree: its lines up to the end of the walk or to its fault.

namespace detail {

class TraceWriter {
public:
    TraceWriter(const Atoms& file, const Mode mode, const std::uint64_t origin)
        : bytes_(file.bytes()), mode_(mode), origin_(origin) {
        if (walk(file.parts, 0, origin, origin + bytes_.size(), nullptr, 0) && unindexed_ != nullptr) {
            trace_ += line(0, "Atom mdat" + at(unindexedAt_) + " stands in a file with no moov, moof or meta!");
        }
    }
    const Bytes& trace() const { return trace_; }

private:
    Bytes at(const std::uint64_t offset) const { return location(offset, mode_); }

    std::uint64_t fieldAt(const std::uint64_t offset, const unsigned int width) const {
        std::uint64_t value = 0;
        for (unsigned int i = 0; i < width; ++i) {
            value = value << 8 | static_cast<unsigned char>(bytes_[offset - origin_ + i]);
        }
        return value;
    }

    // The message of bytes at `offset` that frame no atom in the `available`
    // bytes left.
    Bytes framingMessage(const std::uint64_t offset, const std::uint64_t available) const {
        const Bytes tooSmall = "Size " + std::to_string(available) + " too small to be an atom" + at(offset) + "!";
        if (available < 8) return tooSmall;
        std::uint64_t size = fieldAt(offset, 4);
        unsigned int least = 8;
        if (size == 1 && mode_ != Mode::classic) {
            if (available < 16) return tooSmall;
            size = fieldAt(offset + 8, 8);
            least = 16;
        }
        if (size >= least && size <= available) throw std::logic_error("bytes at " + std::to_string(offset) + " frame an atom: build it as one");
        return "Saw bad atom size " + std::to_string(size) + at(offset) + " (expected >= " + std::to_string(least) +
               " and <= " + std::to_string(available) + ")!";
    }

    // Writes the lines of `parts` from `offset` on, in a parent ending at
    // `end`; false once the walk has ended at a fault.
    bool walk(const std::vector<Atom>& parts, const unsigned int depth, std::uint64_t offset,
              const std::uint64_t end, const Atom* parent, const std::uint64_t parentOffset) {
        for (const Atom& part : parts) {
            if (part.kind == PartKind::stray ||
                (part.kind == PartKind::atom && part.framing == Framing::declared && part.sizeField != part.length())) {
                trace_ += line(depth, framingMessage(offset, end - offset));
                return false;
            }
            if (part.kind == PartKind::atom && !walkAtom(part, depth, offset, end, parent, parentOffset)) return false;
            offset += part.length();
        }
        return true;
    }

    bool walkAtom(const Atom& atom, const unsigned int depth, const std::uint64_t offset, const std::uint64_t end,
                  const Atom* parent, const std::uint64_t parentOffset) {
        if (atom.framing == Framing::toEnd && (depth != 0 || offset + atom.length() != end)) {
            throw std::logic_error("an atom of size 0 must be the last at the top");
        }
        const std::uint64_t size = atom.length();
        // The zero padding at the end of a file is no code: --strict walks it as modern mode does.
        const bool zeroPadding = depth == 0 && atom.framing == Framing::toEnd && atom.type == Bytes(4, '\0');
        const Mode lineMode = zeroPadding && mode_ == Mode::strict ? Mode::modern : mode_;
        trace_ += atomLine(depth, atom.type, size, offset, lineMode, atom.isUnknown);
        // Under --strict, and in classic mode, the line is written as for a
        // known code, and the walk ends after it.
        if (atom.isUnknown && lineMode != Mode::modern) {
            trace_ += "UNKNOWN atom type " + shownType(atom.type) + at(offset) + "\n";
            return false;
        }
        const auto fail = [&](const unsigned int messageDepth, const Bytes& message) {
            trace_ += line(messageDepth, message);
            return false;
        };
        const Bytes code = atom.type + at(offset);
        switch (atom.fault) {
            case Fault::tooShort:
                return fail(depth, "Atom size " + std::to_string(size) + at(offset) +
                                       " is not large enough to hold this atom (need " +
                                       std::to_string(atom.headerBytes() + atom.faultNumber) + ")!");
            case Fault::dataPastEnd:
                return fail(depth, "Data at " + std::to_string(atom.faultNumber) + " named by " + code +
                                       " lies past the end of the file (" + std::to_string(origin_ + bytes_.size()) +
                                       " bytes)!");
            case Fault::unindexed:
                unindexed_ = &atom;
                unindexedAt_ = offset;
                break;
            default: break;
        }
        if (!atom.header.empty()) trace_ += line(depth, headerText(atom.header));
        const std::uint64_t childrenAt = offset + atom.headerBytes() + atom.header.size();
        if (!walk(atom.children, depth + 1, childrenAt, offset + size, &atom, offset)) return false;
        std::size_t held = 0;
        for (const Atom& child : atom.children) held += child.kind == PartKind::atom ? 1 : 0;
        switch (atom.fault) {
            case Fault::lacks: {
                const bool vowel = Bytes("aeiou").find(atom.faultCodes.front()) != Bytes::npos;
                return fail(depth, "Atom " + code + " lacks " + (vowel ? "an " : "a ") + atom.faultCodes + " atom!");
            }
            case Fault::fewerEntries:
                return fail(depth, "Atom " + code + " counts " + std::to_string(atom.faultNumber) +
                                       (atom.faultNumber == 1 ? " entry" : " entries") + " but holds " +
                                       std::to_string(held) + "!");
            case Fault::atItsEnd: return fail(depth, atom.faultCodes);
            case Fault::second:
                if (parent == nullptr) throw std::logic_error("a second atom at the top");
                return fail(depth - 1,
                            "Atom " + parent->type + at(parentOffset) + " holds a second " + atom.type + at(offset) + "!");
            default: return true;
        }
    }

    Bytes bytes_;
    Mode mode_;
    std::uint64_t origin_;
    Bytes trace_;
    const Atom* unindexed_ = nullptr;
    std::uint64_t unindexedAt_ = 0;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// The headers that number a movie's tracks, of version 0, their other fields
// zeros.

// A "tkhd" giving track ID `id`, after its version, flags and two times.
inline Atom trackHeader(const std::uint32_t id) { return atom("tkhd", zeros(12) + be32(id) + zeros(68)); }
// A "mvhd" whose last field, the next track ID, is `next`.
inline Atom movieHeader(const std::uint32_t next) { return atom("mvhd", zeros(96) + be32(next)); }

// The trace atomtrace writes of `file` after its size line, in `mode`; or
// of atoms that stand `origin` bytes into a larger file.
inline Bytes traceOf(const Atoms& file, const Mode mode, const std::uint64_t origin = 0) {
    return detail::TraceWriter(file, mode, origin).trace();
}

}  // namespace fixture
