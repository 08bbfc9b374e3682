// A seekable stream read in chunks of whole lines: cut, counted, and its
// rest checked ahead of the search. Tested by tests/stream_test.cc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lines.h"

/// Fills buf (room bytes, which starts with `carry` bytes of an unfinished
/// line) with whole lines: at least chunkBytes unless the stream ends first
/// (*atEnd). On return, *text is the chunk's text and *carry the unfinished
/// line after it; after an early stop, *text holds what the line reader would
/// have delivered before it.
LineEnd fillChunk(int fd, char* buf, size_t room, size_t chunkBytes,
                  size_t* carry, std::string_view* text, bool* atEnd, int* err);

/// The lines of text, the last one counted even without its LF.
uint64_t linesIn(std::string_view text);

/// Whether the stream holds only lines the reader will deliver as text from
/// its offset on, after the carry bytes of an unfinished line: valid UTF-8,
/// each shorter than a long line, and readable to the end, which *end
/// receives. Read with pread, so the stream's own offset stays where it is.
bool restReadsAsText(int fd, const char* carried, size_t carry, size_t room,
                     off_t* end);

/// Whether a stream whose rest was checked to `checkedTo` has changed since:
/// read past it, or at its end short of it (its last line perhaps cut).
bool changedSinceCheck(int fd, off_t checkedTo, bool atEnd);
