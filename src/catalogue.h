// SPDX-License-Identifier: MIT
// The atom types atomtrace knows, and for each the number of fixed header
// bytes that sit between the 8-byte atom header and the atom's children.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// An atom type as the 32-bit big-endian value of its four bytes. Taking a
// string literal keeps trailing blanks visible ("url ") and turns a three- or
// five-letter typo into a compile error.
consteval unsigned int atomType(const char (&name)[5]) {
    return static_cast<unsigned int>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<unsigned int>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<unsigned int>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<unsigned int>(static_cast<unsigned char>(name[3]));
}

// Where an atom stands decides what its type means. The classic catalogue
// knows every type anywhere; modern mode looks a type up in the place its
// parent gives its children.
enum class Place : unsigned char {
    classic,      // the classic catalogue: any type, anywhere
    box,          // modern: an atom among atoms, at the top or in a container
    sampleEntry,  // modern: a child of "stsd", a sample description
    entryChild,   // modern: a child of a sample description (as a box)
    wave,         // modern: a child of a QuickTime "wave" (then as a box)
    userData,     // modern: a child of "udta" (as a box; any other code is a leaf)
    itemList,     // modern: a child of "ilst": any code, an item of metadata
    listItem,     // modern: a child of an "ilst" item
    anyLeaf,      // modern: a child of "tref", "iref" or "keys": any code, a leaf
    track,        // modern: a child of "trak" (as a box)
    trackMedia,   // modern: a child of a track's "mdia" (as a box), where its "hdlr" names its media
    unknown,      // modern: no place; the place of the rows a code takes where it is not known
};

enum class HeaderRule : unsigned char {
    container,    // no fixed header: everything after the atom header is child atoms
    leaf,         // the whole payload is fixed header, dumped and never walked
    fixed,        // a fixed header of the type's own size, then child atoms
    fileType,     // classic "ftyp": a leaf whose presence marks the file as MP4
    mp4Audio,     // classic "mp4a": its sound description is shorter in MP4 files
    metaBox,      // "meta": an ISO full box (4 bytes of version and flags), or
                  // QuickTime's container, whose "hdlr" follows the header at once
    itemInfo,     // "iinf": version and flags, then an entry count of 2 bytes
                  // (version 0) or 4, then the item entries
    handler,      // a track's "hdlr": a leaf, whose handler type names the track's media
    leastLeaf,    // a leaf of at least its fixed size ("uuid" and its extended type)
    versioned,    // a full box whose fields change size with its version: a leaf of
                  // at least the size of its version's fields (0 or 1; any other
                  // version is dumped whole)
    versionedTable, // a full box that is a table: its version and flags, an entry
                  // count, then the entries, whose size changes with its version:
                  // a leaf of at least that size
    visualEntry,  // a video sample description: 78 bytes, a colour table when its
                  // ID says one follows (see videoDescriptionSize), then child atoms
    audioEntry,   // a sound sample description, laid out as its version says:
                  // 28 bytes (version 0), 44 (1) or 64 (2), then child atoms
    rawEntry,     // "raw ": video where the track's media is video, else sound
    unknownEntry, // a sample description of a code not known: laid out as its
                  // track's media is, video or sound, when that layout fits it
};

// A row of the catalogue. It takes 8 bytes, so that the lookup tables built
// from the rows cost one shifted index an atom.
struct KnownAtom {
    unsigned int type;
    HeaderRule rule;
    unsigned char fixedSize = 0;  // versioned: the size of version 0's fields; a table: of its entries
    Place place = Place::classic;
    union {
        Place childPlace = Place::box;  // modern: where the atom's children stand
        unsigned char version1Size;     // versioned, a leaf: the same size in version 1
    };
};
static_assert(sizeof(KnownAtom) == 8);

// ---------------------------------------------------------------------------
// Modern mode's rules of structure: the children a container must hold
// (ISO/IEC 14496-12's box table, the QuickTime File Format, ISO/IEC 23008-12
// for HEIF images), those it may hold only once, the entry counts of lists
// and tables, and the data that tables point at. Only what the standards
// make mandatory is here: a rule that refused a file they allow would be
// worse than none. A modern row whose code has a rule is marked so in its
// header rule (kStructuredRule) when it is made, and the walk finds the rule
// and a child's role by the code (findStructure).

// The children the rules name. A child's role is its place in this list: a
// container's walk keeps one bit for each (see walkChildren).
constexpr unsigned int kRoleCodes[] = {
    atomType("mvhd"), atomType("trak"), atomType("rmra"), atomType("tkhd"), atomType("mdia"),
    atomType("mdhd"), atomType("hdlr"), atomType("minf"), atomType("dinf"), atomType("stbl"),
    atomType("dref"), atomType("stsd"), atomType("stts"), atomType("stsc"), atomType("stsz"),
    atomType("stz2"), atomType("stco"), atomType("co64"), atomType("trex"), atomType("mfhd"),
    atomType("tfhd"), atomType("pitm"), atomType("iloc"), atomType("iinf"), atomType("ipco"),
};
constexpr unsigned int kRoleCount = std::size(kRoleCodes);

// A code with no role stops the compile. (The throw stands inside the loop:
// g++ 10 refuses a function whose last statement is one.)
consteval std::uint32_t roleBitOf(const unsigned int type) {
    for (unsigned int role = 0;; ++role) {
        if (role == kRoleCount) throw "a code the rules name has no role";
        if (kRoleCodes[role] == type) return std::uint32_t{1} << role;
    }
}

// The role bits of the codes named: a set of children.
template <typename... Names>
consteval std::uint32_t codes(const Names&... names) {
    return (std::uint32_t{0} | ... | roleBitOf(atomType(names)));
}

enum class StructureCheck : unsigned char {
    none,
    children,       // a container: its required and single children, the entries its header counts
    entries,        // a table: version and flags, an entry count, then entries of entryBytes each
    chunkOffsets,   // "stco", "co64": a table of offsets of entryBytes each, into the file
    sampleSizes,    // "stsz": 12 bytes, then a size an entry when its sample size is 0
    compactSizes,   // "stz2": 12 bytes, then the entries in fields of its field size
    itemLocations,  // "iloc": the extents of its items
    fileType,       // "ftyp", "styp": a brand and a version, then whole 4-byte brands
    mediaData,      // "mdat": at the top, the file must hold an index of it
};

// Whether a container's header counts the child atoms after it.
enum class CountedEntries : unsigned char {
    none,
    word,      // a 4-byte count after the version and flags ("stsd", "dref")
    itemInfo,  // "iinf": a 2-byte count in version 0, else 4 bytes
};

// A row of the rules; the fields a row leaves out are 0.
struct StructureRule {
    unsigned int type;
    StructureCheck check;
    unsigned char entryBytes;  // a table's bytes an entry
    CountedEntries counted;
    std::uint32_t required[5];  // sets of children, one of each must stand
    std::uint32_t single;       // children that may stand once only
    std::uint32_t exempt;       // children that lift the requirements: a reference movie's "rmra"
};

struct RequiredChildren {
    std::uint32_t sets[5];
};

consteval StructureRule parent(const char (&name)[5], const RequiredChildren required, const std::uint32_t single = 0,
                               const std::uint32_t exempt = 0) {
    return {atomType(name),
            StructureCheck::children,
            0,
            CountedEntries::none,
            {required.sets[0], required.sets[1], required.sets[2], required.sets[3], required.sets[4]},
            single,
            exempt};
}
consteval StructureRule countedParent(const char (&name)[5], const CountedEntries counted) {
    return {atomType(name), StructureCheck::children, 0, counted, {}, 0, 0};
}
consteval StructureRule table(const char (&name)[5], const StructureCheck check, const unsigned char entryBytes = 0) {
    return {atomType(name), check, entryBytes, CountedEntries::none, {}, 0, 0};
}

