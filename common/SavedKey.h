#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

// A secret key kept in the settings file's [Security] section: `bytes`
// random bytes written as hex under `name`, made and saved at the first use
// when the value is missing or malformed. The key read is kept, per
// settings file (tests point the settings at other files).
class SavedKey {
public:
    // What a new key that cannot be saved is good for: this run only
    // (`ServesThisRun`), or nothing (`Refused`, for a key whose loss would
    // leave stored data unreadable after a restart).
    enum class Unsaved { ServesThisRun, Refused };

    SavedKey(QString name, int bytes, Unsaved unsaved);

    // The key; empty when there is no random source, or when a new key
    // could not be saved and `Refused` was asked for.
    QByteArray get();

    // Why the saved value cannot serve as the key: it is there but is not
    // 2 x `bytes` hexadecimal digits, and get() would replace it with a new
    // key, losing what the old one made. One line naming the file, the
    // section and the value but not its text (a secret). Nothing when the
    // value is sound or missing (made at the first use).
    std::optional<QString> fault() const;

private:
    QString m_name;
    int m_bytes;
    Unsaved m_unsaved;
    QString m_file;   // the settings file m_key was read from
    QByteArray m_key;
};

// Whether every character of `text` is a hex digit (either case); true for
// the empty text.
bool IsHexText(const QString& text);
