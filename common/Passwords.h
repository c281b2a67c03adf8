#pragma once
#include <QString>

// Temporary passwords, drawn from a secure random source.

// A new random password from the settings "TempPassLen" (10 when missing or
// 0, never below MinTempPasswordLength) and "TempPassCharSet" of the "Email"
// subkey. Never empty: throws RuntimeError when it cannot be made.
constexpr int MinTempPasswordLength = 8;
QString MakeTempPassword();
QString RandomCharOf(const QString& set);