// Row 0 is no rule. The rows whose check is `children` are the only ones a
// container's walk refers to, by their index, in 7 bits.
constexpr StructureRule kStructureRules[] = {
    {},
    parent("moov", {codes("mvhd"), codes("trak")}, codes("mvhd"), codes("rmra")),
    parent("trak", {codes("tkhd"), codes("mdia")}, codes("tkhd", "mdia")),
    parent("mdia", {codes("mdhd"), codes("hdlr"), codes("minf")}, codes("mdhd", "minf")),
    parent("minf", {codes("dinf"), codes("stbl")}, codes("dinf", "stbl")),
    parent("dinf", {codes("dref")}, codes("dref")),
    parent("stbl",
           {codes("stsd"), codes("stts"), codes("stsc"), codes("stsz", "stz2"), codes("stco", "co64")},
           codes("stsd")),
    parent("mvex", {codes("trex")}),
    parent("moof", {codes("mfhd")}, codes("mfhd")),
    parent("traf", {codes("tfhd")}, codes("tfhd")),
    parent("meta", {codes("hdlr")}, codes("hdlr", "pitm")),
    parent("iprp", {codes("ipco")}, codes("ipco")),
    countedParent("dref", CountedEntries::word),
    countedParent("stsd", CountedEntries::word),
    countedParent("iinf", CountedEntries::itemInfo),
    table("stts", StructureCheck::entries, 8),
    table("ctts", StructureCheck::entries, 8),
    table("stsc", StructureCheck::entries, 12),
    table("stss", StructureCheck::entries, 4),
    table("stps", StructureCheck::entries, 4),
    table("stco", StructureCheck::chunkOffsets, 4),
    table("co64", StructureCheck::chunkOffsets, 8),
    table("stsz", StructureCheck::sampleSizes),
    table("stz2", StructureCheck::compactSizes),
    table("iloc", StructureCheck::itemLocations),
    table("ftyp", StructureCheck::fileType),
    table("styp", StructureCheck::fileType),
    table("mdat", StructureCheck::mediaData),
};
static_assert(std::size(kStructureRules) <= 128, "a container's walk names its rule in 7 bits");

// A top-level "meta" whose handler is "pict", in a file with no "moov", makes
// the file an image: its items need a primary item, their locations and their
// information. It is checked at the end of the file, since a "moov" may follow.
constexpr StructureRule kImageMetaRule = parent("meta", {codes("pitm"), codes("iloc"), codes("iinf")});

// The bit a modern row's header rule carries when its code has a rule of
// structure: its layout is the rest.
constexpr unsigned char kStructuredRule = 0x80;
constexpr HeaderRule layoutOf(const HeaderRule rule) {
    return static_cast<HeaderRule>(static_cast<unsigned char>(rule) & ~kStructuredRule);
}
constexpr bool isStructured(const HeaderRule rule) { return (static_cast<unsigned char>(rule) & kStructuredRule) != 0; }

consteval unsigned char structureOf(const unsigned int type) {
    for (unsigned int i = 1; i < std::size(kStructureRules); ++i) {
        if (kStructureRules[i].type == type) return static_cast<unsigned char>(i);
    }
    return 0;
}

// Rows of the classic catalogue.
constexpr KnownAtom classic(const unsigned int type, const HeaderRule rule, const unsigned char size = 0) {
    return {type, rule, size, Place::classic, {Place::box}};
}
constexpr KnownAtom container(const unsigned int type) { return classic(type, HeaderRule::container); }
constexpr KnownAtom leaf(const unsigned int type) { return classic(type, HeaderRule::leaf); }
constexpr KnownAtom fixed(const unsigned int type, const unsigned char size) {
    return classic(type, HeaderRule::fixed, size);
}

// Rows of modern mode, by the place they stand in.
consteval KnownAtom modern(const char (&name)[5], const Place place, const HeaderRule rule,
                           const unsigned char size = 0, const Place children = Place::box) {
    const unsigned int type = atomType(name);
    const auto marked = static_cast<unsigned char>(static_cast<unsigned char>(rule) |
                                                   (structureOf(type) != 0 ? kStructuredRule : 0));
    return {type, static_cast<HeaderRule>(marked), size, place, {children}};
}
consteval KnownAtom containerBox(const char (&name)[5], const Place children = Place::box) {
    return modern(name, Place::box, HeaderRule::container, 0, children);
}
consteval KnownAtom fixedBox(const char (&name)[5], const unsigned char size, const Place children = Place::box) {
    return modern(name, Place::box, HeaderRule::fixed, size, children);
}
consteval KnownAtom leafBox(const char (&name)[5]) { return modern(name, Place::box, HeaderRule::leaf); }
consteval KnownAtom metaBox(const char (&name)[5]) { return modern(name, Place::box, HeaderRule::metaBox); }
consteval KnownAtom itemInfo(const char (&name)[5]) { return modern(name, Place::box, HeaderRule::itemInfo); }
consteval KnownAtom leastLeaf(const char (&name)[5], const unsigned char size) {
    return modern(name, Place::box, HeaderRule::leastLeaf, size);
}
// A full box whose fields are `size` bytes in version 0 and `version1Size`
// in version 1; with `HeaderRule::versionedTable`, the size of its entries.
consteval KnownAtom versioned(const char (&name)[5], const unsigned char size, const unsigned char version1Size,
                              const HeaderRule rule = HeaderRule::versioned) {
    KnownAtom row = modern(name, Place::box, rule, size);
    row.version1Size = version1Size;
    return row;
}
consteval KnownAtom visualEntry(const char (&name)[5]) {
    return modern(name, Place::sampleEntry, HeaderRule::visualEntry, 0, Place::entryChild);
}
consteval KnownAtom audioEntry(const char (&name)[5]) {
    return modern(name, Place::sampleEntry, HeaderRule::audioEntry, 0, Place::entryChild);
}
consteval KnownAtom rawEntry(const char (&name)[5]) {
    return modern(name, Place::sampleEntry, HeaderRule::rawEntry, 0, Place::entryChild);
}
consteval KnownAtom fixedEntry(const char (&name)[5], const unsigned char size) {
    return modern(name, Place::sampleEntry, HeaderRule::fixed, size, Place::entryChild);
}
consteval KnownAtom leafEntry(const char (&name)[5]) { return modern(name, Place::sampleEntry, HeaderRule::leaf); }

