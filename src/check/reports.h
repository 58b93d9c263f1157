// SPDX-License-Identifier: MIT
// What check mode writes of its files: a line or a JSON object for each, in
// the order they were found, the progress line on a terminal, and the
// reports taken from the walks.
#pragma once

#include "buffer.h"
#include "run_state.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// A JSON string of `text`'s bytes, taken as a path's are: control
// characters (C1 too) as \u00XX, and a byte that is not UTF-8 as the lone
// surrogate \udcXX, as Python's surrogateescape reads it, so that the bytes
// can be had back.
void appendJsonString(Buffer& out, const char* text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape = [&out](const char* lead, const unsigned char byte) {
        append(out, lead);
        const char digits[2] = {kHex[byte >> 4], kHex[byte & 15]};
        append(out, digits, 2);
    };
    append(out, "\"", 1);
    for (const auto* at = reinterpret_cast<const unsigned char*>(text); *at != '\0';) {
        const PathPiece piece = nextPathPiece(at);
        if (!piece.escaped) {
            for (std::size_t i = 0; i < piece.bytes; ++i) {
                if (at[i] == '"' || at[i] == '\\') append(out, "\\", 1);
                append(out, reinterpret_cast<const char*>(at + i), 1);
            }
        } else if (piece.bytes == 2) {
            escape("\\u00", at[1]);  // a C1 control, U+0080 to U+009F
        } else {
            escape(*at < 0x80 ? "\\u00" : "\\udc", *at);
        }
        at += piece.bytes;
    }
    append(out, "\"", 1);
}

// Whether `text` is valid UTF-8 throughout; a control character is.
bool isUtf8(const char* text) {
    for (const auto* at = reinterpret_cast<const unsigned char*>(text); *at != '\0';) {
        const PathPiece piece = nextPathPiece(at);
        if (piece.escaped && piece.bytes == 1 && *at >= 0x80) return false;
        at += piece.bytes;
    }
    return true;
}

// `bytes` in base64, the standard alphabet, padded with "=".
void appendBase64(Buffer& out, const char* bytes, const std::size_t length) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* at = reinterpret_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < length; i += 3) {
        const std::size_t taken = std::min<std::size_t>(3, length - i);
        const unsigned int group = static_cast<unsigned int>(at[i]) << 16 |
                                   (taken > 1 ? static_cast<unsigned int>(at[i + 1]) << 8 : 0) |
                                   (taken > 2 ? static_cast<unsigned int>(at[i + 2]) : 0);
        const char quad[4] = {kDigits[group >> 18], kDigits[(group >> 12) & 63],
                              taken > 1 ? kDigits[(group >> 6) & 63] : '=', taken > 2 ? kDigits[group & 63] : '='};
        append(out, quad, 4);
    }
}

// The "type" and "path" of a JSON object; a path that is not UTF-8 has its
// bytes beside it too, as "path_bytes", since no JSON string holds them as
// they are.
void appendJsonLead(Buffer& out, const char* type, const Buffer& path) {
    append(out, "{\"type\":\"");
    append(out, type);
    append(out, "\",\"path\":");
    appendJsonString(out, path.data);
    if (!isUtf8(path.data)) {
        append(out, ",\"path_bytes\":\"");
        appendBase64(out, path.data, path.size);
        append(out, "\"");
    }
}

constexpr const char* kVerdictNames[] = {"ok", "broken", "unreadable"};
constexpr char kCannotRead[] = "cannot read: ";

// Why an entry of a folder is skipped. macOS writes a file's resource fork
// and attributes beside it, on a disk that cannot keep them, as an
// AppleDouble file named "._" and the file's name: "._IMG_0042.MOV" is no
// movie.
constexpr char kNotNamedAsAMovie[] = "not a movie's or photo's name";
constexpr char kLinkInAFolder[] = "a symbolic link inside a folder";
constexpr char kNotARegularFile[] = "not a regular file";
constexpr char kAppleDouble[] = "a macOS AppleDouble file";

