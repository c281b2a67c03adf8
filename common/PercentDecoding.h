#pragma once
#include <QByteArray>
#include <QString>

// Percent-decoding of request text, in one pass over its bytes. The readings
// differ in what they make of a "%" that is not followed by two hex digits,
// of bytes that are not UTF-8, and of "+":
enum class PercentReading {
    // Form fields: "+" is a space; a "%" with two characters after it is the
    // byte they spell, where a character that is no hex digit counts with
    // its own code (as form values have always been read here); the bytes
    // are read as UTF-8, U+FFFD for what is not.
    Form,
    // The same without "+": it stays as it is.
    Escapes,
    // Paths and script text: "%%" is "%", "%XX" the byte XX, and any other
    // "%" stays as it stands; "+" stays; the bytes are read as UTF-8, and a
    // byte that is not part of a valid sequence as Latin-1.
    Lenient,
};

// `n` bytes from `in` decoded; `scratch` is a buffer the caller may use again
// for the next call (it saves an allocation per call).
QString PercentDecoded(const char* in, qsizetype n, QByteArray& scratch, PercentReading reading);
// The same for a whole text.
QString PercentDecoded(const QByteArray& bytes, PercentReading reading);

// Bytes read as UTF-8; a byte that does not start a valid sequence is read as
// Latin-1 and the reading goes on after it.
QString Utf8OrLatin1(const char* bytes, qsizetype n);
inline QString Utf8OrLatin1(const QByteArray& bytes) { return Utf8OrLatin1(bytes.constData(), bytes.size()); }