// One table: the classic catalogue first, then modern mode's rows. The
// modern codes are those registered with the MP4 Registration Authority
// (boxes, QuickTime and user-data atoms, sample entries and the boxes inside
// them, item properties, data references, track and entity groups) and the
// QuickTime codes in use that it lacks; track and item references need no
// rows, since every child of "tref" and "iref" is a leaf.
constexpr KnownAtom kCatalogue[] = {
    container(atomType("cmov")), container(atomType("dinf")), container(atomType("edts")),
    container(atomType("gmhd")), container(atomType("hinf")), container(atomType("hnti")),
    container(atomType("mdia")), container(atomType("minf")), container(atomType("moov")),
    container(atomType("stbl")), container(atomType("trak")), container(atomType("tref")),
    container(atomType("udta")), container(atomType("wide")),

    leaf(atomType("????")), leaf(atomType("MCPS")), leaf(atomType("QDM2")), leaf(atomType("SVQ1")),
    leaf(atomType("SVQ3")), leaf(atomType("VP31")), leaf(atomType("WLOC")), leaf(atomType("agsm")),
    leaf(atomType("alaw")), leaf(atomType("alis")), leaf(atomType("cmvd")), leaf(atomType("elst")),
    leaf(atomType("esds")), leaf(atomType("free")), leaf(atomType("gmin")), leaf(atomType("h263")),
    leaf(atomType("hdlr")), leaf(atomType("hinv")), leaf(atomType("iods")), leaf(atomType("mdat")),
    leaf(atomType("mp4v")), leaf(atomType("name")), leaf(atomType("payt")), leaf(atomType("rpza")),
    leaf(atomType("sdp ")), leaf(atomType("stco")), leaf(atomType("stsc")), leaf(atomType("stsh")),
    leaf(atomType("stss")), leaf(atomType("stsz")), leaf(atomType("stts")), leaf(atomType("text")),
    leaf(atomType("twos")), leaf(atomType("ulaw")), leaf(atomType("url ")), leaf(atomType("wave")),
    classic(atomType("ftyp"), HeaderRule::fileType),

    fixed(atomType("rely"), 1),

    fixed(atomType("dcom"), 4), fixed(atomType("dmax"), 4), fixed(atomType("hint"), 4),
    fixed(atomType("npck"), 4), fixed(atomType("pmax"), 4), fixed(atomType("snro"), 4),
    fixed(atomType("tims"), 4), fixed(atomType("tmax"), 4), fixed(atomType("tmin"), 4),
    fixed(atomType("totl"), 4), fixed(atomType("tpay"), 4), fixed(atomType("tsro"), 4),

    fixed(atomType("dimm"), 8), fixed(atomType("dmed"), 8), fixed(atomType("dref"), 8),
    fixed(atomType("drep"), 8), fixed(atomType("maxr"), 8), fixed(atomType("nump"), 8),
    fixed(atomType("smhd"), 8), fixed(atomType("stsd"), 8), fixed(atomType("tpyl"), 8),
    fixed(atomType("trpy"), 8),

    fixed(atomType("vmhd"), 12),
    fixed(atomType("rtp "), 16),
    fixed(atomType("hmhd"), 20),
    fixed(atomType("mdhd"), 24),
    fixed(atomType("mp3 "), 28),
    fixed(atomType("Qclp"), 44),
    fixed(atomType("tkhd"), 84),
    fixed(atomType("mvhd"), 100),

    classic(atomType("mp4a"), HeaderRule::mp4Audio),

    // Modern mode: containers, whose children stand in the place named.
    containerBox("cinf"), containerBox("clip"), containerBox("cmov"), containerBox("dinf"), containerBox("edts"),
    containerBox("gmhd"), containerBox("grpl"), containerBox("hinf"), containerBox("hnti"), containerBox("ipco"),
    containerBox("iprp"), containerBox("jp2h"), containerBox("ludt"), containerBox("matt"), containerBox("mdia"),
    containerBox("meco"), containerBox("mfra"), containerBox("minf"), containerBox("moof"), containerBox("moov"),
    containerBox("mvex"), containerBox("paen"), containerBox("res "), containerBox("rinf"), containerBox("rmda"),
    containerBox("rmra"), containerBox("schi"), containerBox("sinf"), containerBox("stbl"), containerBox("strd"),
    containerBox("strk"), containerBox("tapt"), containerBox("tmcd"), containerBox("traf"), containerBox("trgr"),
    containerBox("uinf"),
    containerBox("trak", Place::track),
    containerBox("udta", Place::userData), containerBox("tref", Place::anyLeaf),
    containerBox("ilst", Place::itemList), containerBox("wave", Place::wave),

    // Modern mode: full boxes and QuickTime atoms whose fixed fields come
    // before their children, and the three whose layout their bytes decide.
    fixedBox("rely", 1),
    fixedBox("iref", 4, Place::anyLeaf),
    fixedBox("dcom", 4), fixedBox("dmax", 4), fixedBox("npck", 4), fixedBox("pmax", 4), fixedBox("snro", 4),
    fixedBox("tims", 4), fixedBox("tmax", 4), fixedBox("tmin", 4), fixedBox("totl", 4), fixedBox("tpay", 4),
    fixedBox("tsro", 4),
    fixedBox("fiin", 6), fixedBox("ipro", 6),
    fixedBox("keys", 8, Place::anyLeaf),
    fixedBox("dimm", 8), fixedBox("dmed", 8), fixedBox("dref", 8), fixedBox("drep", 8), fixedBox("maxr", 8),
    fixedBox("nump", 8), fixedBox("smhd", 8), fixedBox("tpyl", 8), fixedBox("trpy", 8),
    fixedBox("stsd", 8, Place::sampleEntry),
    fixedBox("vmhd", 12),
    fixedBox("hmhd", 20),
    metaBox("meta"), itemInfo("iinf"),

    // Modern mode: the "mdia" of a track, whose "hdlr" names the track's
    // media: any other "hdlr" (a QuickTime "minf"'s, a "meta"'s) is a leaf.
    modern("mdia", Place::track, HeaderRule::container, 0, Place::trackMedia),
    modern("hdlr", Place::trackMedia, HeaderRule::handler),

    // Modern mode: full boxes whose fields change size with their version,
    // checked by version then dumped whole, and "uuid", whose 16 bytes of
    // extended type come first.
    versioned("mvhd", 100, 112), versioned("tkhd", 84, 96), versioned("mdhd", 24, 36), versioned("mehd", 8, 12),
    versioned("tfdt", 8, 12), versioned("elst", 12, 20, HeaderRule::versionedTable),
    leastLeaf("uuid", 16),

    // Modern mode: atoms whose inside is not modelled, or has no children,
    // among them the other full boxes whose fields change size with their
    // version ("sidx", whose fields vary in count too...): dumped whole.
    leafBox("!mof"), leafBox("!mov"), leafBox("!six"), leafBox("!ssx"), leafBox("2dqr"), leafBox("2dsr"),
    leafBox("2dss"), leafBox("3dpr"), leafBox("3sib"), leafBox("6vpC"), leafBox("????"), leafBox("ACLR"),
    leafBox("ADHR"), leafBox("AORD"), leafBox("APRG"), leafBox("ARES"), leafBox("CoLL"), leafBox("Exif"),
    leafBox("ID32"), leafBox("JXL "), leafBox("JXS "), leafBox("MCPS"), leafBox("SA3D"), leafBox("SMI "), leafBox("SmDm"),
    leafBox("UITS"), leafBox("VP31"), leafBox("WLOC"), leafBox("a1lx"), leafBox("a1op"), leafBox("a3dC"),
    leafBox("acgl"), leafBox("acxd"), leafBox("ades"), leafBox("aebr"), leafBox("aedb"), leafBox("aelm"),
    leafBox("aepp"), leafBox("aepr"), leafBox("aesb"), leafBox("aesd"), leafBox("afbr"), leafBox("ainf"),
    leafBox("alac"), leafBox("albc"), leafBox("albm"), leafBox("alis"), leafBox("almo"), leafBox("alou"),
    leafBox("alte"), leafBox("altr"), leafBox("altt"), leafBox("amgl"), leafBox("amve"), leafBox("angl"),
    leafBox("apvC"), leafBox("ardi"), leafBox("assp"), leafBox("auth"), leafBox("auxC"), leafBox("auxi"),
    leafBox("av1C"), leafBox("avcC"), leafBox("avcn"), leafBox("bidx"), leafBox("bloc"), leafBox("bmdm"),
    leafBox("bpcc"), leafBox("brnd"), leafBox("brob"), leafBox("brst"), leafBox("btrt"), leafBox("buff"),
    leafBox("bxml"), leafBox("ccid"), leafBox("cclv"), leafBox("ccst"), leafBox("cdef"), leafBox("chan"),
    leafBox("chnl"), leafBox("chpl"), leafBox("clap"), leafBox("clef"), leafBox("clev"), leafBox("clfn"),
    leafBox("clid"), leafBox("clli"), leafBox("cloc"), leafBox("clsf"), leafBox("cmap"), leafBox("cmid"),
    leafBox("cmnm"), leafBox("cmpd"), leafBox("cmvd"), leafBox("co64"), leafBox("coif"), leafBox("coin"),
    leafBox("coll"), leafBox("colr"), leafBox("covi"), leafBox("cpal"), leafBox("cpat"), leafBox("cprt"),
    leafBox("crgn"), leafBox("crhd"), leafBox("crtt"), leafBox("csgm"), leafBox("csgp"), leafBox("cslg"),
    leafBox("cstb"), leafBox("cstg"), leafBox("ctab"), leafBox("ctts"), leafBox("cuvv"), leafBox("cvru"),
    leafBox("d263"), leafBox("dOps"), leafBox("dac3"), leafBox("dac4"), leafBox("damr"), leafBox("date"),
    leafBox("dca3"), leafBox("dcfD"), leafBox("dec3"), leafBox("dfLa"), leafBox("dhec"), leafBox("dihd"),
    leafBox("dint"), leafBox("disi"), leafBox("dmix"), leafBox("dmlp"), leafBox("dmon"), leafBox("dobr"),
    leafBox("dscp"), leafBox("dsgd"), leafBox("dstg"), leafBox("dvcC"), leafBox("dvvC"), leafBox("dvwC"),
    leafBox("ecam"), leafBox("elng"), leafBox("emsg"), leafBox("enda"), leafBox("enof"),
    leafBox("eply"), leafBox("eqiv"), leafBox("esds"), leafBox("etyp"), leafBox("evcC"), leafBox("evsC"),
    leafBox("evti"), leafBox("fade"), leafBox("favc"), leafBox("fdel"), leafBox("feci"), leafBox("fecr"),
    leafBox("fidx"), leafBox("fiel"), leafBox("fire"), leafBox("fobr"), leafBox("fovd"), leafBox("fovi"),
    leafBox("fpac"), leafBox("fpar"), leafBox("free"), leafBox("frma"), leafBox("frpa"), leafBox("ftab"),
    leafBox("ftyp"), leafBox("fvsi"), leafBox("gama"), leafBox("gitn"), leafBox("glbl"), leafBox("gmin"),
    leafBox("gnre"), leafBox("grpi"), leafBox("hdlp"), leafBox("hdlr"), leafBox("hint"), leafBox("hinv"),
    leafBox("hpix"),
    leafBox("hvcC"), leafBox("hvtC"), leafBox("iaug"), leafBox("iaux"), leafBox("icam"), leafBox("icnu"),
    leafBox("idat"), leafBox("ienc"), leafBox("ihdr"), leafBox("iivo"), leafBox("ilcp"), leafBox("iloc"),
    leafBox("imap"), leafBox("imda"), leafBox("imdt"), leafBox("imif"), leafBox("imir"), leafBox("infe"),
    leafBox("infu"), leafBox("iods"), leafBox("iphd"), leafBox("ipma"), leafBox("ipmc"), leafBox("iroi"),
    leafBox("irot"), leafBox("iscl"), leafBox("ispe"), leafBox("j2kH"), leafBox("j2kP"), leafBox("jP  "),
    leafBox("jbrd"), leafBox("jp2c"), leafBox("jp2i"), leafBox("jpgC"), leafBox("jptp"), leafBox("jpvi"),
    leafBox("jpvs"), leafBox("jumb"), leafBox("jxlc"), leafBox("jxli"), leafBox("jxll"), leafBox("jxlp"),
    leafBox("jxpl"), leafBox("jxsH"), leafBox("kind"), leafBox("kmat"), leafBox("kywd"), leafBox("labl"),
    leafBox("ldep"), leafBox("leqi"), leafBox("leva"), leafBox("lhvC"), leafBox("load"), leafBox("loci"),
    leafBox("loop"), leafBox("lrcu"), leafBox("lsel"), leafBox("lvcC"), leafBox("m4ds"), leafBox("m7hd"),
    leafBox("maeI"), leafBox("maeM"), leafBox("manu"), leafBox("mcrs"), leafBox("md5i"), leafBox("mdat"),
    leafBox("mdcv"), leafBox("mdft"), leafBox("mdri"), leafBox("meof"),
    leafBox("mere"), leafBox("mesh"), leafBox("mfhd"), leafBox("mfro"), leafBox("mhaC"), leafBox("mhaD"),
    leafBox("mhaP"), leafBox("mini"), leafBox("mjhd"), leafBox("mmvi"), leafBox("modl"), leafBox("movd"),
    leafBox("mskC"), leafBox("msrc"), leafBox("mstv"), leafBox("mtxf"), leafBox("mvcC"), leafBox("mvcP"),
    leafBox("mvcg"), leafBox("mvci"), leafBox("mvdC"), leafBox("mvra"), leafBox("name"),
    leafBox("nmhd"), leafBox("nnrC"), leafBox("ochd"), leafBox("odaf"), leafBox("odda"), leafBox("odhd"),
    leafBox("odhe"), leafBox("odrb"), leafBox("odrm"), leafBox("odtt"), leafBox("ohdr"), leafBox("oinf"),
    leafBox("opeg"), leafBox("orie"), leafBox("otcf"), leafBox("otyp"), leafBox("oval"), leafBox("ovbg"),
    leafBox("ovly"), leafBox("padb"), leafBox("pano"), leafBox("pasp"), leafBox("payt"), leafBox("pclr"),
    leafBox("pcmC"), leafBox("pdat"), leafBox("pdc1"), leafBox("pdi1"), leafBox("pdin"), leafBox("perf"),
    leafBox("pfhd"), leafBox("pfil"), leafBox("pitm"), leafBox("pixi"), leafBox("ploc"), leafBox("pnot"),
    leafBox("potg"), leafBox("povd"), leafBox("prfr"), leafBox("prft"), leafBox("prmd"), leafBox("prmr"),
    leafBox("prof"), leafBox("prsl"), leafBox("pseg"), leafBox("pshd"), leafBox("pssh"), leafBox("ptle"),
    leafBox("qlif"), leafBox("rdrf"), leafBox("reel"), leafBox("resc"), leafBox("resd"), leafBox("rloc"),
    leafBox("rmcd"), leafBox("rmcs"), leafBox("rmdr"), leafBox("rmqu"), leafBox("rmvc"), leafBox("rosc"),
    leafBox("rotn"), leafBox("rref"), leafBox("rrgn"), leafBox("rsot"), leafBox("rsrc"), leafBox("rtng"),
    leafBox("rtp "), leafBox("rvif"), leafBox("rwpk"), leafBox("saio"), leafBox("saiz"), leafBox("sbgp"),
    leafBox("sbpm"), leafBox("scen"), leafBox("schm"), leafBox("scrb"), leafBox("scvg"), leafBox("sdep"),
    leafBox("sdhd"), leafBox("sdp "), leafBox("sdtp"), leafBox("sdvp"), leafBox("segr"), leafBox("seib"),
    leafBox("seii"), leafBox("senc"), leafBox("sgpd"), leafBox("shot"), leafBox("sidx"), leafBox("silb"),
    leafBox("skip"), leafBox("slid"), leafBox("slno"), leafBox("snim"), leafBox("snuc"), leafBox("snut"),
    leafBox("spki"), leafBox("splt"), leafBox("splz"), leafBox("sprg"), leafBox("srat"), leafBox("srmb"),
    leafBox("srmc"), leafBox("srpp"), leafBox("srqr"), leafBox("ssix"), leafBox("ssld"), leafBox("ssrc"),
    leafBox("ssrt"), leafBox("sstl"), leafBox("st3d"), leafBox("stco"), leafBox("stdp"), leafBox("ster"),
    leafBox("sthd"), leafBox("stmg"), leafBox("stpe"), leafBox("stps"), leafBox("strf"), leafBox("stri"),
    leafBox("stsc"), leafBox("stsg"), leafBox("stsh"), leafBox("stss"), leafBox("stsz"), leafBox("stti"),
    leafBox("stts"), leafBox("stvg"), leafBox("stvi"), leafBox("styp"), leafBox("stz2"), leafBox("subs"),
    leafBox("suep"), leafBox("sumi"), leafBox("surl"), leafBox("sv3d"), leafBox("svcC"), leafBox("svcP"),
    leafBox("svdr"), leafBox("svip"), leafBox("svmC"), leafBox("svpr"), leafBox("swpc"), leafBox("swre"),
    leafBox("swtc"), leafBox("swtk"), leafBox("tcmi"), leafBox("tenc"), leafBox("text"), leafBox("tfad"),
    leafBox("tfhd"), leafBox("tfma"), leafBox("tfra"), leafBox("thmb"), leafBox("tibr"),
    leafBox("tiep"), leafBox("tiri"), leafBox("titl"), leafBox("tlou"), leafBox("tols"),
    leafBox("tran"), leafBox("trep"), leafBox("trex"), leafBox("trik"), leafBox("trun"), leafBox("tsel"),
    leafBox("tstb"), leafBox("tsyn"), leafBox("ttyp"), leafBox("txtC"), leafBox("tyco"), leafBox("udc1"),
    leafBox("udc2"), leafBox("udes"), leafBox("udex"), leafBox("udi1"), leafBox("udi2"), leafBox("ueqc"),
    leafBox("ueqi"), leafBox("ulst"), leafBox("uncC"), leafBox("urat"), leafBox("uriI"), leafBox("url "),
    leafBox("urn "), leafBox("v3cC"), leafBox("v3sc"), leafBox("v3tC"), leafBox("v3tp"),
    leafBox("vexu"), leafBox("vipo"), leafBox("vipr"), leafBox("vlab"), leafBox("vpbb"), leafBox("vpcC"),
    leafBox("vsib"), leafBox("vssn"), leafBox("vtcg"), leafBox("vttC"), leafBox("vunt"), leafBox("vutp"),
    leafBox("vvcC"), leafBox("vvcb"), leafBox("vvhd"), leafBox("vvnC"), leafBox("vwdi"), leafBox("vwid"),
    leafBox("wbbr"), leafBox("wfex"), leafBox("wide"), leafBox("wipe"), leafBox("wmpi"), leafBox("xml "),
    leafBox("yrrc"), leafBox("zoom"),

    // Modern mode: a child of a QuickTime "wave" may be a small "mp4a" atom
    // (not a sample description) and ends with an 8-byte atom of type 0.
    modern("mp4a", Place::wave, HeaderRule::leaf), modern("\x00\x00\x00\x00", Place::wave, HeaderRule::leaf),

    // Modern mode: what an item of an "ilst" holds.
    modern("data", Place::listItem, HeaderRule::leaf), modern("mean", Place::listItem, HeaderRule::leaf),
    modern("name", Place::listItem, HeaderRule::leaf),

    // Modern mode: "free" and "skip" are padding wherever they stand, a
    // leaf; among atoms they are in the leaves above, and the places that
    // look their codes up among atoms too find them there. An Adobe F4V pads
    // its "stsd" with a "skip" of zeros.
    leafEntry("free"), leafEntry("skip"), modern("free", Place::itemList, HeaderRule::leaf),
    modern("skip", Place::itemList, HeaderRule::leaf), modern("free", Place::listItem, HeaderRule::leaf),
    modern("skip", Place::listItem, HeaderRule::leaf),

    // Modern mode: sample descriptions, the children of "stsd", by the kind
    // of media they describe. Video.
    visualEntry("2vuy"), visualEntry("8BPS"), visualEntry("AVUI"), visualEntry("AVdh"), visualEntry("AVdn"),
    visualEntry("CFHD"), visualEntry("DV10"), visualEntry("DVOO"), visualEntry("DVOR"), visualEntry("DVTV"),
    visualEntry("DVVT"), visualEntry("FFV1"), visualEntry("HD10"), visualEntry("Hap1"), visualEntry("Hap5"),
    visualEntry("HapA"), visualEntry("HapM"), visualEntry("HapY"), visualEntry("M105"), visualEntry("MJPG"),
    visualEntry("PNTG"), visualEntry("R10k"), visualEntry("SVQ1"), visualEntry("SVQ3"), visualEntry("Shr0"),
    visualEntry("Shr1"), visualEntry("Shr2"), visualEntry("Shr3"), visualEntry("Shr4"), visualEntry("VP31"),
    visualEntry("WRLE"), visualEntry("a3d1"), visualEntry("a3d2"), visualEntry("a3d3"), visualEntry("a3d4"),
    visualEntry("ai12"), visualEntry("ai13"), visualEntry("ai15"), visualEntry("ai16"), visualEntry("ai1p"),
    visualEntry("ai1q"), visualEntry("ai52"), visualEntry("ai53"), visualEntry("ai55"), visualEntry("ai56"),
    visualEntry("ai5p"), visualEntry("ai5q"), visualEntry("ap4h"), visualEntry("ap4x"), visualEntry("apch"),
    visualEntry("apcn"), visualEntry("apco"), visualEntry("apcs"), visualEntry("aprh"), visualEntry("aprn"),
    visualEntry("apv1"), visualEntry("av01"), visualEntry("avc1"), visualEntry("avc2"), visualEntry("avc3"),
    visualEntry("avc4"), visualEntry("avcp"), visualEntry("avs3"), visualEntry("avst"), visualEntry("b16g"),
    visualEntry("b48r"), visualEntry("b64a"), visualEntry("civd"), visualEntry("cndm"), visualEntry("cvid"),
    visualEntry("dav1"), visualEntry("drac"), visualEntry("dv5n"), visualEntry("dv5p"), visualEntry("dva1"),
    visualEntry("dvav"), visualEntry("dvc "), visualEntry("dvcp"), visualEntry("dvh1"), visualEntry("dvh2"),
    visualEntry("dvh3"), visualEntry("dvh5"), visualEntry("dvh6"), visualEntry("dvhe"), visualEntry("dvhp"),
    visualEntry("dvhq"), visualEntry("dvpp"), visualEntry("encv"), visualEntry("evc1"), visualEntry("evm1"),
    visualEntry("evs1"), visualEntry("evs2"), visualEntry("flic"), visualEntry("gif "), visualEntry("h261"),
    visualEntry("h263"), visualEntry("hev1"), visualEntry("hev2"), visualEntry("hev3"), visualEntry("hvc1"),
    visualEntry("hvc2"), visualEntry("hvc3"), visualEntry("hvt1"), visualEntry("hvt2"), visualEntry("hvt3"),
    visualEntry("icod"), visualEntry("icpv"), visualEntry("j2ki"), visualEntry("jpeg"), visualEntry("jxsm"),
    visualEntry("lhe1"), visualEntry("lht1"), visualEntry("lhv1"), visualEntry("lvc1"), visualEntry("mjp2"),
    visualEntry("mjpa"), visualEntry("mjpb"), visualEntry("mjpg"), visualEntry("mp4v"), visualEntry("mvc1"),
    visualEntry("mvc2"), visualEntry("mvc3"), visualEntry("mvc4"), visualEntry("mvd1"), visualEntry("mvd2"),
    visualEntry("mvd3"), visualEntry("mvd4"), visualEntry("mx3n"), visualEntry("mx3p"), visualEntry("mx4n"),
    visualEntry("mx4p"), visualEntry("mx5n"), visualEntry("mx5p"), visualEntry("png "), visualEntry("r210"),
    visualEntry("resv"), visualEntry("rle "), visualEntry("rpza"), visualEntry("rv60"), visualEntry("s263"),
    visualEntry("smc "), visualEntry("svc1"), visualEntry("svc2"), visualEntry("tga "), visualEntry("tiff"),
    visualEntry("uncv"), visualEntry("v210"), visualEntry("v308"), visualEntry("v408"), visualEntry("v410"),
    visualEntry("vc-1"), visualEntry("vp08"), visualEntry("vp09"), visualEntry("vvc1"), visualEntry("vvcN"),
    visualEntry("vvi1"), visualEntry("vvs1"), visualEntry("xd5b"), visualEntry("xd5c"), visualEntry("xd5d"),
    visualEntry("xd5e"), visualEntry("xd5f"), visualEntry("xdv4"), visualEntry("xdv5"), visualEntry("xdv6"),
    visualEntry("xdv7"), visualEntry("xdv8"), visualEntry("xdv9"), visualEntry("xdva"), visualEntry("xdvb"),
    visualEntry("xdvc"), visualEntry("xdvd"), visualEntry("xdve"), visualEntry("xdvf"), visualEntry("yuv2"),
    // Sound.
    audioEntry(".mp3"), audioEntry("MAC3"), audioEntry("MAC6"), audioEntry("NONE"), audioEntry("Opus"),
    audioEntry("QDM2"), audioEntry("QDMC"), audioEntry("Qclp"), audioEntry("a3ds"), audioEntry("ac-3"),
    audioEntry("ac-4"), audioEntry("agsm"), audioEntry("alac"), audioEntry("alaw"), audioEntry("apac"),
    audioEntry("av3a"), audioEntry("cavs"), audioEntry("dra1"), audioEntry("dts+"), audioEntry("dts-"),
    audioEntry("dtsc"), audioEntry("dtse"), audioEntry("dtsh"), audioEntry("dtsl"), audioEntry("dtsx"),
    audioEntry("dtsy"), audioEntry("dvca"), audioEntry("dvi "), audioEntry("ec+3"), audioEntry("ec-3"),
    audioEntry("enca"), audioEntry("fLaC"), audioEntry("fl32"), audioEntry("fl64"), audioEntry("fpcm"),
    audioEntry("g719"), audioEntry("g726"), audioEntry("iamf"), audioEntry("icpa"), audioEntry("ima4"),
    audioEntry("in24"), audioEntry("in32"), audioEntry("ipcm"), audioEntry("lpcm"), audioEntry("m4ae"),
    audioEntry("mha1"), audioEntry("mha2"), audioEntry("mhm1"), audioEntry("mhm2"), audioEntry("mlpa"),
    audioEntry("mp3 "), audioEntry("mp4a"), audioEntry("ms\x00\x02"), audioEntry("ms\x00\x11"),
    audioEntry("ms\x00U"), audioEntry("resa"), audioEntry("samr"), audioEntry("sawb"), audioEntry("sawp"),
    audioEntry("sevc"), audioEntry("sevs"), audioEntry("sowt"), audioEntry("sqcp"), audioEntry("ssmv"),
    audioEntry("twos"), audioEntry("ulaw"), audioEntry("vdva"),
    rawEntry("raw "),

    // Text, web video text, timecode and hint descriptions with fixed fields
    // before their children.
    fixedEntry("wvtt", 8), fixedEntry("rrtp", 16), fixedEntry("rtp ", 16), fixedEntry("srtp", 16),
    fixedEntry("tx3g", 38),
    // Descriptions whose inside is not modelled (strings of varying length,
    // or layouts of their own): dumped whole.
    leafEntry("2dcc"), leafEntry("3glo"), leafEntry("3gor"), leafEntry("3gvo"), leafEntry("6vpt"),
    leafEntry("STGS"), leafEntry("c608"), leafEntry("c708"), leafEntry("camm"), leafEntry("depi"),
    leafEntry("dfce"), leafEntry("dipi"), leafEntry("dyol"), leafEntry("dyvm"), leafEntry("dyvp"),
    leafEntry("enc3"), leafEntry("encf"), leafEntry("encm"), leafEntry("encp"), leafEntry("encs"),
    leafEntry("enct"), leafEntry("encu"), leafEntry("evte"), leafEntry("fdp "), leafEntry("icp3"),
    leafEntry("icph"), leafEntry("icpm"), leafEntry("icpp"), leafEntry("icps"), leafEntry("icpt"),
    leafEntry("invo"), leafEntry("invp"), leafEntry("ixse"), leafEntry("m2ts"), leafEntry("mebx"),
    leafEntry("mett"), leafEntry("metx"), leafEntry("mlix"), leafEntry("mp4s"), leafEntry("ocpc"),
    leafEntry("oksd"), leafEntry("pm2t"), leafEntry("prtp"), leafEntry("rcvp"), leafEntry("rm2t"),
    leafEntry("rsrp"), leafEntry("rtcp"), leafEntry("rtmd"), leafEntry("rvp2"), leafEntry("sbtt"),
    leafEntry("sm2t"), leafEntry("stcp"), leafEntry("stmd"), leafEntry("stpp"), leafEntry("stxt"),
    leafEntry("svcM"), leafEntry("tc64"), leafEntry("tmcd"), leafEntry("text"), leafEntry("ttsl"), leafEntry("unid"),
    leafEntry("urim"), leafEntry("v3a1"), leafEntry("v3ag"), leafEntry("v3c1"), leafEntry("v3cb"),
    leafEntry("v3cg"), leafEntry("v3e1"), leafEntry("v3eg"), leafEntry("v3t1"), leafEntry("vqme"),
    leafEntry("vrsp"),
};

