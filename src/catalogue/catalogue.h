// SPDX-License-Identifier: MIT
// The one table of atom types atomtrace knows: the classic catalogue's rows
// and modern mode's, by the place they stand in, each with the layout of its
// fixed header.
#pragma once

#include "../rules/structure.h"
#include "../trace/escape.h"
#include "atom_codes.h"

#include <cstddef>
#include <iterator>

namespace {

// Rows of the classic catalogue.
constexpr KnownAtom classic(const unsigned int type, const Layout layout, const unsigned char size = 0) {
    // A classic row takes its layout and size from the caller and fixes the rest. The two marks
    // that `modern` passes to `rowKind` are left at that function's defaults. `Place::classic`
    // says where the row itself stands, and the first assertion below the table counts on it;
    // `Place::box` is the place recorded for its children.
    return {type, rowKind(layout), size, Place::classic, {Place::box}};
}
// Gives no size, so the row keeps the default of 0. The same code can be laid out otherwise in the
// modern rows: "wide" is a container here and a leaf there, so a change to one catalogue does not
// carry over to the other.
constexpr KnownAtom container(const unsigned int type) { return classic(type, Layout::container); }
// The size of 0 comes from the default and does not mean an empty payload. "wave" is a leaf by
// this helper, while its modern row is a container, and "hdlr" gets none of the handler treatment
// it has inside a modern track.
constexpr KnownAtom leaf(const unsigned int type) { return classic(type, Layout::leaf); }
// `size` counts the bytes between the atom header and the first child, the atom header itself left
// out. It is an `unsigned char`, so a header above 255 bytes does not fit; the largest classic one
// is the 100 bytes of "mvhd".
constexpr KnownAtom fixed(const unsigned int type, const unsigned char size) {
    // The size has to be handed on here: left out, it would fall back to `classic`'s default of 0
    // and the row would claim a fixed layout with no bytes in it.
    return classic(type, Layout::fixed, size);
}

// Rows of modern mode, by the place they stand in.
// A modern row is marked when its code has a rule of structure or a role
// among its parent's children, so that the walk of any other atom never
// looks for either, and when its code holds a byte
// that is escaped on the trace's line, so that no other line is written twice.
consteval bool standsAsIs(const char (&name)[5]) {
    // The parameter is an array of five, the four bytes of the code and the literal's closing
    // zero, so a literal of another length does not compile. The loop counts to 4 instead of
    // stopping at a zero, because codes such as "ms\x00\x02" hold zeros of their own; the closing
    // zero is not part of the code and is not tested.
    for (int i = 0; i < 4; ++i) {
        // Plain `char` may be signed, and a byte such as 0xA9 would then arrive as -87; the cast
        // keeps it at 169. One byte that needs an escape settles the answer for the whole code.
        if (!typeByteStandsAsIs(static_cast<unsigned char>(name[i]))) return false;
    }
    // Reached when all four bytes passed. `modern` negates the answer, so true here leaves the row
    // without the escape mark.
    return true;
}
// The modern helpers below all build their rows here, so a rule about marks needs changing in one
// place. A row is found by its code and `place` together, and one code may have several rows:
// "mp4a" is a sound description among sample entries and a leaf in a "wave". `children` is the
// place in which the atoms inside this one are then looked up. As the function is `consteval`,
// both marks are worked out at compile time and cost the walk nothing.
consteval KnownAtom modern(const char (&name)[5], const Place place, const Layout layout,
                           const unsigned char size = 0, const Place children = Place::box) {
    // The packed code serves both the row and the rules' lookup; the escape test still needs
    // `name`, since it goes byte by byte.
    const unsigned int type = atomType(name);
    // The rule mark comes before the escape mark, the order in which `kAnyLeaf` and `kListItem`
    // pass them too. Keep it: two conditions given the wrong way round could compile without
    // complaint and mark the wrong rows. The inner braces hold the children's place, apart from
    // `place`, which is the atom's own.
    return {type, rowKind(layout, namedByRules(type), !standsAsIs(name)), size, place, {children}};
}
// `children` is what makes a code mean something different inside this atom. "trak" passes
// `Place::track`, where "mdia" has a row of its own that passes `Place::trackMedia`, where in turn
// "hdlr" has the handler layout; with the default place anywhere along that chain, the "hdlr"
// would be found as a leaf and the track's media would not be read from it.
consteval KnownAtom containerBox(const char (&name)[5], const Place children = Place::box) {
    // The 0 is written out only to reach the parameter after it. `modernHeaderSize` returns 0 for
    // a container without reading the row's size, so the first child starts straight after the
    // atom header.
    return modern(name, Place::box, Layout::container, 0, children);
}
// For atoms with a constant number of bytes before their children, whatever those bytes hold. With
// "stsd" and its 8 bytes, a payload of 100 bytes leaves 92 for the sample descriptions, which are
// looked up in `Place::sampleEntry`.
consteval KnownAtom fixedBox(const char (&name)[5], const unsigned char size, const Place children = Place::box) {
    // Here the size is used as it stands: `modernHeaderSize` returns it without comparing it with
    // the payload, so a 5-byte "stsd" still gives 8.
    return modern(name, Place::box, Layout::fixed, size, children);
}
// A leaf's header is its whole payload in `modernHeaderSize`, which leaves no bytes for children.
// One row here serves several places: `findModernAtom` falls back to the box rows from entry
// children, "wave", tracks, track media and user data, so the "avcC" in a video description needs
// no second row. It does not fall back from sample entries, item lists or list items, where a code
// needs a row of its own.
consteval KnownAtom leafBox(const char (&name)[5]) { return modern(name, Place::box, Layout::leaf); }
// The size stays 0 because the first four bytes decide it: zero gives 4, anything else gives 0. A
// payload that opens with a child of 33 bytes reads 0x00000021 there, so its children start at
// byte 0. A payload of fewer than four bytes gives 0 as well.
consteval KnownAtom metaBox(const char (&name)[5]) { return modern(name, Place::box, Layout::metaBox); }
// The first byte, the version, decides the size, so none is stored. Version 0 has 4 bytes of
// version and flags and a 2-byte count, which makes 6; a later version has a 4-byte count, which
// makes 8. An empty payload gives 8, more than it holds.
consteval KnownAtom itemInfo(const char (&name)[5]) { return modern(name, Place::box, Layout::itemInfo); }
// A leaf with a lower bound: `size` is the least its payload must hold, not where its children
// start.
consteval KnownAtom leastLeaf(const char (&name)[5], const unsigned char size) {
    // `modernHeaderSize` takes the larger of this size and the payload. For "uuid" with its 16, a
    // payload of 40 bytes gives 40 and is a leaf like the others, while one of 10 bytes gives 16,
    // more than is there, which a plain leaf could not show.
    return modern(name, Place::box, Layout::leastLeaf, size);
}
// A full box whose fields are `size` bytes in version 0 and `version1Size`
// in version 1; with `Layout::versionedTable`, the size of its entries.
consteval KnownAtom versioned(const char (&name)[5], const unsigned char size, const unsigned char version1Size,
                              const Layout layout = Layout::versioned) {
    // `size` goes into the row as its fixed size, which `versionedSize` reads for version 0. The
    // row is left non-const because `modern` has no parameter for the second size.
    KnownAtom row = modern(name, Place::box, layout, size);
    // `versionedSize` picks this one when the payload's first byte is 1. A "tkhd" of 84 bytes
    // passes as version 0, but as version 1 it needs 96 and comes out larger than its payload.
    // With "elst" and its 12 and 20 the sizes are per entry: three entries need 8 + 3 * 12 = 44
    // bytes in version 0 and 8 + 3 * 20 = 68 in version 1. From version 2 on neither size is used
    // and the payload is taken at its own length.
    row.version1Size = version1Size;
    // The row is complete only now; without the second size, a version 1 box would not be measured
    // by the length it was given.
    return row;
}
// `Place::entryChild` has no rows of its own in the table, so the atoms inside a description are
// found through the fall back to the box rows. It still has to differ from `Place::sampleEntry`,
// from which there is no such way back.
consteval KnownAtom visualEntry(const char (&name)[5]) {
    // No size is stored, because `videoDescriptionSize` works it out: 78 bytes, or more when a
    // colour table follows. A colour table ID of 0 with a stored count of 255 means 256 entries,
    // so the children may start at 78 + 8 + 256 * 8 = 2134.
    return modern(name, Place::sampleEntry, Layout::visualEntry, 0, Place::entryChild);
}
// Unlike the classic "mp3 " and "Qclp" rows, which fix 28 and 44 bytes, a modern sound row lets
// each description's own version choose, so the same code can have different header sizes within
// one file.
consteval KnownAtom audioEntry(const char (&name)[5]) {
    // The 0 is a placeholder that `modernHeaderSize` does not read for this layout; it calls
    // `soundDescriptionSize`, which gives 28, 44 or 64 bytes for versions 0, 1 and 2, and the
    // whole payload for others.
    return modern(name, Place::sampleEntry, Layout::audioEntry, 0, Place::entryChild);
}
// "raw " describes both uncompressed video and uncompressed sound, so its code alone cannot choose
// the layout and it can go in neither of the two lists above it.
consteval KnownAtom rawEntry(const char (&name)[5]) {
    // The choice falls to `trackMedia`: "vide" gives the video layout and any other value the
    // sound one. The track's "hdlr" therefore has to be walked before its "stsd", or the choice
    // rests on whatever `trackMedia` held before.
    return modern(name, Place::sampleEntry, Layout::rawEntry, 0, Place::entryChild);
}
// `size` includes the 8 bytes that every sample description opens with, 6 reserved and 2 of data
// reference index. "wvtt" has nothing more and is 8; "rtp " adds two 2-byte versions and a 4-byte
// packet size, which makes 16.
consteval KnownAtom fixedEntry(const char (&name)[5], const unsigned char size) {
    // The row shares `Layout::fixed` with `fixedBox`, but its place keeps the two apart: "rtp " is
    // a leaf among boxes and has 16 bytes of fields as a sample description.
    return modern(name, Place::sampleEntry, Layout::fixed, size, Place::entryChild);
}
// Such a row is not the same as no row. Without one, `findModernAtom` returns nullptr among sample
// entries, and the unknown entry given there may be laid out as video or sound when its bytes
// happen to fit; the row keeps the description opaque in whatever track it stands. It also
// separates "tmcd" the description, a leaf, from "tmcd" the box, a container.
consteval KnownAtom leafEntry(const char (&name)[5]) { return modern(name, Place::sampleEntry, Layout::leaf); }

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
    classic(atomType("ftyp"), Layout::fileType),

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