// What the file's line says after its path.
void appendMessage(Buffer& out, const FoundFile& file) {
    if (file.outcome == Outcome::ok) return append(out, "ok");
    if (file.outcome == Outcome::unreadable) append(out, kCannotRead);
    append(out, file.text.data, file.text.size);
}

// A sound movie that a download cannot start playing: its first "mdat"
// before its "moov".
bool notStreamable(const FoundFile& file) {
    return file.outcome == Outcome::ok && file.order.streaming == Streaming::mediaDataFirst;
}

// The file's line: PATH: ok, PATH: KIND: MESSAGE, PATH: cannot read: REASON, or
// with --streamable PATH: not streamable: ...; or its JSON object.
void appendFileLine(Buffer& out, const FoundFile& file, const CheckOptions& options) {
    if (!options.json) {
        appendShownPath(out, file.path.data);
        append(out, ": ");
        if (options.streamable) {
            append(out, "not streamable: mdat at ");
            appendNumber(out, file.order.mediaData);
            append(out, " comes before moov at ");
            appendNumber(out, file.order.movie);
        } else {
            if (file.outcome == Outcome::broken) {
                append(out, verdictKindNames(file.kind).words);
                append(out, ": ");
            }
            appendMessage(out, file);
        }
        append(out, "\n");
        return;
    }
    appendJsonLead(out, "file", file.path);
    append(out, ",\"verdict\":\"");
    append(out, kVerdictNames[static_cast<int>(file.outcome)]);
    append(out, "\"");
    if (file.outcome == Outcome::broken) {
        append(out, ",\"kind\":\"");
        append(out, verdictKindNames(file.kind).json);
        append(out, "\"");
    }
    if (file.outcome != Outcome::ok) {
        append(out, ",\"message\":");
        Buffer message;
        appendMessage(message, file);
        appendJsonString(out, message.data);
        freeBuffer(message);
    }
    if (file.outcome == Outcome::broken && file.offset != kNoAtomNamed) {
        append(out, ",\"offset\":");
        appendNumber(out, file.offset);
    }
    if (file.size != kSizeUnknown) {
        append(out, ",\"size\":");
        appendNumber(out, file.size);
    }
    if (file.order.streaming != Streaming::noMediaData) {
        append(out, file.order.streaming == Streaming::indexFirst ? ",\"streamable\":true" : ",\"streamable\":false");
    }
    append(out, "}\n");
}

// The line of an entry skipped, under --verbose: PATH: skipped: REASON, or
// its JSON object.
void appendSkippedLine(Buffer& out, const FoundFile& file, const bool json) {
    const char* reason = file.text.size != 0 ? file.text.data : kNotARegularFile;
    if (!json) {
        appendShownPath(out, file.path.data);
        append(out, ": skipped: ");
        append(out, reason);
        append(out, "\n");
        return;
    }
    appendJsonLead(out, "skipped", file.path);
    append(out, ",\"reason\":");
    appendJsonString(out, reason);
    append(out, "}\n");
}

// Whether the file, counted, gets a line.
bool takesLine(const FoundFile& file, const CheckOptions& options) {
    if (options.streamable) return notStreamable(file);
    return !options.quiet || file.outcome != Outcome::ok;
}

// ---------------------------------------------------------------------------
// Progress, on a terminal: the files checked and those found so far, files
// a second, the time taken, and the path of the first file not yet done. It
// is redrawn at most ten times a second, and erased before lines go to the
// same terminal and at the end.

constexpr char kEraseLine[] = "\r\x1b[K";

void eraseProgress(CheckRun& run) {
    if (!run.progressShown) return;
    writeWhole(STDERR_FILENO, kEraseLine, sizeof kEraseLine - 1);
    setProgressEraser(nullptr, 0);
    run.progressShown = false;
}