// The classic catalogue is the table's first 83 rows, and only they stand
// in the classic place.
constexpr std::size_t kClassicAtomCount = 83;
static_assert([] {
    for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
        if ((kCatalogue[i].place == Place::classic) != (i < kClassicAtomCount)) return false;
    }
    return true;
}(), "a row of the classic catalogue is missing or extra");

// No type may stand twice in one place: the second row would never be found.
// (The modern rows are checked as their tables are built, below.)
static_assert([] {
    for (std::size_t i = 0; i < kClassicAtomCount; ++i) {
        for (std::size_t j = i + 1; j < kClassicAtomCount; ++j) {
            if (kCatalogue[i].type == kCatalogue[j].type) return false;
        }
    }
    return true;
}(), "a type stands twice in the classic catalogue");

// Each atom's type is looked up through a small hash table built from the
// catalogue at compile time: the slot of a type is the top bits of its
// product with a multiplier chosen so that no two known types share a slot.
constexpr unsigned int kSlotBits = 9;

constexpr unsigned int slotOf(const unsigned int type, const unsigned int multiplier) {
    return (type * multiplier) >> (32 - kSlotBits);
}

constexpr unsigned int kSlotMultiplier = [] {
    for (unsigned int multiplier = 0x9E3779B1u;; multiplier = multiplier * 1664525u + 1013904223u) {
        multiplier |= 1u;
        bool taken[1u << kSlotBits] = {};
        bool clash = false;
        for (std::size_t i = 0; i < kClassicAtomCount; ++i) {
            bool& slot = taken[slotOf(kCatalogue[i].type, multiplier)];
            clash = clash || slot;
            slot = true;
        }
        if (!clash) return multiplier;
    }
}();

