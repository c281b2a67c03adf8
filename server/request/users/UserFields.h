#pragma once
#include <QString>
#include <optional>

class CGI;

// What the registration and the profile pages share: how the typed values
// are cleaned and checked, and how the layout tags of their forms are
// filled.
namespace userfields {

// The widths of the stored columns.
constexpr int FirstNameWidth = 20;
constexpr int LastNameWidth = 40;
constexpr int EmailWidth = 50;
constexpr int PlaceWidth = 50;   // city, state, country
constexpr int HomePageWidth = 100;
constexpr int ProfileTextWidth = 2000;   // biography and signature
// The longest password a form takes (a passphrase, not only a word).
constexpr int PasswordWidth = 128;

// The refusal codes of both forms.
enum Code : quint8 {
    Accepted = 0,
    RequiredEmpty = 1,   // a required field is empty
    TakenLogin = 2,
    PasswordsDiffer = 3,
    NoAddress = 4,        // the e-mail address is not one address the mail can go to
    SavedNewLayout = 5,   // the profile save only
    Saved = 6,            // the profile save only
    Unstorable = 7,       // a login too long or with control or invisible characters, a name with
                          // invisible characters, a password too long
    TooManyRegistrations = 8,   // the registration only: the address's limit is reached
    WelcomeSent = 9,            // the registration only: the e-mail address had its welcome mail
};

// A login as typed: double quotes to apostrophes, "|" removed, trimmed.
QString CleanLogin(const QString& typed);
// Whether a cleaned login, name or password may not be stored at all (code
// 7): a login over 40 characters or holding a control or invisible
// character, a name holding an invisible character, a password over
// PasswordWidth characters.
bool LoginMalformed(const QString& login);
bool NameMalformed(const QString& name);
bool PasswordMalformed(const QString& password);

// A name: trimmed, control characters and line breaks removed, first letter
// upper-cased, cut to `width`. `cleanInput` also applies CleanInput.
QString CleanName(const QString& typed, int width, bool cleanInput);
// An e-mail address as typed, by the address rule (CheckMailAddress,
// common/MailText.h); refused too when longer than EmailWidth, never cut. A refused one keeps what was typed (trimmed), for
// the form that shows it again.
struct EmailField {
    QString email;
    QString refusal;   // the sentence for the form; empty when taken
    bool ok() const { return refusal.isEmpty(); }
};
EmailField CheckEmail(const QString& typed);
// City, state, country, home page: one line, scripts neutralised, cut; a
// city of more than one character gets a capital first letter.
QString CleanPlace(const QString& typed, int width, bool cleanInput, bool capitalise);
// Biography and signature: sanitised HTML whose text stays as typed (line
// breaks as CR LF), of the typed text cut so that the stored text holds at
// most ProfileTextWidth characters: the first ProfileTextWidth typed ones,
// fewer where the filter writes more than was typed.
QString CleanProfileHtml(const QString& typed);
// A stored biography or signature as its edit form gives it back: the text
// typed, where the filter wrote a typed "<" as "&lt;" ("<spade>"), so that
// the form shows what was typed and, sent back unchanged, stores the same
// text again.
QString ProfileTextAsTyped(const QString& stored);
// A number from 0 to 255 as typed; empty when it is not one.
std::optional<quint8> ByteValue(const QString& typed);
// "true"/"false" in any case or a number (0 false); empty when neither.
std::optional<bool> TruthValue(const QString& typed);

// "<PX-LAYOUTn>" of the chosen layout becomes " CHECKED", then every
// "<PX-LAYOUT0>" to "<PX-LAYOUT50>" left becomes empty.
void FillLayoutTags(QString& text, quint8 layout);

// The tag value for a check box or radio button pair.
inline QString Checked(bool on) { return on ? QStringLiteral(" CHECKED") : QString(); }

}   // namespace userfields
