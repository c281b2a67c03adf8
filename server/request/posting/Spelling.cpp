#include "Spelling.h"
#include "common/Logs.h"
#include "common/Paths.h"
#include "common/RuntimeError.h"
#include "common/Text.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <hunspell/hunspell.hxx>

namespace {

std::unique_ptr<SpellingEngine> g_speller;

bool wordChar(QChar c) { return c.isLetter() || c.isDigit(); }
bool apostrophe(QChar c) { return c == QLatin1Char('\'') || c == QChar(0x2019); }

constexpr int MaxWords = 100;

}   // namespace

struct HunspellEngine::Impl {
    std::unique_ptr<Hunspell> hun;
    bool utf8 = true;
    QString customPath;

    std::string encode(const QString& s) const { return utf8 ? s.toStdString() : s.toLatin1().toStdString(); }
    QString decode(const std::string& s) const
    {
        return utf8 ? QString::fromStdString(s) : QString::fromLatin1(s.data(), qsizetype(s.size()));
    }
};

HunspellEngine::HunspellEngine(const QString& affPath, const QString& dicPath, const QString& customPath) : d(new Impl)
{
    d->customPath = customPath;
    if (!QFileInfo::exists(affPath) || !QFileInfo::exists(dicPath))
        return;
    d->hun = std::make_unique<Hunspell>(QFile::encodeName(affPath).constData(), QFile::encodeName(dicPath).constData());
    const QString enc = QString::fromStdString(d->hun->get_dict_encoding()).toUpper();
    d->utf8 = enc.isEmpty() || enc == QLatin1String("UTF-8") || enc == QLatin1String("UTF8");
    QFile custom(customPath);
    if (!customPath.isEmpty() && custom.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : custom.readAll().split('\n')) {
            const QString w = QString::fromUtf8(line).trimmed();
            if (AcceptableCustomWord(w))
                d->hun->add(d->encode(w));
        }
    }
}

HunspellEngine::~HunspellEngine() = default;

bool HunspellEngine::ok() const { return d->hun != nullptr; }

std::vector<SpellingEngine::Found> HunspellEngine::Check(const QString& text)
{
    std::vector<Found> out;
    if (!d->hun)
        return out;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        if (!wordChar(text.at(i))) {
            ++i;
            continue;
        }
        const qsizetype start = i;
        bool digits = false;
        while (i < n) {
            const QChar c = text.at(i);
            if (wordChar(c)) {
                digits = digits || c.isDigit();
                ++i;
            } else if (apostrophe(c) && i + 1 < n && text.at(i + 1).isLetter()) {
                ++i;
            } else {
                break;
            }
        }
        if (digits)
            continue;
        const QString word = text.mid(start, i - start);
        if (!d->hun->spell(d->encode(word)))
            out.push_back(Found{word, start});
    }
    return out;
}

QStringList HunspellEngine::Suggest(const QString& word)
{
    QStringList out;
    if (!d->hun)
        return out;
    for (const std::string& s : d->hun->suggest(d->encode(word)))
        out << d->decode(s);
    return out;
}

bool HunspellEngine::AddWord(const QString& word)
{
    if (!d->hun || !AcceptableCustomWord(word))
        return false;
    d->hun->add(d->encode(word));
    if (d->customPath.isEmpty())
        return true;
    QFile custom(d->customPath);
    if (!custom.open(QIODevice::WriteOnly | QIODevice::Append)) {
        LogError(QStringLiteral("AddWord"), RuntimeError(ErrNo::PathFileAccess, QStringLiteral("Cannot append to ") + d->customPath));
        return true;
    }
    custom.write(word.toUtf8() + "\n");
    return true;
}

bool AcceptableCustomWord(const QString& word)
{
    if (word.isEmpty() || word.size() > MaxCustomWordLength)
        return false;
    for (qsizetype i = 0; i < word.size(); ++i) {
        const QChar c = word.at(i);
        if (c.isLetter())
            continue;
        if (apostrophe(c) && i > 0 && i + 1 < word.size() && word.at(i - 1).isLetter() && word.at(i + 1).isLetter())
            continue;
        return false;
    }
    return true;
}

SpellingEngine* Speller() { return g_speller.get(); }

void SetSpeller(std::unique_ptr<SpellingEngine> engine) { g_speller = std::move(engine); }

void LoadSpeller()
{
    const QString base = QStringLiteral("/usr/share/hunspell/en_US");
    auto engine = std::make_unique<HunspellEngine>(base + QStringLiteral(".aff"), base + QStringLiteral(".dic"),
                                                   Paths::programFolder() + QStringLiteral("/custom.dic"));
    if (!engine->ok()) {
        LogEvent(QStringLiteral("Spelling dictionary ") + base + QStringLiteral(" not found; spelling checks find nothing"));
        g_speller.reset();
        return;
    }
    g_speller = std::move(engine);
}

void CheckSpelling(const QString& text, std::vector<CWord>& words)
{
    SpellingEngine* engine = Speller();
    if (!engine)
        return;
    try {
        for (const SpellingEngine::Found& f : engine->Check(text)) {
            if (int(words.size()) >= MaxWords)
                break;
            // Positions are 16-bit: words further on are not marked.
            if (f.position + 1 > 32767)
                break;
            const qsizetype pos = f.position == 0 ? 1 : f.position;
            const QChar at = pos - 1 < text.size() ? text.at(pos - 1) : QChar();
            if (at == QLatin1Char('<') || at == QLatin1Char('/'))
                continue;
            CWord w;
            w.Create(f.word, qint16(f.position + 1));
            words.push_back(w);
        }
    } catch (const std::exception& e) {
        LogError(QStringLiteral("PX_MsgPreview"), RuntimeError(ErrNo::Unexpected, QString::fromLocal8Bit(e.what())));
    }
}

void GetSuggestions(const QString& word, QStringList& suggestions)
{
    bool lower = false, upper = false;
    if (StartsLetter(word)) {
        lower = StartsLower(word);
        upper = StartsUpper(word);
    }
    try {
        if (SpellingEngine* engine = Speller()) {
            for (QString s : engine->Suggest(word)) {
                if (!s.isEmpty() && lower)
                    s[0] = s.at(0).toLower();
                else if (!s.isEmpty() && upper)
                    s[0] = s.at(0).toUpper();
                suggestions << s;
            }
        }
    } catch (const std::exception& e) {
        LogError(QStringLiteral("PX_MsgPreview"), RuntimeError(ErrNo::Unexpected, QString::fromLocal8Bit(e.what())));
    }
    if (suggestions.isEmpty() && word.contains(QLatin1Char('-')))
        suggestions << QString(word).replace(QLatin1Char('-'), QLatin1Char(' '));
    const QString low = word.toLower();
    if (low.contains(QLatin1String("msg")))
        suggestions << (low == QLatin1String("msg") ? QStringLiteral("message") : QStringLiteral("messages"));
}