// For each slot, the row of the type that hashes there. An empty slot holds
// the first row, whose type hashes to a slot of its own, so that no lookup
// can match it.
constexpr auto kSlots = [] {
    std::array<KnownAtom, 1u << kSlotBits> slots{};
    slots.fill(kCatalogue[0]);
    for (std::size_t i = 0; i < kClassicAtomCount; ++i) {
        slots[slotOf(kCatalogue[i].type, kSlotMultiplier)] = kCatalogue[i];
    }
    return slots;
}();

// Whether `type` is known; if so, sets `headerSize` to its fixed header size
// for an atom of `size` bytes (at least 8). An "ftyp" atom anywhere in the
// file sets `isMP4Format`, which switches every later "mp4a" to its shorter
// MP4 layout.
bool isKnownAtom(const unsigned int type, const std::uint64_t size, std::uint64_t& headerSize, bool& isMP4Format) {
    const KnownAtom& entry = kSlots[slotOf(type, kSlotMultiplier)];
    if (entry.type != type) return false;
    switch (entry.rule) {
        case HeaderRule::container: headerSize = 0; break;
        case HeaderRule::fileType: isMP4Format = true; [[fallthrough]];
        case HeaderRule::leaf: headerSize = size - 8; break;
        case HeaderRule::fixed: headerSize = entry.fixedSize; break;
        case HeaderRule::mp4Audio: headerSize = isMP4Format ? 28 : 44; break;
        default: break;  // modern rules: no classic row has one
    }
    return true;
}

