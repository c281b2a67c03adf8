#pragma once
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

// Spelling support for messages being written: one spelling engine for the
// whole server (loaded at start), the module procedures the preview and the
// suggestion page use, and the record of one misspelled occurrence.

// One misspelled occurrence: the word, its length and the 1-based position
// of its first character in the checked text.
class CWord {
public:
    QString word;
    qint16 Length = 0;
    qint16 Offset = 0;
    void Create(const QString& p_word, qint16 p_offset)
    {
        word = p_word;
        Length = qint16(qMin<qsizetype>(p_word.size(), 32767));
        Offset = p_offset;
    }
};

// What the server asks of a spelling engine.
class SpellingEngine {
public:
    struct Found {
        QString word;
        qsizetype position = 0;   // 0-based, in UTF-16 units of the text
    };
    virtual ~SpellingEngine() = default;
    // The misspelled words of a text, in text order.
    virtual std::vector<Found> Check(const QString& text) = 0;
    // Replacements for one word, best first.
    virtual QStringList Suggest(const QString& word) = 0;
    // Accepts a word from now on and keeps it in the custom word list.
    virtual bool AddWord(const QString& word) = 0;
};

// Hunspell behind the interface. The custom word list ("custom.dic": one word
// a line, UTF-8) is read when the engine is made and appended to by AddWord.
class HunspellEngine : public SpellingEngine {
public:
    HunspellEngine(const QString& affPath, const QString& dicPath, const QString& customPath);
    ~HunspellEngine() override;
    bool ok() const;
    std::vector<Found> Check(const QString& text) override;
    QStringList Suggest(const QString& word) override;
    bool AddWord(const QString& word) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The longest word that may be added to the custom word list.
constexpr int MaxCustomWordLength = 40;
// A word that may go into the custom word list: letters only (an apostrophe
// between letters allowed), at most MaxCustomWordLength characters.
bool AcceptableCustomWord(const QString& word);

// The server's engine; null when none could be loaded (the checks then find
// nothing and the suggestions are empty).
SpellingEngine* Speller();
void SetSpeller(std::unique_ptr<SpellingEngine> engine);
// Loads the server's engine: the American English dictionary of the system
// and "custom.dic" in the program folder. Failures are logged.
void LoadSpeller();

// Fills `words` with the misspelled occurrences of `text`, in text order, at
// most 100. A word whose reported position holds "<" or "/" (the character
// just before it; for a word opening the text its own first character) is
// skipped, so tag names and the parts of paths are not reported.
void CheckSpelling(const QString& text, std::vector<CWord>& words);
// The suggestions for one word, with the first letter's case of the word;
// a hyphenated word without suggestions gets itself with blanks for the
// hyphens; "msg" adds "message" and longer words holding "msg" "messages".
void GetSuggestions(const QString& word, QStringList& suggestions);
