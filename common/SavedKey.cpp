/*
 * Hands out a hex-coded secret from the settings, holding the decoded bytes together with the path
 * of the file they belong to. A value that fails the length or digit test is overwritten with
 * fresh random bytes. fault() applies the same test without writing, so it has to run before get()
 * to see a bad value.
 */
#include "SavedKey.h"

#include "Crypto.h"
#include "Registry.h"

#include <utility>

SavedKey::SavedKey(QString name, int bytes, Unsaved unsaved)
    : m_name(std::move(name))
    , m_bytes(bytes)
    , m_unsaved(unsaved)
{
}

QByteArray SavedKey::get()
{
    const QString file = Registry::file();
    if (!m_key.isEmpty() && m_file == file)
        return m_key;
    if (!Crypto::ready())
        return {};
    const QString section = Registry::SubKey(QStringLiteral("Security"));
    const QString hex = ValueGet(section, m_name).toString().trimmed();
    QByteArray raw;
    if (hex.size() == 2 * m_bytes && IsHexText(hex))
        raw = QByteArray::fromHex(hex.toLatin1());
    // raw is still empty when the text failed the test, so missing, wrong-length and non-hex
    // values all end here. A 32-byte key needs exactly 64 digits.
    if (raw.size() != m_bytes) {
        raw = Crypto::randomBytes(m_bytes);
        if (raw.isEmpty())
            return {};
        // ValueAdd reports a failure to save.
        if (!ValueAdd(section, m_name, Registry::String, QString::fromLatin1(raw.toHex())) && m_unsaved == Unsaved::Refused)
            return {};
    }
    // The early returns above leave both members alone, so a later call tries again.
    m_key = raw;
    m_file = file;
    return m_key;
}

std::optional<QString> SavedKey::fault() const
{
    const QString section = Registry::SubKey(QStringLiteral("Security"));
    if (!ValueExists(section, m_name))
        return std::nullopt;
    const QString hex = ValueGet(section, m_name).toString().trimmed();
    if (hex.size() == 2 * m_bytes && IsHexText(hex))
        return std::nullopt;
    return QStringLiteral("The settings file ") + Registry::file() + QStringLiteral(", section [Security], value ") + m_name
        + QStringLiteral(": not a key of ") + QString::number(2 * m_bytes) + QStringLiteral(" hexadecimal digits");
}

bool IsHexText(const QString& text)
{
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    return true;
}