// Modern mode's rows are found in two tables with room to spare: those of
// atoms among atoms (the box place, where most atoms stand) by type, and the
// others by type and place. Each row has the first free slot from the one
// its type hashes to. An empty slot holds a row of the classic place, which
// no modern lookup asks for.
constexpr unsigned int kModernSlotBits = 11;
constexpr unsigned int kModernSlotMask = (1u << kModernSlotBits) - 1;

constexpr unsigned int modernSlotOf(const unsigned int type) { return (type * 0x9E3779B1u) >> (32 - kModernSlotBits); }

constexpr auto modernSlots(const bool boxPlace) {
    std::array<KnownAtom, 1u << kModernSlotBits> slots{};
    slots.fill(kCatalogue[0]);
    for (std::size_t i = kClassicAtomCount; i < std::size(kCatalogue); ++i) {
        if ((kCatalogue[i].place == Place::box) != boxPlace) continue;
        unsigned int slot = modernSlotOf(kCatalogue[i].type);
        for (; slots[slot].place != Place::classic; slot = (slot + 1) & kModernSlotMask) {
            // A row of the same type and place stands in the way: building
            // the table stops the compile here.
            if (slots[slot].type == kCatalogue[i].type && slots[slot].place == kCatalogue[i].place) {
                throw "a type stands twice in one place of the catalogue";
            }
        }
        slots[slot] = kCatalogue[i];
    }
    return slots;
}
constexpr auto kBoxSlots = modernSlots(true);
constexpr auto kPlacedSlots = modernSlots(false);
static_assert(std::size(kCatalogue) < kBoxSlots.size() / 2, "the modern tables are too full to be quick");

