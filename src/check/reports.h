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

constexpr const char* kVerdictNames[] = {"ok", "broken", "unreadable"};
constexpr char kCannotRead[] = "cannot read: ";

// What the file's line says after its path.
void appendMessage(Buffer& out, const FoundFile& file) {
    if (file.outcome == Outcome::ok) return append(out, "ok");
    if (file.outcome == Outcome::unreadable) append(out, kCannotRead);
    append(out, file.text.data, file.text.size);
}

// The file's line: PATH: ok, PATH: MESSAGE or PATH: cannot read: REASON, or
// its JSON object.
void appendFileLine(Buffer& out, const FoundFile& file, const bool json) {
    if (!json) {
        appendShownPath(out, file.path.data);
        append(out, ": ");
        appendMessage(out, file);
        append(out, "\n");
        return;
    }
    append(out, "{\"path\":");
    appendJsonString(out, file.path.data);
    append(out, ",\"verdict\":\"");
    append(out, kVerdictNames[static_cast<int>(file.outcome)]);
    append(out, "\"");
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
    append(out, "}\n");
}

// ---------------------------------------------------------------------------
// Progress, on a terminal: files done, the total once every file is found,
// and the path of the first file not yet done. It is redrawn at most ten
// times a second, and erased before lines go to the same terminal and at
// the end.

constexpr char kEraseLine[] = "\r\x1b[K";

void eraseProgress(CheckRun& run) {
    if (!run.progressShown) return;
    writeWhole(STDERR_FILENO, kEraseLine, sizeof kEraseLine - 1);
    setProgressEraser(nullptr, 0);
    run.progressShown = false;
}

// Once every file found is done, the line that is shown says how many, with
// no path; `atOnce` draws it whenever it was last drawn.
void drawProgress(CheckRun& run, const bool atOnce = false) {
    const double now = secondsSince(run.started);
    if (!run.progress || (filesInWindow(run) == 0 && !run.progressShown) ||
        (!atOnce && run.lastDrawn >= 0 && now - run.lastDrawn < 0.1)) {
        return;
    }
    run.lastDrawn = now;
    const std::size_t columns = terminalColumns();
    Buffer& line = run.progressLine;
    resize(line, 0);
    append(line, kEraseLine);
    appendNumber(line, run.ok + run.broken + run.unreadable);
    if (run.allFound) {
        append(line, " of ");
        appendNumber(line, run.found);
    }
    append(line, " checked");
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

// Writes the lines of the files done at the front of the window, in order.
void writeDoneLines(CheckRun& run) {
    while (filesInWindow(run) != 0 && slotOf(run, run.firstInWindow).done) {
        const FoundFile& file = slotOf(run, run.firstInWindow);
        ++run.firstInWindow;
        if (file.skipped) {
            ++run.skipped;
            continue;
        }
        switch (file.outcome) {
            case Outcome::ok: ++run.ok; break;
            case Outcome::broken: ++run.broken; break;
            case Outcome::unreadable: ++run.unreadable; break;
        }
        if (!run.options->quiet || file.outcome != Outcome::ok) appendFileLine(run.output, file, run.options->json);
    }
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

// Takes in a report: its header and text, for the file it is about.
void takeReport(FoundFile& file, const ReportHeader& header, const char* text) {
    file.done = true;
    file.skipped = header.skipped;
    file.outcome = header.outcome;
    file.size = header.size;
    file.offset = header.offset;
    resize(file.text, 0);
    append(file.text, text, header.length);
}

void takeUnreadable(FoundFile& file, const char* reason) {
    const ReportHeader header{Outcome::unreadable, false, kSizeUnknown, kNoAtomNamed,
                              static_cast<std::uint32_t>(std::strlen(reason))};
    takeReport(file, header, reason);
}

}  // namespace
