#include "Passwords.h"
#include "Crypto.h"
#include "Logs.h"
#include "Registry.h"
#include "RuntimeError.h"

QString RandomCharOf(const QString& set)
{
    // Drawn by code point so that a character outside the BMP comes whole.
    const QList<uint> chars = set.toUcs4();
    if (chars.isEmpty())
        return QString();
    const uint32_t index = Crypto::randomBelow(uint32_t(chars.size()));
    const char32_t c = char32_t(chars.at(qsizetype(index)));
    return QString::fromUcs4(&c, 1);
}

QString MakeTempPassword()
{
    static const QString defaultSet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    const QString key = Registry::SubKey(QStringLiteral("Email"));
    const QVariant lenValue = ValueGet(key, QStringLiteral("TempPassLen"));
    const QVariant setValue = ValueGet(key, QStringLiteral("TempPassCharSet"));

    qint64 length = 0;
    switch (lenValue.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        length = lenValue.toLongLong();
        break;
    default: {
        bool ok = false;
        const QString t = lenValue.toString().trimmed();
        length = t.toLongLong(&ok);
        if (!ok) {
            const double d = t.toDouble(&ok);
            if (!ok || !qIsFinite(d))
                throw RuntimeError(ErrNo::TypeMismatch, QStringLiteral("Type mismatch"));
            if (d < -32768.5 || d > 32767.5)
                throw RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow"));
            length = qint64(std::nearbyint(d));   // halves to even
        }
        break;
    }
    }
    // The length is a 16-bit count: a value outside that range is refused
    // rather than turned into a huge allocation.
    if (length < -32768 || length > 32767)
        throw RuntimeError(ErrNo::Overflow, QStringLiteral("Overflow"));
    if (length == 0)
        length = 10;
    // A temporary password logs in: never shorter than MinTempPasswordLength,
    // whatever the setting says (a negative length included).
    if (length < MinTempPasswordLength)
        length = MinTempPasswordLength;

    // An empty set would give an empty password: it counts as unset.
    QString set = setValue.toString();
    if (set == QLatin1String("0") || set.isEmpty())
        set = defaultSet;

    QString password;
    for (qint64 i = 0; i < length; ++i) {
        const QString c = RandomCharOf(set);
        // No random source: no password at all rather than a short one.
        if (c.isEmpty())
            throw RuntimeError(ErrNo::Unexpected, QStringLiteral("No random source for a temporary password"));
        password += c;
    }
    return password;
}