// Every rule reaches a row of its code in modern mode, and every role a
// code modern mode knows.
static_assert([] {
    const auto hasRow = [](const unsigned int type, const bool structured) {
        for (const KnownAtom& row : kCatalogue) {
            if (row.place != Place::classic && row.type == type && (!structured || isStructured(row.rule))) {
                return true;
            }
        }
        return false;
    };
    for (unsigned int i = 1; i < std::size(kStructureRules); ++i) {
        if (!hasRow(kStructureRules[i].type, true)) return false;
    }
    for (const unsigned int type : kRoleCodes) {
        if (!hasRow(type, false)) return false;
    }
    return true;
}(), "a code of the rules of structure has no modern row");

// The role and rule of every code the rules name, found by its code through a
// small hash table built at compile time, as the catalogue's own are.
struct StructureSlot {
    unsigned int type;
    unsigned char roleBit;    // the bit's index plus 1 (0: no role)
    unsigned char structure;  // its row of kStructureRules (0: none)
};
constexpr unsigned int kStructureSlotBits = 7;

constexpr unsigned int structureSlotOf(const unsigned int type, const unsigned int multiplier) {
    return (type * multiplier) >> (32 - kStructureSlotBits);
}

constexpr auto structureSlots(const unsigned int multiplier, bool& clash) {
    std::array<StructureSlot, 1u << kStructureSlotBits> slots{};
    clash = false;
    const auto place = [&](const unsigned int type) -> StructureSlot& {
        StructureSlot& slot = slots[structureSlotOf(type, multiplier)];
        clash = clash || (slot.type != 0 && slot.type != type);
        slot.type = type;
        return slot;
    };
    for (unsigned int role = 0; role < kRoleCount; ++role) {
        place(kRoleCodes[role]).roleBit = static_cast<unsigned char>(role + 1);
    }
    for (unsigned int i = 1; i < std::size(kStructureRules); ++i) {
        place(kStructureRules[i].type).structure = static_cast<unsigned char>(i);
    }
    return slots;
}

constexpr unsigned int kStructureMultiplier = [] {
    for (unsigned int multiplier = 0x9E3779B1u;; multiplier = multiplier * 1664525u + 1013904223u) {
        multiplier |= 1u;
        bool clash = false;
        structureSlots(multiplier, clash);
        if (!clash) return multiplier;
    }
}();
constexpr auto kStructureSlots = [] {
    bool clash = false;
    return structureSlots(kStructureMultiplier, clash);
}();

[[gnu::always_inline]] inline const StructureSlot& findStructure(const unsigned int type) {
    static constexpr StructureSlot kNone = {0, 0, 0};
    const StructureSlot& slot = kStructureSlots[structureSlotOf(type, kStructureMultiplier)];
    return slot.type == type ? slot : kNone;
}

[[gnu::always_inline]] inline const KnownAtom* findModernRow(const unsigned int type, const Place place) {
    const auto& slots = place == Place::box ? kBoxSlots : kPlacedSlots;
    for (unsigned int slot = modernSlotOf(type);; slot = (slot + 1) & kModernSlotMask) {
        const KnownAtom& row = slots[slot];
        if (row.type == type && (place == Place::box || row.place == place)) return &row;
        if (row.place == Place::classic) return nullptr;
    }
}

constexpr unsigned int bigEndian16(const unsigned char* bytes) {
    return static_cast<unsigned int>(bytes[0]) << 8 | static_cast<unsigned int>(bytes[1]);
}

constexpr unsigned int bigEndian32(const unsigned char* bytes) {
    return bigEndian16(bytes) << 16 | bigEndian16(bytes + 2);
}

constexpr std::uint64_t bigEndian64(const unsigned char* bytes) {
    return std::uint64_t{bigEndian32(bytes)} << 32 | bigEndian32(bytes + 4);
}

// The fixed header of a sound description, by the version at its bytes 8
// and 9: QuickTime's layouts of 28, 44 and 64 bytes. A description too
// short to hold a version is taken as version 0, and fails as too small; one
// of a version that has no layout here is dumped whole.
std::uint64_t soundDescriptionSize(const unsigned char* payload, const std::uint64_t payloadSize) {
    if (payloadSize < 10) return 28;
    switch (bigEndian16(payload + 8)) {
        case 0: return 28;
        case 1: return 44;
        case 2: return 64;
        default: return payloadSize;
    }
}

// What a code that has no row is, where any code may stand: a leaf (a
// child of "tref", "iref" or "keys", or a vendor's user data), or an item of
// an "ilst".
constexpr KnownAtom kAnyLeaf = {0, HeaderRule::leaf, 0, Place::anyLeaf, {Place::box}};
constexpr KnownAtom kListItem = {0, HeaderRule::container, 0, Place::itemList, {Place::listItem}};

// The row of `type` in modern mode where it stands, at `place`, or nullptr
// when the type is not known there.
[[gnu::always_inline]] inline const KnownAtom* findModernAtom(const unsigned int type, const Place place) {
    const KnownAtom* row = findModernRow(type, place);
    if (row != nullptr) [[likely]] return row;
    switch (place) {
        case Place::anyLeaf: return &kAnyLeaf;
        case Place::itemList: return &kListItem;
        case Place::entryChild:
        case Place::wave:
        case Place::track:
        case Place::trackMedia: return findModernRow(type, Place::box);
        case Place::userData:
            // A vendor's user data, or a "\xa9nam": opaque, never wrong.
            row = findModernRow(type, Place::box);
            return row != nullptr ? row : &kAnyLeaf;
        default: return nullptr;
    }
}

