/*
 * The platform console that calvex and dormund talk through: one writer to
 * standard output (UTF-8), one line reader on standard input, and the two
 * terminal services the programs need (clear, wait for a key).
 *
 * Formats follow the programs' original platform, not glibc:
 *   in a wide format   %s inserts wide text,  %S inserts 8-bit text,
 *                      %c inserts a wide character, %C an 8-bit one;
 *   in an 8-bit format %s inserts 8-bit text, %S inserts wide text,
 *                      %c inserts an 8-bit character, %C a wide one.
 * Also understood: %d %i %u %x %X with the flags "-0 +#", a width and a
 * precision (digits or *), the size prefixes h l ll z (ignored: every integer
 * argument is 32-bit), and %%.
 *
 * 8-bit text is shown byte for byte as the characters U+0000 to U+00FF.
 * Inserted 8-bit text comes from the card libraries (reader names, versions,
 * error texts, card data), so its control bytes (00-1F, 7F, 80-9F) are shown
 * as "." and cannot drive the terminal; a NUL ends it. The literal text of a
 * format is the program's own and is shown as it stands.
 */
#ifndef CONSOLE_CONSOLE_H
#define CONSOLE_CONSOLE_H

#include <cstddef>
#include <cstdint>

/* Wide format to standard output. */
void ConsolePrint(const wchar_t* format, ...);

/* 8-bit format to standard output (the lines the programs write as 8-bit text). */
void ConsolePrintNarrow(const char* format, ...);

/* Plain wide text to standard output, never read as a format. */
void ConsoleWrite(const wchar_t* text);

/*
 * Formats into buffer, which holds capacity wide characters with the NUL.
 * Returns the number of characters written without the NUL, or -1 when the
 * text did not fit: the buffer then holds the part that fit. A capacity of 0
 * writes nothing and returns -1.
 */
int ConsoleFormat(wchar_t* buffer, size_t capacity, const wchar_t* format, ...);

/* Clears the screen when standard output is a terminal; otherwise nothing. */
void ConsoleClear(void);

/*
 * When standard input is a terminal: prints "Press any key to continue . . . ",
 * waits for one key (no echo) and prints "\n". Otherwise nothing, no wait.
 */
void ConsoleWaitKey(void);

/*
 * Reads one line from standard input into line (capacity wide characters,
 * the NUL included; the programs pass 511 for their 512-character buffers).
 * The whole capacity is cleared first. The bytes are decoded as UTF-8 (an
 * invalid sequence gives U+FFFD); a carriage return right before the line
 * feed is dropped. At most capacity - 1 characters are taken, the line feed
 * included, counted as ConsoleTextLength counts them: a character beyond
 * U+FFFF that does not fit whole ends what is taken. The rest of a longer
 * line, up to and including its line feed, is discarded. Returns false, with
 * an empty line, at end of input or after a read error; true otherwise (also
 * for a last line that has no line feed).
 */
bool ConsoleReadLine(wchar_t* line, size_t capacity);

/* As ConsoleReadLine, with echo off when standard input is a terminal; the
 * line feed is echoed all the same. Terminal settings are restored on every
 * path. */
bool ConsoleReadSecretLine(wchar_t* line, size_t capacity);

/*
 * Ends a line that ConsoleReadLine read at its line feed: the last line feed
 * in the text becomes its NUL. A line without one stays as it is.
 */
void ConsoleDropLineFeed(wchar_t* line);

/*
 * The length of wide text as the dialogue counts it: in UTF-16 code units,
 * as the programs' original platform (16-bit wchar_t) does, so that a
 * character beyond U+FFFF counts two on every platform and the same input
 * gives the same output everywhere.
 */
size_t ConsoleTextLength(const wchar_t* text);

/* True once a read has met end of input (or a read error). */
bool ConsoleInputEnded(void);

/* Wipes memory that held a secret, in a way the compiler cannot drop. */
void ConsoleWipe(void* data, size_t size);

/* The whole input buffer as it stands, and its size in *size: for tests
 * that check what a secret line left behind. */
const unsigned char* ConsoleInputBuffer(size_t* size);

/*
 * Points the console at other file descriptors (tests); also forgets any
 * input buffered so far and the end-of-input state. Defaults: 0 and 1.
 */
void ConsoleSetStreams(int inputFd, int outputFd);

#endif /* CONSOLE_CONSOLE_H */