    classic(atomType("mp4a"), Layout::mp4Audio),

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
    modern("mdia", Place::track, Layout::container, 0, Place::trackMedia),
    modern("hdlr", Place::trackMedia, Layout::handler),

    // Modern mode: full boxes whose fields change size with their version,
    // checked by version then dumped whole, and "uuid", whose 16 bytes of
    // extended type come first.
    versioned("mvhd", 100, 112), versioned("tkhd", 84, 96), versioned("mdhd", 24, 36), versioned("mehd", 8, 12),
    versioned("tfdt", 8, 12), versioned("elst", 12, 20, Layout::versionedTable),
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
    modern("mp4a", Place::wave, Layout::leaf), modern("\x00\x00\x00\x00", Place::wave, Layout::leaf),

    // Modern mode: what an item of an "ilst" holds.
    modern("data", Place::listItem, Layout::leaf), modern("mean", Place::listItem, Layout::leaf),
    modern("name", Place::listItem, Layout::leaf),

    // Modern mode: "free" and "skip" are padding wherever they stand, a
    // leaf; among atoms they are in the leaves above, and the places that
    // look their codes up among atoms too find them there. An Adobe F4V pads
    // its "stsd" with a "skip" of zeros.
    leafEntry("free"), leafEntry("skip"), modern("free", Place::itemList, Layout::leaf),
    modern("skip", Place::itemList, Layout::leaf), modern("free", Place::listItem, Layout::leaf),
    modern("skip", Place::listItem, Layout::leaf),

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
// Checked at compile time, so a wrong count stops the build instead of misplacing rows at run
// time. Whoever adds or removes a classic row must change `kClassicAtomCount` with it; the message
// does not say which row is at fault.
static_assert([] {
    // Runs over the whole table, modern rows included, since a classic row left among those would
    // be outside the first 83.
    for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
        // Each row's place must agree with its index in both directions. With one classic row too
        // many, index 83 is classic but not below 83, and the check fails; with one too few, the
        // modern "cinf" moves up to index 82 and fails it the other way.
        if ((kCatalogue[i].place == Place::classic) != (i < kClassicAtomCount)) return false;
    }
    // What holds now is that the classic rows are one unbroken run from index 0. Their order
    // within that run is not checked.
    return true;
}(), "a row of the classic catalogue is missing or extra");

// No type may stand twice in one place: the second row would never be found.
// (The modern rows are checked as their tables are built, below.)
static_assert([] {
    // The bound is the classic count, not the table's size, because a code may well recur across
    // places: "moov" has a classic and a modern row, and "free" has modern rows among boxes,
    // sample entries, item lists and list items.
    for (std::size_t i = 0; i < kClassicAtomCount; ++i) {
        // Starting at `i + 1` keeps a row from being compared with itself, which would always
        // match, and takes each pair once: 83 * 82 / 2 = 3403 comparisons.
        for (std::size_t j = i + 1; j < kClassicAtomCount; ++j) {
            // The type alone is enough to compare, since the assertion above has already shown
            // that these rows all share one place. Layout and size play no part: two rows for one
            // code clash even when they agree on everything else.
            if (kCatalogue[i].type == kCatalogue[j].type) return false;
        }
    }
    // No two classic rows share a code, so a lookup among them has at most one match and does not
    // depend on the order they are written in.
    return true;
}(), "a type stands twice in the classic catalogue");


}  // namespace
