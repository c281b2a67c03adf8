#include "UserFields.h"
#include "common/Html.h"
#include "common/MailText.h"
#include "common/Text.h"
#include "server/data/User.h"
#include "server/request/posting/HtmlSanitiser.h"

namespace userfields {

namespace {

bool isControl(QChar c)
{
    const char16_t u = c.unicode();
    return u < 32 || u == 127 || (u >= 0x80 && u <= 0x9F);
}

// One line: clean-up, then line breaks and tabs as blanks.
QString oneLine(const QString& text)
{
    QString out = VCleanUp(text);
    out.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    out.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return out;
}

QString upperFirst(QString text)
{
    if (!text.isEmpty())
        text[0] = text.at(0).toUpper();
    return text;
}

}   // namespace

QString CleanLogin(const QString& typed) { return CleanInput(typed).trimmed(); }

bool LoginMalformed(const QString& login)
{
    if (login.size() > MaxLoginLength || HoldsInvisible(login))
        return true;
    for (const QChar c : login)
        if (isControl(c))
            return true;
    return false;
}

bool NameMalformed(const QString& name) { return HoldsInvisible(name); }

bool PasswordMalformed(const QString& password) { return password.size() > PasswordWidth; }

QString CleanName(const QString& typed, int width, bool cleanInput)
{
    QString text = oneLine(VTrim(typed)).trimmed();
    if (cleanInput)
        text = CleanInput(text);
    return upperFirst(text).left(width);
}

EmailField CheckEmail(const QString& typed)
{
    // Checked as typed: the form clean-up would turn a quote into an
    // apostrophe and drop a "|", both of which name another mailbox.
    const MailAddress checked = CheckMailAddress(typed);
    if (!checked.ok())
        return EmailField{typed.trimmed(), checked.refusal};
    if (checked.address.size() > EmailWidth)
        return EmailField{typed.trimmed(), QStringLiteral("An e-mail address here has at most %1 characters.").arg(EmailWidth)};
    return EmailField{checked.address, QString()};
}

QString CleanPlace(const QString& typed, int width, bool cleanInput, bool capitalise)
{
    QString text = oneLine(cleanInput ? CleanInput(typed) : typed).trimmed();
    NeutraliseScript(text);
    text = text.left(width);
    if (capitalise && text.size() > 1)
        text = upperFirst(text);
    return text;
}

namespace {

QString profileHtml(const QString& typed)
{
    // Line breaks as a browser sends a text area's: the filter may give a
    // CR LF back as LF (after a tag), which reads the same.
    QString text = SanitisePostedHtml(typed, true, FilteredText::AsTyped);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text;
}

}   // namespace

QString CleanProfileHtml(const QString& typed)
{
    // The stored text is what must fit: the form gives it back, and a text
    // that fits is taken whole at the next save. Where the filter writes
    // more than was typed ("<spade>" as "&lt;spade>"), fewer of the typed
    // characters are kept.
    // A cut never splits a character written as two.
    const auto cut = [&typed](qsizetype n) {
        if (n < typed.size() && n > 0 && typed.at(n - 1).isHighSurrogate())
            --n;
        return profileHtml(typed.left(n));
    };
    QString text = cut(ProfileTextWidth);
    if (text.size() <= ProfileTextWidth)
        return text;
    // The longest start of the typed text that fits, found by halving.
    qsizetype fits = 0, over = qMin<qsizetype>(typed.size(), ProfileTextWidth);
    text.clear();
    while (over - fits > 1) {
        const qsizetype middle = (fits + over) / 2;
        QString t = cut(middle);
        if (t.size() <= ProfileTextWidth) {
            fits = middle;
            text = std::move(t);
        } else {
            over = middle;
        }
    }
    return text;
}

QString ProfileTextAsTyped(const QString& stored)
{
    // Each "&lt;" before what would open a tag may be one the filter wrote
    // for a typed "<"; it goes back to "<" where the text still saves as
    // stored. One the user typed himself ("&lt;b&gt;") stays, since as "<"
    // it would save otherwise. Each is tried alone first, then those left
    // all together: an element whose content is not HTML
    // ("<script>…</script>") reads the same only with both its tags.
    static const QString escaped = QStringLiteral("&lt;");
    const auto opening = [](const QString& text, qsizetype at) {
        const qsizetype after = at + escaped.size();
        const char16_t next = after < text.size() ? text.at(after).unicode() : 0;
        return (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' || next == '!' || next == '?';
    };
    QString typed = stored;
    qsizetype left = 0;
    for (qsizetype at = typed.indexOf(escaped); at >= 0; at = typed.indexOf(escaped, at + 1)) {
        if (!opening(typed, at))
            continue;
        QString candidate = typed;
        candidate.replace(at, escaped.size(), QLatin1Char('<'));
        if (CleanProfileHtml(candidate) == stored)
            typed = candidate;
        else
            ++left;
    }
    if (left < 2)
        return typed;
    QString together = typed;
    for (qsizetype at = together.indexOf(escaped); at >= 0; at = together.indexOf(escaped, at + 1))
        if (opening(together, at))
            together.replace(at, escaped.size(), QLatin1Char('<'));
    return CleanProfileHtml(together) == stored ? together : typed;
}

std::optional<quint8> ByteValue(const QString& typed)
{
    const QString t = typed.trimmed();
    if (t.isEmpty() || t.size() > 3)
        return std::nullopt;
    for (const QChar c : t)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    const int n = t.toInt();
    if (n > 255)
        return std::nullopt;
    return quint8(n);
}

std::optional<bool> TruthValue(const QString& typed)
{
    const QString t = typed.trimmed();
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const double n = t.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return n != 0;
}

void FillLayoutTags(QString& text, quint8 layout)
{
    ReplaceStr(text, QStringLiteral("<PX-LAYOUT") + QString::number(layout) + QLatin1Char('>'), QStringLiteral(" CHECKED"));
    for (int i = 0; i <= 50; ++i)
        ReplaceStr(text, QStringLiteral("<PX-LAYOUT") + QString::number(i) + QLatin1Char('>'), QString());
}

}   // namespace userfields