// What a code is where it is not known: an opaque leaf, or, among sample
// descriptions, one laid out as its track's media is when that fits.
constexpr KnownAtom kUnknownAtom = {0, HeaderRule::leaf, 0, Place::unknown, {Place::box}};
constexpr KnownAtom kUnknownEntry = {0, HeaderRule::unknownEntry, 0, Place::unknown, {Place::entryChild}};

const KnownAtom& unknownAtomAt(const Place place) {
    return place == Place::sampleEntry ? kUnknownEntry : kUnknownAtom;
}

// Whether atoms frame the `bytesLeft` bytes at `cursor` exactly, one after
// the other, their sizes read as the walk reads them (a 64-bit size
// included), and four zero bytes allowed at the end as in a sample
// description. Their insides are not looked at.
bool atomsFill(const unsigned char* cursor, std::uint64_t bytesLeft) {
    while (bytesLeft != 0) {
        if (bytesLeft == 4 && bigEndian32(cursor) == 0) return true;
        if (bytesLeft < 8) return false;
        std::uint64_t size = bigEndian32(cursor);
        if (size == 1) {
            if (bytesLeft < 16) return false;
            size = std::uint64_t{bigEndian32(cursor + 8)} << 32 | bigEndian32(cursor + 12);
            if (size < 16) return false;
        }
        if (size < 8 || size > bytesLeft) return false;
        cursor += size;
        bytesLeft -= size;
    }
    return true;
}

// The fixed header size of a video sample description of `payloadSize`
// bytes at `payload`: its 78 bytes of fields, and, in QuickTime, the colour
// table that follows them at once when the colour table ID (the last 2 of
// those bytes, after the depth) is 0. The table is a seed (4 bytes), flags
// (2), the count of its entries less one (2), then 8 bytes an entry; the
// child atoms come after it. ISO/IEC 14496-12 writes -1 there, and has no
// table: a writer that left 0 there anyway has its child atoms at byte 78.
// So an ID of 0 is not taken at its word: the table is taken when it fits
// in the description and the atoms after it frame the rest, or when the
// atoms after the 78 bytes do not frame the rest either (the description is
// broken both ways, and the walk after the table says where); otherwise the
// child atoms come after the 78 bytes. A description too short for its 78
// bytes needs them.
constexpr std::uint64_t kVideoFields = 78;

[[gnu::noinline, gnu::cold]] std::uint64_t colourTableEnd(const unsigned char* payload,
                                                          const std::uint64_t payloadSize) {
    constexpr unsigned int kTableHeader = 8;  // seed, flags, count less one
    if (payloadSize - kVideoFields < kTableHeader) return kVideoFields;
    const std::uint64_t tableEnd =
        kVideoFields + kTableHeader + (std::uint64_t{bigEndian16(payload + kVideoFields + 6)} + 1) * 8;
    if (tableEnd > payloadSize) return kVideoFields;
    if (atomsFill(payload + tableEnd, payloadSize - tableEnd) ||
        !atomsFill(payload + kVideoFields, payloadSize - kVideoFields)) {
        return tableEnd;
    }
    return kVideoFields;
}

[[gnu::always_inline]] inline std::uint64_t videoDescriptionSize(const unsigned char* payload,
                                                                 const std::uint64_t payloadSize) {
    if (payloadSize < kVideoFields || bigEndian16(payload + kVideoFields - 2) != 0) [[likely]] return kVideoFields;
    return colourTableEnd(payload, payloadSize);
}

// The fixed header size of a sample description whose code is not known,
// of `payloadSize` bytes at `payload`, in a track whose media is
// `trackMedia`: the layout of a video or sound description, when the
// description holds it and the atoms after it fill the rest, and otherwise
// the whole payload, as a leaf's.
[[gnu::noinline, gnu::cold]] std::uint64_t unknownEntrySize(const unsigned char* payload,
                                                            const std::uint64_t payloadSize,
                                                            const unsigned int trackMedia) {
    std::uint64_t layoutSize = payloadSize;
    if (trackMedia == atomType("vide")) layoutSize = videoDescriptionSize(payload, payloadSize);
    if (trackMedia == atomType("soun")) layoutSize = soundDescriptionSize(payload, payloadSize);
    if (layoutSize > payloadSize || !atomsFill(payload + layoutSize, payloadSize - layoutSize)) return payloadSize;
    return layoutSize;
}

// The least size of the payload of a full box of a `versioned` or
// `versionedTable` row, whose `payloadSize` bytes are at `payload`, by its
// version: the size of that version's fields, or of a table's version,
// flags and entry count (8 bytes) and of its entries. A box too short for
// its version byte needs version 0's size, and a table too short for its
// entry count needs those 8 bytes. A version without a layout has no least
// size.
std::uint64_t versionedSize(const KnownAtom& row, const unsigned char* payload, const std::uint64_t payloadSize) {
    const unsigned int version = payloadSize >= 1 ? payload[0] : 0;
    if (version > 1) return 0;
    const unsigned int size = version == 0 ? row.fixedSize : row.version1Size;
    if (row.rule == HeaderRule::versioned) return size;
    constexpr unsigned int kVersionFlagsAndCount = 8;
    if (payloadSize < kVersionFlagsAndCount) return kVersionFlagsAndCount;
    return kVersionFlagsAndCount + std::uint64_t{bigEndian32(payload + 4)} * size;
}

// The fixed header size of an atom of modern mode's `row`, whose
// `payloadSize` bytes after its header are at `payload`: a few layouts are
// told by their first bytes, and sample descriptions by `trackMedia`, the
// handler type of the track being walked, which a track's "hdlr" sets.
[[gnu::always_inline]] inline std::uint64_t modernHeaderSize(const KnownAtom& row, const unsigned char* payload,
                                                             const std::uint64_t payloadSize,
                                                             unsigned int& trackMedia) {
    if (row.rule == HeaderRule::leaf) [[likely]] return payloadSize;
    switch (layoutOf(row.rule)) {
        case HeaderRule::container: return 0;
        case HeaderRule::fixed: return row.fixedSize;
        case HeaderRule::metaBox:
            // An ISO "meta" starts with version 0 and flags 0; a QuickTime one
            // with the size of its "hdlr", never 0.
            return payloadSize >= 4 && bigEndian32(payload) == 0 ? 4 : 0;
        case HeaderRule::itemInfo: return payloadSize >= 1 && payload[0] == 0 ? 6 : 8;
        case HeaderRule::handler:
            if (payloadSize >= 12) trackMedia = bigEndian32(payload + 8);
            return payloadSize;
        case HeaderRule::leastLeaf: return std::max<std::uint64_t>(row.fixedSize, payloadSize);
        case HeaderRule::versioned:
        case HeaderRule::versionedTable: return std::max(versionedSize(row, payload, payloadSize), payloadSize);
        case HeaderRule::visualEntry: return videoDescriptionSize(payload, payloadSize);
        case HeaderRule::audioEntry: return soundDescriptionSize(payload, payloadSize);
        case HeaderRule::rawEntry:
            return trackMedia == atomType("vide") ? videoDescriptionSize(payload, payloadSize)
                                                  : soundDescriptionSize(payload, payloadSize);
        case HeaderRule::unknownEntry: return unknownEntrySize(payload, payloadSize, trackMedia);
        default: return payloadSize;  // the leaf, and the classic rules, which no modern row has
    }
}

}  // namespace
