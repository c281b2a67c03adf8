#pragma once
#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

// A parsed INI text that can be changed and written back with its comments
// and order kept. Section and value names compare ignoring case; the first
// occurrence of a name wins, as the Windows profile functions read it.
class IniDocument {
public:
    enum class Quotes {
        Strip,     // profile files: a value in matching quotes loses them
        Unescape   // the settings file: quoted values also carry \\ \" \r \n \t escapes
    };

    IniDocument() : m_sections(1) {}
    static IniDocument parse(const QByteArray& utf8, Quotes mode = Quotes::Unescape);
    // Why `utf8` is not a readable settings text, naming the line: bytes that
    // are not UTF-8, a NUL, a section name without its closing bracket, or a
    // line that is neither a section, a value, a comment nor blank. Nothing
    // for a sound text (an empty one included).
    static std::optional<QString> fault(const QByteArray& utf8);
    QByteArray serialise() const;

    bool hasSection(const QString& section) const;
    QStringList sections() const;
    // Names of the values of a section, in file order.
    QStringList valueNames(const QString& section) const;
    std::optional<QString> value(const QString& section, const QString& name) const;

    void setValue(const QString& section, const QString& name, const QString& value);
    bool removeValue(const QString& section, const QString& name);
    void addSection(const QString& section);
    bool removeSection(const QString& section);

private:
    struct Line {
        QString raw;    // comment or blank line, kept as it stands
        QString name;   // set for a value line
        QString value;
        bool isValue = false;
    };
    struct Section {
        QString name;   // empty: lines before the first section header
        std::vector<Line> lines;
    };
    Section* find(const QString& section);
    const Section* find(const QString& section) const;
    std::vector<Section> m_sections;
};

// GetPrivateProfileString's reading of a profile file: the value of `key` in
// `section`, or `fallback` when the file, section or key is missing.
QString ProfileString(const QString& file, const QString& section, const QString& key,
                      const QString& fallback = QString());