// The time taken: 4.2 s, 3:07 past a minute, 1:02:07 past an hour.
void appendElapsed(Buffer& line, const double seconds) {
    char shown[32];
    const auto whole = static_cast<unsigned long long>(seconds);
    if (whole < 60) {
        std::snprintf(shown, sizeof shown, "%.1f s", seconds);
    } else if (whole < 3600) {
        std::snprintf(shown, sizeof shown, "%llu:%02llu", whole / 60, whole % 60);
    } else {
        std::snprintf(shown, sizeof shown, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    }
    append(line, shown);
}

// `atOnce` draws the line whenever it was last drawn. With one job the file
// about to be walked is in the window: its path shows while it is walked.
void drawProgress(CheckRun& run, const bool atOnce = false) {
    const double now = secondsSince(run.started);
    if (!run.progress || (!atOnce && run.lastDrawn >= 0 && now - run.lastDrawn < 0.1)) return;
    run.lastDrawn = now;
    const std::size_t columns = terminalColumns();
    const std::uint64_t checked = checkedFiles(run);
    Buffer& line = run.progressLine;
    resize(line, 0);
    append(line, kEraseLine);
    appendNumber(line, checked);
    append(line, " checked of ");
    appendNumber(line, run.found - run.skipLines);
    append(line, " found, ");
    appendNumber(line, now > 0 ? static_cast<std::uint64_t>(static_cast<double>(checked) / now + 0.5) : 0);
    append(line, " files/s, ");
    appendElapsed(line, now);
    if (filesInWindow(run) != 0) {
        append(line, ": ");
        appendShownPath(line, slotOf(run, run.firstInWindow).path.data);
    }
    // One line, never wrapped: cut at the width, at a character's start.
    std::size_t end = std::min(line.size, sizeof kEraseLine - 1 + columns - 1);
    while (end < line.size && (static_cast<unsigned char>(line.data[end]) & 0xc0) == 0x80) --end;
    // An interrupt from here on erases the line before the run ends.
    setProgressEraser(kEraseLine, sizeof kEraseLine - 1);
    writeWhole(STDERR_FILENO, line.data, end);
    run.progressShown = true;
}

// ---------------------------------------------------------------------------

// Writes what run.output holds to standard output, unless the lines are
// already lost.
void flushOutput(CheckRun& run) {
    if (run.output.size == 0) return;
    if (run.outputOnTerminal) eraseProgress(run);
    if (!run.outputLost && !writeWhole(STDOUT_FILENO, run.output.data, run.output.size)) {
        endIfReaderGone();
        run.outputLost = true;
        eraseProgress(run);  // the message starts a line of its own
        static constexpr char kLost[] = "atomtrace: the lines could not be written to standard output\n";
        writeWhole(STDERR_FILENO, kLost, sizeof kLost - 1);
    }
    resize(run.output, 0);
}

// Writes the lines of the files done at the front of the window, in order.
void writeDoneLines(CheckRun& run) {
    const CheckOptions& options = *run.options;
    while (filesInWindow(run) != 0 && slotOf(run, run.firstInWindow).done) {
        const FoundFile& file = slotOf(run, run.firstInWindow);
        ++run.firstInWindow;
        if (file.skipped) {
            ++run.skipped;
            if (options.verbose) appendSkippedLine(run.output, file, options.json);
            continue;
        }
        switch (file.outcome) {
            case Outcome::ok: ++run.ok; break;
            case Outcome::broken: ++run.broken[static_cast<std::size_t>(file.kind)]; break;
            case Outcome::unreadable: ++run.unreadable; break;
        }
        if (takesLine(file, options)) appendFileLine(run.output, file, options);
    }
    flushOutput(run);
}

// The broken files of each kind, after the summary object's count of them:
// ,"kinds":{"cut_short":2,"damaged":1}, in the kinds' order, the kinds of no
// file left out.
void appendKindCounts(CheckRun& run) {
    append(run.output, ",\"kinds\":{");
    const char* before = "\"";
    for (std::size_t kind = 0; kind < kVerdictKinds; ++kind) {
        if (run.broken[kind] == 0 || static_cast<VerdictKind>(kind) == VerdictKind::none) continue;
        append(run.output, before);
        append(run.output, verdictKindNames(static_cast<VerdictKind>(kind)).json);
        append(run.output, "\":");
        appendNumber(run.output, run.broken[kind]);
        before = ",\"";
    }
    append(run.output, "}");
}

// The last JSON object, after every file's: the counts of the summary, the
// broken files' by kind among them.
void writeSummaryObject(CheckRun& run) {
    const auto appendCount = [&run](const char* key, const std::uint64_t count) {
        append(run.output, key);
        appendNumber(run.output, count);
    };
    appendCount("{\"type\":\"summary\",\"files\":", checkedFiles(run));
    appendCount(",\"ok\":", run.ok);
    appendCount(",\"broken\":", brokenFiles(run));
    appendKindCounts(run);
    appendCount(",\"unreadable\":", run.unreadable);
    appendCount(",\"skipped\":", run.skipped);
    append(run.output, "}\n");
    flushOutput(run);
}

// The summary on standard error, at the end: "atomtrace: 5 files checked:
// 2 ok, 3 broken (2 cut short, 1 damaged), 0 unreadable; 1 skipped", the
// broken files counted by kind in the kinds' order, and the time taken
// when a terminal shows the progress.
void writeSummaryLine(const CheckRun& run) {
    const std::uint64_t checked = checkedFiles(run);
    const std::uint64_t broken = brokenFiles(run);
    Buffer line;
    append(line, "atomtrace: ");
    appendNumber(line, checked);
    append(line, checked == 1 ? " file checked: " : " files checked: ");
    appendNumber(line, run.ok);
    append(line, " ok, ");
    appendNumber(line, broken);
    append(line, " broken");
    const char* before = " (";
    for (std::size_t kind = 0; kind < kVerdictKinds; ++kind) {
        if (run.broken[kind] == 0 || static_cast<VerdictKind>(kind) == VerdictKind::none) continue;
        append(line, before);
        appendNumber(line, run.broken[kind]);
        append(line, " ");
        append(line, verdictKindNames(static_cast<VerdictKind>(kind)).words);
        before = ", ";
    }
    if (before[0] == ',') append(line, ")");
    append(line, ", ");
    appendNumber(line, run.unreadable);
    append(line, " unreadable; ");
    appendNumber(line, run.skipped);
    append(line, " skipped");
    if (run.progress) {
        char taken[32];
        std::snprintf(taken, sizeof taken, "; %.2f s", secondsSince(run.started));
        append(line, taken);
    }
    append(line, "\n");
    writeWhole(STDERR_FILENO, line.data, line.size);
    freeBuffer(line);
}

// Takes in a report: its header and text, for the file it is about.
void takeReport(FoundFile& file, const ReportHeader& header, const char* text) {
    file.done = true;
    file.skipped = header.skipped;
    file.outcome = header.outcome;
    file.kind = header.kind;
    file.size = header.size;
    file.offset = header.offset;
    file.order = header.order;
    resize(file.text, 0);
    append(file.text, text, header.length);
}

void takeUnreadable(FoundFile& file, const char* reason) {
    const ReportHeader header{Outcome::unreadable, false, kSizeUnknown, kNoAtomNamed,
                              static_cast<std::uint32_t>(std::strlen(reason)), kNoOrder, VerdictKind::none};
    takeReport(file, header, reason);
}

// An entry of a folder skipped, and why, in its place among the lines.
void takeSkipped(FoundFile& file, const char* reason) {
    const ReportHeader header{Outcome::ok, true, kSizeUnknown, kNoAtomNamed,
                              static_cast<std::uint32_t>(std::strlen(reason)), kNoOrder, VerdictKind::none};
    takeReport(file, header, reason);
}

}  // namespace
